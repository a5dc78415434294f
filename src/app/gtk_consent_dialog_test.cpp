#include "app/gtk_consent_dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace lumaro::app {
namespace {

using auth::ConsentDialog;
using auth::DialogResult;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Sets (or, for nullopt, removes) environment variables for one test and
// puts the old values back. Tests run before any thread starts.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(MakeConsentDialog, TheGtkWindowOnlyWhereADisplayIsNamed) {
  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    bool gtk;
  };
  const Case cases[] = {
      {"neither set", std::nullopt, std::nullopt, false},
      {"both empty", "", "", false},
      {"X11 display", ":0", std::nullopt, true},
      {"Wayland display", std::nullopt, "wayland-0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", c.wayland}});
    std::unique_ptr<ConsentDialog> dialog = make_consent_dialog();
    ASSERT_NE(dialog, nullptr);
    // Only the type is checked where a display is named: asking would open
    // a window on whatever display the machine has.
    EXPECT_EQ(dynamic_cast<GtkConsentDialog*>(dialog.get()) != nullptr, c.gtk);
    if (!c.gtk) {
      DialogResult answer = dialog->ask_blocking("agreement");
      EXPECT_EQ(answer.kind, DialogResult::Kind::unavailable);
      EXPECT_THAT(answer.error, HasSubstr("no display"));
    }
  }
}

TEST(GtkConsentDialog, ADisplayThatCannotBeOpenedIsUnavailableWithAReason) {
  // A display number no server listens on, and X11 forced so that a
  // developer's Wayland session is not used instead.
  ScopedEnv env({{"DISPLAY", ":9871"}, {"WAYLAND_DISPLAY", std::nullopt}, {"GDK_BACKEND", "x11"}});
  GtkConsentDialog dialog;
  DialogResult answer = dialog.ask_blocking("agreement");
  EXPECT_EQ(answer.kind, DialogResult::Kind::unavailable);
  EXPECT_THAT(answer.error, HasSubstr(":9871"));
}

}  // namespace
}  // namespace lumaro::app
