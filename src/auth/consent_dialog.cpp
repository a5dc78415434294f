#include "auth/consent_dialog.h"

namespace lumaro::auth {
namespace {

// Builds without a GUI toolkit (headless servers, CI) cannot show a window.
class NoToolkitConsentDialog final : public ConsentDialog {
 public:
  DialogResult ask(const std::string&) override {
    return DialogResult::unavailable("this build has no GUI toolkit");
  }
};

}  // namespace

std::unique_ptr<ConsentDialog> make_consent_dialog() { return std::make_unique<NoToolkitConsentDialog>(); }

}  // namespace lumaro::auth
