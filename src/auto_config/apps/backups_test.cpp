/*
 * Exercises BackupStore through a ConfigExecutor whose home is a temporary folder and whose clock
 * is a fake stopped at 1'700'000'000.25. Several backups therefore fall in one second unless a
 * test advances the clock. Tests write through the executor's own store and check rollback
 * results, listings and files on disk. The last pair runs this binary again as a second process
 * recording into the same folder. Both processes' records surviving shows the lock and re-read at
 * work.
 */
#include "auto_config/apps/backups.h"
#include "auto_config/apps/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "auto_config/apps/executor.h"
#include "base/files.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "fakes/eventually.h"
#include "fakes/own_cases.h"

namespace lumaro::auto_config {
namespace {

using testing::object_of;
using testing::read_text;
using testing::write_text;

namespace fs = std::filesystem;

class BackupsTest : public ::testing::Test {
 protected:
  // home_ and clock_ are declared before executor_, so they are built when options() reads them;
  // reordering the members would hand the executor unbuilt ones.
  BackupsTest() : executor_(options()) {}
  ExecutorOptions options() {
    ExecutorOptions o;
    o.platform.home = home_.path();
    o.clock = &clock_;
    o.port = 8788;
    return o;
  }
  // The executor hands out a const reference, but the tests need the writing methods of the same
  // store the executor reads for rollback.
  BackupStore& store() { return const_cast<BackupStore&>(executor_.backups()); }
  // The store folder this executor uses, as the manifest checks below expect.
  fs::path manifest() { return home_ / ".kato" / "config-backups" / "manifest.json"; }

  base::TempDir home_;
  base::FakeClock clock_{1'700'000'000.25};
  ConfigExecutor executor_;
};

TEST_F(BackupsTest, TwoBackupsInOneSecondAreBothRestorable) {
  const fs::path file = home_ / "settings.json";
  write_text(file, "first");
  ::chmod(file.c_str(), 0640);
  // The earlier chmod to 0640 lets the test see the mode carried to the copy and back to the
  // restored file.
  const auto [id1, copy1] = store().backup_blocking("claude-code", file, "e/1");
  write_text(file, "second");
  const auto [id2, copy2] = store().backup_blocking("claude-code", file, "e/1");
  // The fixed clock puts both backups in one second, so the second id gets "-2".
  EXPECT_EQ(id2, id1 + "-2");
  EXPECT_NE(copy1, copy2);
  EXPECT_NE(copy1.filename().string().find("_e_1_settings.json"), std::string::npos) << copy1;
  // .kato did not exist, so it is created 0700 along with the store folder.
  EXPECT_EQ(fs::status(home_ / ".kato").permissions(), fs::perms::owner_all);

  struct stat st {};
  ::stat(copy1.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  write_text(file, "third");
  auto result = executor_.rollback_blocking("claude-code", id1);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(read_text(file), "first");
  result = executor_.rollback_blocking("claude-code", id2);
  EXPECT_EQ(read_text(file), "second");
  EXPECT_EQ(result->applied_changes, std::vector<std::string>{"🔙 已从备份恢复: " + copy2.filename().string()});
  // The record stays: the newest copy can be restored again.
  write_text(file, "changed");
  ASSERT_TRUE(executor_.rollback_blocking("claude-code"));
  EXPECT_EQ(read_text(file), "second");
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(executor_.get_backups_blocking("claude-code").size(), 2u);

  // An unknown backup id and an application with no records both give no result.
  EXPECT_FALSE(executor_.rollback_blocking("claude-code", "bak-none"));
  EXPECT_FALSE(executor_.rollback_blocking("other"));
}

TEST_F(BackupsTest, TrimmingKeepsFiveAndDeletesOnlyCopies) {
  const fs::path file = home_ / "a.json";
  write_text(file, "{}");
  store().record_created_file_blocking("app", home_ / "made.json", "e");
  store().record_cli_backup_blocking("app", CLIConfig{}, "e");
  std::vector<fs::path> copies;
  // Created record, command record and four backups make six; listing the fourth backup trims the
  // oldest, the created record, deleting no file.
  for (int i = 0; i < 4; ++i) {
    clock_.advance(1);
    copies.push_back(store().backup_blocking("app", file, "e").second);
  }
  // Created and command records at the head go first, deleting nothing.
  auto records = store().get_backups_blocking("app");
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].as_object().at("type"), "cli_backup");
  clock_.advance(1);
  // Two more backups: the first drops the command record, the second drops the oldest backup and
  // deletes its copy.
  store().backup_blocking("app", file, "e");
  clock_.advance(1);
  store().backup_blocking("app", file, "e");
  records = store().get_backups_blocking("app");
  ASSERT_EQ(records.size(), 5u);
  EXPECT_FALSE(records[0].as_object().contains("type"));
  EXPECT_FALSE(fs::exists(copies[0]));
  EXPECT_TRUE(fs::exists(copies[1]));

  // Without file backups nothing is trimmed.
  for (int i = 0; i < 7; ++i) store().record_created_file_blocking("made-only", home_ / "x", "e");
  // record_created_file_blocking never trims, so the count stays 7 past the limit of 5.
  EXPECT_EQ(store().get_backups_blocking("made-only").size(), 7u);
  const boost::json::array all = store().get_backups_blocking();
  // One list each for "app" and "made-only".
  ASSERT_EQ(all.size(), 2u);
  // Each record of the whole listing names its application, which the rollback needs.
  for (const auto& list : all) {
    const std::string app = list.as_array().at(0).as_object().at("app_id").as_string().c_str();
    EXPECT_TRUE(app == "app" || app == "made-only") << app;
    for (const auto& r : list.as_array()) EXPECT_EQ(r.as_object().at("app_id").as_string(), app);
  }
  // The per-application listing adds no app_id.
  EXPECT_FALSE(store().get_backups_blocking("app").at(0).as_object().contains("app_id"));
}

TEST_F(BackupsTest, RollbackOfACreatedFile) {
  const fs::path gone = home_ / "gone.json";
  // The file was never written, yet rollback succeeds and drops the record and, as the last one,
  // the application key.
  const auto id = store().record_created_file_blocking("app", gone, "e");
  const auto result = executor_.rollback_blocking("app", id);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->applied_changes, std::vector<std::string>{"🗑 已删除新创建的配置文件: gone.json"});
  EXPECT_TRUE(store().get_backups_blocking("app").empty());
  EXPECT_FALSE(base::json::parse_object(read_text(manifest()))->contains("app"));

  const fs::path made = home_ / "made.json";
  write_text(made, "{}");
  store().record_created_file_blocking("app", made, "e");
  // Without an id the newest record is rolled back and the created file deleted.
  EXPECT_TRUE(executor_.rollback_blocking("app")->success);
  EXPECT_FALSE(fs::exists(made));
}

TEST_F(BackupsTest, RollbackOfCommands) {
  const fs::path log = home_ / "ran.log";
  const std::string append = "echo {} >> " + log.string();
  auto command = [](std::string text, std::optional<std::string> platform = std::nullopt) {
    CLICommand c;
    c.command = std::move(text);
    c.platform = std::move(platform);
    return c;
  };

  CLIConfig ok;
  ok.set_commands = {command("tool set")};
  // The log ends up holding only "one", so the win32 command is expected not to run here.
  ok.unset_commands = {command("echo one >> " + log.string()), command("echo win >> " + log.string(), "win32")};
  store().record_cli_backup_blocking("tool", ok, "e");
  auto result = executor_.rollback_blocking("tool");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->config_method, "cli");
  EXPECT_EQ(read_text(log), "one\n");
  EXPECT_EQ(result->applied_changes.back(), "🔙 已通过 CLI 命令恢复 tool 配置");
  EXPECT_TRUE(store().get_backups_blocking("tool").empty());

  // A failing unset command keeps the record for another try; the rest still run.
  CLIConfig failing;
  failing.set_commands = {command("tool set")};
  // The first command exits 3 with "oops" on stderr; the expected error joins its description with
  // that output.
  failing.unset_commands = {command("echo oops >&2; exit 3"), command("echo two >> " + log.string())};
  failing.unset_commands[0].description = "清空";
  store().record_cli_backup_blocking("tool", failing, "e");
  result = executor_.rollback_blocking("tool");
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->errors, std::vector<std::string>{"❌ CLI 回退失败: 清空 → oops"});
  EXPECT_EQ(read_text(log), "one\ntwo\n");
  EXPECT_EQ(store().get_backups_blocking("tool").size(), 1u);

  // Only other systems' commands: success with only the final line.
  store().remove_blocking("tool", base::json::get_string(store().get_backups_blocking("tool")[0].as_object(), "id"));
  CLIConfig other;
  other.unset_commands = {command("echo mac >> " + log.string(), "darwin")};
  store().record_cli_backup_blocking("tool", other, "e");
  result = executor_.rollback_blocking("tool");
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->applied_changes, std::vector<std::string>{"🔙 已通过 CLI 命令恢复 tool 配置"});

  CLIConfig no_unset;
  no_unset.set_commands = {command("tool set")};
  // No unset commands: rollback fails with a warning yet drops the record.
  store().record_cli_backup_blocking("tool", no_unset, "e");
  result = executor_.rollback_blocking("tool");
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->warnings, std::vector<std::string>{"⚠️ 无 unset 命令，无法回退 CLI 配置"});
  EXPECT_TRUE(store().get_backups_blocking("tool").empty());
}

TEST_F(BackupsTest, BrokenManifestIsNeverOverwritten) {
  fs::create_directories(manifest().parent_path());
  write_text(manifest(), "{broken");
  const fs::path file = home_ / "a.json";
  write_text(file, "{}");
  try {
    store().backup_blocking("app", file, "e");
    ADD_FAILURE();
  } catch (const ManifestError& e) {
    EXPECT_NE(std::string(e.what()).find(manifest().string()), std::string::npos);
  }
  EXPECT_THROW(store().record_created_file_blocking("app", file, "e"), ManifestError);
  // Both writes were refused, so the broken text is unchanged.
  EXPECT_EQ(read_text(manifest()), "{broken");
  EXPECT_TRUE(executor_.get_backups_blocking().empty());
  EXPECT_FALSE(executor_.rollback_blocking("app"));
}

TEST_F(BackupsTest, AppIdsThatLeaveTheFolderAreRefused) {
  const fs::path file = home_ / "a.json";
  write_text(file, "{}");
  for (const char* id : {"..", ".", "", "a/b", "x y"}) {
    EXPECT_THROW(store().backup_blocking(id, file, "e"), std::invalid_argument) << id;
  }
  // check_app_id runs before the manifest is read or any folder made, so no id left a manifest
  // behind.
  EXPECT_FALSE(fs::exists(manifest()));
}

constexpr int RECORDS_EACH = 40;

// The other process of the next test: this binary again, recording into the
// folder it is given.
TEST(BackupsOtherProcess, Records) {
  // Without LUMARO_BACKUPS_DIR this case skips, so an ordinary run of the suite records nothing
  // here.
  const char* dir = std::getenv("LUMARO_BACKUPS_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the other process of TwoProcessesRecordingAtOnceKeepBoth";
  base::FakeClock clock{1'700'000'000.25};
  BackupStore mine(dir, clock);
  for (int i = 0; i < RECORDS_EACH; ++i) mine.record_created_file_blocking("child", "/tmp/c", "e");
}

TEST_F(BackupsTest, TwoProcessesRecordingAtOnceKeepBoth) {
  auto child = fakes::start_own_cases("BackupsOtherProcess.*", {{"LUMARO_BACKUPS_DIR", store().dir().string()}});
  // Starts recording once the other process does, so that the two overlap.
  ASSERT_TRUE(fakes::eventually([&] { return !store().get_backups_blocking("child").empty(); }, 60));
  // Each record re-reads the manifest under the lock, so the two processes' interleaved writes
  // keep each other's entries.
  for (int i = 0; i < RECORDS_EACH; ++i) store().record_created_file_blocking("parent", "/tmp/p", "e");
  const auto result = child.get();
  ASSERT_TRUE(result.ok()) << result.out << result.err;
  // Exactly RECORDS_EACH per application shows no write lost another's records.
  EXPECT_EQ(store().get_backups_blocking("child").size(), static_cast<std::size_t>(RECORDS_EACH));
  EXPECT_EQ(store().get_backups_blocking("parent").size(), static_cast<std::size_t>(RECORDS_EACH));
}

}  // namespace
}  // namespace lumaro::auto_config
