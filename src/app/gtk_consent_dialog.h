// The agreement window in GTK 3, for desktops with an X11 or Wayland display.
// Owns nothing between calls: ask_blocking() initialises GTK on first use, builds the
// window, runs a nested main loop on the calling thread until the window
// closes, and destroys it again. GTK is bound to the first thread that uses
// it, so a process asks from one thread only (the gateway's start-up).
#pragma once

#include "auth/consent_dialog.h"

#include <memory>
#include <string>

namespace lumaro::app {

class GtkConsentDialog final : public auth::ConsentDialog {
 public:
  // Cheap: GTK is not touched until ask_blocking(), so building the dialog on a
  // machine that never needs it opens no display.
  GtkConsentDialog() = default;

  auth::DialogResult ask_blocking(const std::string& agreement_text) override;
};

// The dialog a desktop program injects into the consent: the GTK window when
// DISPLAY or WAYLAND_DISPLAY names a display, else auth's stand-in. Opens
// nothing yet: the display is first used by ask_blocking().
std::unique_ptr<auth::ConsentDialog> make_consent_dialog();

}  // namespace lumaro::app
