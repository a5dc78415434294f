#include "auth/consent_dialog.h"

#include "auth/gtk_consent_dialog.h"

#include <cstdlib>

namespace lumaro::auth {
namespace {

// Headless machines (servers, CI, a terminal over ssh) have nowhere to show
// a window; the consent then follows its rules for a dialog that failed.
class NoDisplayConsentDialog final : public ConsentDialog {
 public:
  DialogResult ask(const std::string&) override {
    return DialogResult::unavailable("no display (DISPLAY and WAYLAND_DISPLAY are unset)");
  }
};

bool env_non_empty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

std::unique_ptr<ConsentDialog> make_consent_dialog() {
  if (env_non_empty("DISPLAY") || env_non_empty("WAYLAND_DISPLAY")) return std::make_unique<GtkConsentDialog>();
  return std::make_unique<NoDisplayConsentDialog>();
}

}  // namespace lumaro::auth
