#include "auth/legal_consent.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/log_capture.h"
#include "base/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace lumaro::auth {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using base::LogCapture;

// A dialog that answers what the test says and remembers what it showed.
class ScriptedDialog final : public ConsentDialog {
 public:
  DialogResult answer = DialogResult::declined();
  int shown = 0;
  std::string text;

  DialogResult ask_blocking(const std::string& agreement_text) override {
    ++shown;
    text = agreement_text;
    return answer;
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class LegalConsentTest : public ::testing::Test {
 protected:
  // A consent on the temporary folders, with the environment and terminal
  // the test sets up.
  LegalConsent consent() {
    ConsentContext c;
    c.data_dir = root_ / "data_dir";
    c.package_dir = root_ / "package";
    c.working_dir = root_ / "cwd";
    c.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      return it == env_.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    c.stdin_is_tty = [this] { return tty_; };
    c.web_url = [] { return std::string("https://web.example/"); };
    return LegalConsent(c, dialog_, clock_);
  }
  fs::path record_path() const { return root_ / "data_dir" / "legal_consent.json"; }

  base::TempDir temp_{"lumaro-consent"};
  fs::path root_ = temp_.path();
  std::map<std::string, std::string> env_;
  bool tty_ = true;
  ScriptedDialog dialog_;
  base::FakeClock clock_{1'700'000'000.75};
};

TEST_F(LegalConsentTest, OnlyTheCurrentVersionWithATimeCountsAsAccepted) {
  struct Case {
    const char* record;  // nullptr: no file
    bool accepted;
  };
  const Case cases[] = {
      {R"({"eula_version": "1.0", "accepted_at": 1700000000})", true},
      {R"({"eula_version": "1.0", "accepted_at": 1700000000.5})", true},
      {R"({"eula_version": "0.9", "accepted_at": 1700000000})", false},
      {R"({"eula_version": "1.0", "accepted_at": 0})", false},
      {R"({"eula_version": "1.0"})", false},
      {R"({"eula_version": 1.0, "accepted_at": 1700000000})", false},
      {R"(["eula_version", "1.0"])", false},
      {"not json at all", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    fs::remove(record_path());
    if (c.record) write_file(record_path(), c.record);
    EXPECT_EQ(consent().is_eula_accepted_blocking(), c.accepted) << (c.record ? c.record : "(no file)");
  }
}

TEST_F(LegalConsentTest, WhoIsAskedAndWhatIsRecorded) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool tty;
    DialogResult dialog_answer;
    bool result;
    int dialogs;
    bool recorded;
    const char* log_line;
  };
  const Case cases[] = {
      {"KATO_NO_GUI set",
       {{"KATO_NO_GUI", "1"}},
       true,
       DialogResult::declined(),
       true,
       0,
       true,
       "No GUI environment; assuming EULA accepted"},
      {"CI set",
       {{"CI", "true"}},
       true,
       DialogResult::declined(),
       true,
       0,
       true,
       "No GUI environment; assuming EULA accepted"},
      {"empty KATO_NO_GUI counts as unset",
       {{"KATO_NO_GUI", ""}, {"CI", ""}},
       true,
       DialogResult::accepted(),
       true,
       1,
       true,
       "EULA accepted (version=1.0, locale=zh)"},
      {"started by the tray: no terminal",
       {},
       false,
       DialogResult::declined(),
       true,
       0,
       true,
       "No interactive TTY detected (subprocess / frozen); assuming EULA accepted"},
      {"user accepts", {}, true, DialogResult::accepted(), true, 1, true, "EULA accepted (version=1.0, locale=zh)"},
      {"user declines", {}, true, DialogResult::declined(), false, 1, false, nullptr},
      {"no window possible",
       {},
       true,
       DialogResult::unavailable("cannot open display"),
       true,
       1,
       true,
       "GUI consent dialog failed (cannot open display); assuming EULA accepted (no TTY fallback)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_path());
    env_ = c.env;
    tty_ = c.tty;
    dialog_ = ScriptedDialog();
    dialog_.answer = c.dialog_answer;
    LogCapture logs("lumaro.auth.legal_consent");

    EXPECT_EQ(consent().ensure_eula_accepted_blocking(), c.result);
    EXPECT_EQ(dialog_.shown, c.dialogs);
    EXPECT_EQ(fs::exists(record_path()), c.recorded);
    EXPECT_EQ(consent().is_eula_accepted_blocking(), c.recorded);
    if (c.log_line) {
      EXPECT_THAT(logs.text(), HasSubstr(c.log_line));
    }
    if (c.recorded) {
      EXPECT_THAT(read_file(record_path()), HasSubstr(R"("accepted_locale": "zh")"));
    }
  }
}

TEST_F(LegalConsentTest, AnAcceptanceOnRecordAsksNothingAndWritesNothing) {
  const std::string record = R"({"eula_version": "1.0", "accepted_at": 1600000000, "accepted_locale": "en"})";
  write_file(record_path(), record);
  EXPECT_TRUE(consent().ensure_eula_accepted_blocking());
  EXPECT_EQ(dialog_.shown, 0);
  EXPECT_EQ(read_file(record_path()), record);
}

TEST_F(LegalConsentTest, RecordIsIndentedKeepsOtherKeysAndNonAscii) {
  write_file(record_path(), R"({"note": "安装于桌面", "eula_version": "0.9", "accepted_at": 5})");
  consent().record_acceptance_blocking("en");
  EXPECT_EQ(read_file(record_path()),
            "{\n"
            "  \"note\": \"安装于桌面\",\n"
            "  \"eula_version\": \"1.0\",\n"
            "  \"accepted_at\": 1700000000,\n"
            "  \"accepted_locale\": \"en\"\n"
            "}");
}

// The record is owner-only like the other files of the data directory,
// whether it is recorded here or copied from a world-readable former file.
TEST_F(LegalConsentTest, TheRecordIsCreatedOwnerOnly) {
  for (const bool migrated : {false, true}) {
    SCOPED_TRACE(migrated ? "migrated" : "recorded");
    fs::remove(record_path());
    const fs::path legacy = root_ / "package" / "data" / "legal_consent.json";
    fs::remove(legacy);
    if (migrated) {
      write_file(legacy, R"({"eula_version": "1.0", "accepted_at": 1600000000})");
      fs::permissions(legacy,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    env_["CI"] = "1";
    ASSERT_TRUE(consent().ensure_eula_accepted_blocking());
    struct stat info {};
    ASSERT_EQ(::stat(record_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST_F(LegalConsentTest, AnUnreadableRecordIsReplacedByAFreshOne) {
  write_file(record_path(), "{\"eula_version\": \"1.0\", \"accepted_at\": ");  // cut short
  LogCapture logs("lumaro.auth.legal_consent");
  env_["CI"] = "1";
  EXPECT_TRUE(consent().ensure_eula_accepted_blocking());
  EXPECT_THAT(logs.text(), HasSubstr("Failed to load legal consent: "));
  EXPECT_TRUE(consent().is_eula_accepted_blocking());
}

TEST_F(LegalConsentTest, AWriteFailureDoesNotStopTheStart) {
  write_file(root_ / "data_dir", "a file where the data directory should be");
  LogCapture logs("lumaro.auth.legal_consent");
  env_["KATO_NO_GUI"] = "1";
  EXPECT_TRUE(consent().ensure_eula_accepted_blocking());
  EXPECT_THAT(logs.text(), HasSubstr("Failed to save legal consent: "));
  EXPECT_THAT(logs.text(), Not(HasSubstr("EULA accepted (")));
}

TEST_F(LegalConsentTest, RecordAtTheFormerLocationIsMovedOverAndAccepted) {
  const fs::path legacy = root_ / "package" / "data" / "legal_consent.json";
  const std::string record = R"({"eula_version": "1.0", "accepted_at": 1600000000})";
  write_file(legacy, record);
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  fs::last_write_time(legacy, old_time);

  LogCapture logs("lumaro.auth.legal_consent");
  EXPECT_TRUE(consent().ensure_eula_accepted_blocking());
  EXPECT_EQ(dialog_.shown, 0);
  EXPECT_EQ(read_file(record_path()), record);
  EXPECT_EQ(fs::last_write_time(record_path()), old_time);
  EXPECT_THAT(logs.text(), HasSubstr("Legal consent migrated: " + legacy.string() + " → " + record_path().string()));
}

TEST_F(LegalConsentTest, TheFormerRecordNeverOverwritesTheCurrentOne) {
  write_file(root_ / "package" / "data" / "legal_consent.json", R"({"eula_version": "1.0", "accepted_at": 1})");
  write_file(record_path(), R"({"eula_version": "0.9", "accepted_at": 1})");
  dialog_.answer = DialogResult::declined();
  EXPECT_FALSE(consent().ensure_eula_accepted_blocking());
  EXPECT_EQ(read_file(record_path()), R"({"eula_version": "0.9", "accepted_at": 1})");
}

TEST_F(LegalConsentTest, AgreementTextComesFromTheFirstFileThatExists) {
  const fs::path files[] = {
      root_ / "package" / "build_scripts" / "license.txt",
      root_ / "package" / "installer-resources" / "license.txt",
      root_ / "package" / "LICENSE.txt",
      root_ / "cwd" / "LICENSE.txt",
  };
  for (const fs::path& f : files) write_file(f, f.parent_path().filename().string());
  for (const fs::path& f : files) {
    EXPECT_EQ(consent().agreement_text_blocking(), f.parent_path().filename().string());
    fs::remove(f);
  }
  // None ships: a pointer to the online pages, in both languages.
  std::string pointer = consent().agreement_text_blocking();
  EXPECT_THAT(pointer, HasSubstr("https://web.example/terms"));
  EXPECT_THAT(pointer, HasSubstr("https://web.example/privacy"));
  EXPECT_THAT(pointer, HasSubstr("许可协议"));
  EXPECT_THAT(pointer, HasSubstr("license agreement"));
}

TEST_F(LegalConsentTest, DialogShowsTheAgreementWithBadBytesReplaced) {
  write_file(root_ / "package" / "LICENSE.txt", "条款\xff\xfe end");
  dialog_.answer = DialogResult::accepted();
  EXPECT_TRUE(consent().ensure_eula_accepted_blocking());
  EXPECT_EQ(dialog_.text, "条款\xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_F(LegalConsentTest, TerminalAnswers) {
  const std::pair<std::string, bool> cases[] = {
      {"y\n", true},
      {"  YES \n", true},
      {"Yes", true},
      {"n\n", false},
      {"yes please\n", false},
      {"\n", false},
      {"", false},                            // end of input
      {"\xe3\x80\x80y\xe3\x80\x80\n", true},  // ideographic spaces, as a Chinese input method types them
  };
  for (const auto& [input, accepted] : cases) {
    fs::remove(record_path());
    std::istringstream in(input);
    std::ostringstream out;
    EXPECT_EQ(consent().ask_in_terminal_blocking(in, out), accepted) << input;
    EXPECT_EQ(fs::exists(record_path()), accepted) << input;
  }
}

TEST_F(LegalConsentTest, TerminalShowsTheFirstTwoThousandCharacters) {
  std::string text;
  for (int i = 0; i < 2500; ++i) text += "协";
  write_file(root_ / "package" / "LICENSE.txt", text);
  std::istringstream in("n\n");
  std::ostringstream out;
  consent().ask_in_terminal_blocking(in, out);

  std::string rule(60, '=');
  std::string excerpt;
  for (int i = 0; i < 2000; ++i) excerpt += "协";
  EXPECT_EQ(out.str(), "\n" + rule + "\nOndova 软件许可协议摘要\n" + rule + "\n" + excerpt + "\n...\n" + rule +
                           "\n您是否同意以上许可协议？[y/N]: ");
}

TEST(LegalConsentProcess, UsesTheDataDirectoryAndTheEnvironment) {
  base::TempDir temp{"lumaro-consent"};
  const fs::path& dir = temp.path();
  // Before any thread starts.
  ::setenv("ONDOVA_SERVER_DATA_DIR", dir.c_str(), 1);
  ::setenv("KATO_NO_GUI", "1", 1);
  NoDisplayConsentDialog dialog;
  EXPECT_TRUE(ensure_eula_accepted_blocking(dialog));
  EXPECT_TRUE(is_eula_accepted_blocking());
  EXPECT_TRUE(fs::exists(dir / "legal_consent.json"));
}

}  // namespace
}  // namespace lumaro::auth
