/*
 * Drives FolderSnapshotManager against a temporary home with a fake clock that stays on one second
 * unless advanced, so snapshot ids and backup names come out exactly. The cases cover creation
 * with inputs that cannot be copied, name clashes within one second, diff previews, restores that
 * recreate folders and modes, listing across apps and managers, metadata updates, refusal of bad
 * ids and planted metadata, a broken manifest, and several processes of this same binary creating
 * at once.
 */
#include "agent_config/snapshot_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <set>

#include "agent_config/test_home.h"
#include "base/files.h"
#include "base/json.h"
#include "fakes/own_cases.h"

namespace lumaro::agent_config {
namespace {

namespace fs = std::filesystem;
using base::json::get_string;

// 2023-11-14T22:13:20.250000 UTC.
constexpr double NOW = 1'700'000'000.25;

class SnapshotManagerTest : public ::testing::Test, protected TestHome {
 protected:
  // roots_ is taken once, so every manager() made in a test writes below the same home and data
  // folder.
  SnapshotManagerTest() : TestHome("snapshots"), roots_(TestHome::roots()) {}

  // A fresh manager on each call, all sharing clock_ and the default base folder, so a test can
  // check that one manager reads what another wrote.
  FolderSnapshotManager manager() { return FolderSnapshotManager(roots_, {}, clock_); }

  WriteRoots roots_;
  // Shared by every manager of a test; advancing it is what moves their ids off the same second.
  base::FakeClock clock_{NOW, 1000.0, base::FakeClock::Calendar::utc};
};

// Neither a missing path nor a folder is copied, yet the snapshot still gets an id, a full
// metadata record with empty lists and a null verification, and a manifest entry with file_count
// 0; the base folder is owner-only (0700).
TEST_F(SnapshotManagerTest, OnlyMissingOrNonFilePathsStillGiveAListedEmptySnapshot) {
  fs::create_directories(home / "folder");
  auto m = manager();
  const auto result = m.create_blocking("claude-code", "e1", {(home / "nope").string(), (home / "folder").string()});
  EXPECT_EQ(get_string(result, "snapshot_id"), "snap-20231114T221320");
  EXPECT_TRUE(result.at("files").as_array().empty());
  EXPECT_EQ(mode_of(snap_dir()), 0700u);

  const auto meta = base::json::parse_object(read(snap_dir() / "claude-code/snap-20231114T221320_meta.json"));
  ASSERT_TRUE(meta);
  // The exact dump pins the metadata's key order and its timestamp, which carries the fake clock's
  // fraction of a second (.250000).
  EXPECT_EQ(base::json::dump(*meta),
            R"({"snapshot_id":"snap-20231114T221320","app_id":"claude-code","entry_id":"e1",)"
            R"("timestamp":"2023-11-14T22:13:20.250000","files":[],"tool_calls":[],"verification":null,"notes":""})");
  EXPECT_EQ(base::json::dump(m.list_snapshots_blocking("claude-code")),
            R"({"snapshots":[{"snapshot_id":"snap-20231114T221320","timestamp":"2023-11-14T22:13:20.250000",)"
            R"("entry_id":"e1","file_count":0,"app_id":"claude-code"}]})");
}

// Both files are named settings.json and the second snapshot falls in the same second, so names
// must be told apart: the second copy gets -2 before .bak and the second id gets -2 at its end.
TEST_F(SnapshotManagerTest, SameNameTwiceAndTwoSnapshotsInOneSecondEachRestoreTheirOwnBytes) {
  write(home / ".claude/settings.json", "one", 0640);
  write(home / "other/settings.json", "two");
  auto m = manager();
  // A ~/ path is expanded below the home, as the recorded path shows.
  const auto first =
      m.create_blocking("claude-code", "e1", {"~/.claude/settings.json", (home / "other/settings.json").string()});
  const auto& files = first.at("files").as_array();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(get_string(files[0].as_object(), "path"), (home / ".claude/settings.json").string());
  EXPECT_EQ(get_string(files[0].as_object(), "backup_path"),
            (snap_dir() / "claude-code/20231114T221320_settings.json.bak").string());
  EXPECT_EQ(get_string(files[1].as_object(), "backup_path"),
            (snap_dir() / "claude-code/20231114T221320_settings.json-2.bak").string());
  // The copy keeps the source file's mode 0640.
  EXPECT_EQ(mode_of(get_string(files[0].as_object(), "backup_path")), 0640u);

  write(home / ".claude/settings.json", "one-later", 0640);
  const auto second = m.create_blocking("claude-code", "e1", {"~/.claude/settings.json"});
  EXPECT_EQ(get_string(second, "snapshot_id"), "snap-20231114T221320-2");

  write(home / ".claude/settings.json", "changed", 0640);
  write(home / "other/settings.json", "changed");
  // Restoring the first snapshot after the second was taken still writes the first bytes, so the
  // two snapshots' copies do not overwrite one another.
  const auto restored = m.restore_blocking("snap-20231114T221320");
  EXPECT_TRUE(restored.at("ok").as_bool()) << base::json::dump(restored);
  EXPECT_EQ(read(home / ".claude/settings.json"), "one");
  EXPECT_EQ(read(home / "other/settings.json"), "two");
  EXPECT_TRUE(m.restore_blocking("snap-20231114T221320-2").at("ok").as_bool());
  EXPECT_EQ(read(home / ".claude/settings.json"), "one-later");
  EXPECT_EQ(m.list_snapshots_blocking("claude-code").at("snapshots").as_array().size(), 2u);
}

TEST_F(SnapshotManagerTest, DiffReportsSameChangedDeletedAndInvalidUtf8) {
  const fs::path a = home / "a.txt", b = home / "b.txt", c = home / "c.txt";
  write(a, "same");
  write(b, "old");
  write(c, "gone soon");
  auto m = manager();
  const std::string id = get_string(m.create_blocking("app", "e", {a.string(), b.string(), c.string()}), "snapshot_id");

  std::string cjk;
  // 600 three-byte characters plus one invalid byte: after_length 601 shows lengths count
  // characters with the bad byte as one, and the preview is cut to the first 500 characters.
  for (int i = 0; i < 600; ++i) cjk += "配";
  write(b, cjk + "\xff");
  fs::remove(c);
  const auto diff = m.diff_blocking(id);
  const auto& changes = diff.at("changes").as_array();
  ASSERT_EQ(changes.size(), 3u);
  const auto& same = changes[0].as_object();
  EXPECT_TRUE(same.at("same").as_bool());
  // An unchanged file gets no preview, only its length (4 for "same").
  EXPECT_EQ(get_string(same, "before_preview"), "");
  EXPECT_EQ(same.at("before_length").as_int64(), 4);

  const auto& changed = changes[1].as_object();
  EXPECT_FALSE(changed.at("same").as_bool());
  EXPECT_EQ(changed.at("after_length").as_int64(), 601);
  std::string expected_preview;
  for (int i = 0; i < 500; ++i) expected_preview += "配";
  EXPECT_EQ(get_string(changed, "after_preview"), expected_preview);
  EXPECT_EQ(get_string(changed, "before_preview"), "old");

  const auto& deleted = changes[2].as_object();
  EXPECT_FALSE(deleted.at("same").as_bool());
  // A deleted file compares as empty, with length 0.
  EXPECT_EQ(deleted.at("after_length").as_int64(), 0);

  // The invalid byte in the middle comes back as U+FFFD in the preview.
  write(a, "x\xffy");
  const auto invalid = m.diff_blocking(id).at("changes").as_array()[0].as_object();
  EXPECT_EQ(get_string(invalid, "after_preview"), "x\xEF\xBF\xBDy");
}

TEST_F(SnapshotManagerTest, RestoreRecreatesParentsAndModeAndReportsAMissingCopy) {
  const fs::path deep = home / ".app/conf/settings.json", kept = home / "kept.json";
  write(deep, "deep", 0640);
  write(kept, "kept", 0664);
  auto m = manager();
  const auto created = m.create_blocking("app", "e", {deep.string(), kept.string()});
  const std::string id = get_string(created, "snapshot_id");

  // Removing the whole .app folder checks that restore recreates the parent folders and gives back
  // the recorded mode.
  fs::remove_all(home / ".app");
  write(kept, "changed", 0664);
  auto restored = m.restore_blocking(id);
  EXPECT_TRUE(restored.at("ok").as_bool());
  EXPECT_EQ(read(deep), "deep");
  EXPECT_EQ(mode_of(deep), 0640u);
  EXPECT_EQ(mode_of(kept), 0664u);

  // With deep's copy gone, restore reports that one path and ok false but still restores kept: one
  // failure does not stop the other files.
  fs::remove(get_string(created.at("files").as_array()[0].as_object(), "backup_path"));
  write(kept, "changed again", 0664);
  restored = m.restore_blocking(id);
  EXPECT_FALSE(restored.at("ok").as_bool());
  EXPECT_EQ(base::json::dump(restored.at("failed")),
            R"([{"path":")" + deep.string() + R"(","error":"备份文件不存在"}])");
  EXPECT_EQ(read(kept), "kept");
}

// Each create comes 5 seconds after the last, so the time order is clear; an empty app id lists
// every app, an unknown one lists none.
TEST_F(SnapshotManagerTest, ListsAllAppsNewestFirst) {
  write(home / "f", "x");
  auto m = manager();
  m.create_blocking("app-a", "e1", {(home / "f").string()});
  clock_.advance(5);
  m.create_blocking("app-b", "e2", {});
  clock_.advance(5);
  m.create_blocking("app-a", "e3", {});

  const auto all = m.list_snapshots_blocking("").at("snapshots").as_array();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(get_string(all[0].as_object(), "entry_id"), "e3");
  EXPECT_EQ(get_string(all[1].as_object(), "app_id"), "app-b");
  EXPECT_EQ(get_string(all[2].as_object(), "app_id"), "app-a");
  EXPECT_EQ(all[2].as_object().at("file_count").as_int64(), 1);
  EXPECT_TRUE(m.list_snapshots_blocking("nobody").at("snapshots").as_array().empty());
  // A second manager sees what the first wrote.
  EXPECT_EQ(manager().list_snapshots_blocking("app-a").at("snapshots").as_array().size(), 2u);
}

// Two identical tool_calls updates leave two entries, so lists are appended rather than replaced;
// verification and notes are overwritten, an unknown key is dropped, and an id with no snapshot is
// ignored without throwing.
TEST_F(SnapshotManagerTest, UpdateMetaAppendsListsReplacesValuesAndIgnoresUnknownKeys) {
  auto m = manager();
  const std::string id = get_string(m.create_blocking("app", "e", {}), "snapshot_id");
  const fs::path meta_path = snap_dir() / "app" / (id + "_meta.json");
  const bj::object call{{"tool_calls", bj::array{bj::object{{"name", "read_file"}}}}};
  m.update_meta_blocking(id, call);
  m.update_meta_blocking(id, call);
  m.update_meta_blocking(id, bj::object{{"verification", true}, {"unknown", 1}, {"notes", "done"}});
  m.update_meta_blocking("snap-20990101T000000", bj::object{{"notes", "elsewhere"}});

  const auto meta = base::json::parse_object(read(meta_path));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->at("tool_calls").as_array().size(), 2u);
  EXPECT_EQ(meta->at("verification"), bj::value(true));
  EXPECT_EQ(get_string(*meta, "notes"), "done");
  EXPECT_FALSE(meta->contains("unknown"));
}

// Ids not of the snap-YYYYMMDDTHHMMSS[-n] form, including a valid prefix followed by a path or a
// bare dash, are answered as unknown snapshots; app ids that would leave the base folder throw
// instead.
TEST_F(SnapshotManagerTest, RefusesIdsThatAreNotPlainAndMetadataPointingOutside) {
  auto m = manager();
  for (const std::string id : {"../x", "..", "snap-1", "snap-20231114T221320/../../x", "snap-20231114T221320-"}) {
    EXPECT_EQ(get_string(m.restore_blocking(id), "error"), "快照 " + id + " 不存在") << id;
    EXPECT_EQ(get_string(m.diff_blocking(id), "error"), "快照 " + id + " 不存在") << id;
  }
  EXPECT_THROW(m.create_blocking("..", "e", {}), std::invalid_argument);
  EXPECT_THROW(m.create_blocking("a/b", "e", {}), std::invalid_argument);

  // Planted metadata: a copy outside the app folder, a target the agent may
  // not write, and an app id leading out.
  write(home / "secret", "secret");
  write(snap_dir() / "app/20231114T221320_x.bak", "evil");
  write(home / ".bashrc", "original rc");
  // The planted app_id leads out of the base folder; the checks below show restore, diff and
  // update do not follow it out.
  const bj::object planted{
      {"snapshot_id", "snap-20231114T221320"},
      {"app_id", "../../.."},
      {"files", bj::array{bj::object{{"path", (home / "target").string()}, {"backup_path", (home / "secret").string()}},
                          bj::object{{"path", (home / ".bashrc").string()},
                                     {"backup_path", (snap_dir() / "app/20231114T221320_x.bak").string()}}}},
      {"notes", ""}};
  write(snap_dir() / "app/snap-20231114T221320_meta.json", base::json::dump(planted));
  const auto restored = m.restore_blocking("snap-20231114T221320");
  // The copy outside the app folder is treated as missing and target is never created; the copy
  // inside is refused because .bashrc is not under the write roots, and that error names the path.
  EXPECT_EQ(base::json::dump(restored.at("failed")),
            R"([{"path":")" + (home / "target").string() + R"(","error":"备份文件不存在"},)" + R"({"path":")" +
                (home / ".bashrc").string() + R"(","error":"不允许写入该路径: )" + (home / ".bashrc").string() +
                R"("}])");
  EXPECT_FALSE(fs::exists(home / "target"));
  EXPECT_EQ(read(home / ".bashrc"), "original rc");
  // Diff also ignores a copy outside the app folder, so that file's bytes never reach a preview.
  EXPECT_EQ(
      get_string(m.diff_blocking("snap-20231114T221320").at("changes").as_array()[0].as_object(), "before_preview"),
      "");

  m.update_meta_blocking("snap-20231114T221320", bj::object{{"notes", "x"}});
  EXPECT_FALSE(fs::exists(tmp.path() / "snap-20231114T221320_meta.json"));
  EXPECT_FALSE(fs::exists(home / "snap-20231114T221320_meta.json"));
}

// Create throws with the manifest's path in its message and leaves the bad bytes in place, while
// listing treats the broken manifest as empty instead of throwing.
TEST_F(SnapshotManagerTest, ABrokenManifestIsNeverOverwritten) {
  fs::create_directories(snap_dir());
  write(snap_dir() / "manifest.json", "{broken", 0600);
  auto m = manager();
  try {
    m.create_blocking("app", "e", {});
    FAIL() << "create succeeded";
  } catch (const SnapshotManifestError& e) {
    EXPECT_NE(std::string(e.what()).find((snap_dir() / "manifest.json").string()), std::string::npos);
  }
  EXPECT_EQ(read(snap_dir() / "manifest.json"), "{broken");
  EXPECT_TRUE(m.list_snapshots_blocking("").at("snapshots").as_array().empty());
}

// Snapshots created by each child process.
constexpr int SNAPSHOTS_EACH = 5;

// One of the other processes of the next test: this binary again, creating
// snapshots in the home it is given.
TEST(SnapshotOtherProcess, Creates) {
  const char* home = std::getenv("LUMARO_SNAPSHOT_HOME");
  // Without the variable the parent sets, this case is skipped, so a plain run of the suite does
  // nothing here.
  if (!home) GTEST_SKIP() << "runs only as another process of ProcessesCreatingAtOnceKeepEveryRecord";
  // The same fixed time as the parent: all children create within one second, so every id in an
  // app needs its own -n suffix.
  base::FakeClock clock{NOW, 1000.0, base::FakeClock::Calendar::utc};
  FolderSnapshotManager m(WriteRoots{home, fs::path(home) / "data"}, {}, clock);
  for (int i = 0; i < SNAPSHOTS_EACH; ++i) m.create_blocking(std::getenv("LUMARO_SNAPSHOT_APP"), "e", {});
}

TEST_F(SnapshotManagerTest, ProcessesCreatingAtOnceKeepEveryRecord) {
  constexpr int CHILDREN = 4;
  // Constructing a manager creates the base folder, so the children do not race to make it.
  manager();  // the base folder exists before the children race
  std::vector<std::future<base::process::ProcessResult>> children;
  for (int c = 0; c < CHILDREN; ++c) {
    // Four children, two per app, each running only SnapshotOtherProcess.* of this binary with the
    // temporary home in its environment.
    children.push_back(fakes::start_own_cases(
        "SnapshotOtherProcess.*",
        {{"LUMARO_SNAPSHOT_HOME", home.string()}, {"LUMARO_SNAPSHOT_APP", "app-" + std::to_string(c % 2)}}));
  }
  for (auto& child : children) {
    const auto result = child.get();
    EXPECT_TRUE(result.ok()) << result.out << result.err;
  }
  const auto all = manager().list_snapshots_blocking("").at("snapshots").as_array();
  std::set<std::string> ids;
  for (const auto& r : all) ids.insert(get_string(r.as_object(), "snapshot_id"));
  // 4 × 5 = 20 records with 20 distinct ids: no child's manifest write lost another's record and
  // no two snapshots got the same id.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(CHILDREN * SNAPSHOTS_EACH));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(CHILDREN * SNAPSHOTS_EACH));
}

}  // namespace
}  // namespace lumaro::agent_config
