#include "auth/consent_dialog.h"

namespace lumaro::auth {

DialogResult NoDisplayConsentDialog::ask_blocking(const std::string&) {
  return DialogResult::unavailable("no display (DISPLAY and WAYLAND_DISPLAY are unset)");
}

}  // namespace lumaro::auth
