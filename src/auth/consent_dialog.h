// The window that asks the user to accept the end-user agreement. An
// interface, so that the consent logic runs without a desktop: the program's
// composition root injects the dialog it can show (the GTK form lives in the
// desktop library, app/gtk_consent_dialog.*); NoDisplayConsentDialog is the
// stand-in for machines and programs without windows. Called on the thread
// that runs the consent step and blocks it until the user answers.
#pragma once

#include <string>
#include <utility>

namespace lumaro::auth {

// The window's texts.
inline constexpr const char* DIALOG_TITLE = "Ondova 软件许可协议 / Ondova License Agreement";
inline constexpr const char* DIALOG_HEADING = "请阅读并同意以下许可协议以继续使用 Ondova";
inline constexpr const char* DIALOG_SUBHEADING = "Please read and accept the license to continue";
inline constexpr const char* DIALOG_DECLINE = "拒绝 / Decline";
inline constexpr const char* DIALOG_ACCEPT = "同意并继续 / Accept";
inline constexpr int DIALOG_WIDTH = 720;
inline constexpr int DIALOG_HEIGHT = 640;
inline constexpr const char* DIALOG_ACCEPT_COLOUR = "#4CAF50";

struct DialogResult {
  enum class Kind {
    accepted,
    declined,     // the decline button, or the window closed by its frame
    unavailable,  // no window could be shown; `error` says why
  };
  Kind kind = Kind::declined;
  std::string error;

  static DialogResult accepted() { return {Kind::accepted, {}}; }
  static DialogResult declined() { return {Kind::declined, {}}; }
  static DialogResult unavailable(std::string why) { return {Kind::unavailable, std::move(why)}; }
};

class ConsentDialog {
 public:
  virtual ~ConsentDialog() = default;
  // Shows the agreement modally and answers what the user chose.
  virtual DialogResult ask_blocking(const std::string& agreement_text) = 0;
};

// Headless machines (servers, CI, a terminal over ssh) and programs without
// windows have nowhere to show one; the consent then follows its rules for a
// dialog that failed.
class NoDisplayConsentDialog final : public ConsentDialog {
 public:
  DialogResult ask_blocking(const std::string&) override;
};

}  // namespace lumaro::auth
