#include "download/download_manager.h"

#include "base/clock.h"
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaro::download {
namespace {

namespace bj = boost::json;

DownloadTask make_task(std::string id, std::string label = "label") {
  DownloadTask t;
  t.task_id = std::move(id);
  t.label = std::move(label);
  return t;
}

// The wire form of the task registered under `id`; fails the test when absent.
bj::object task_of(const DownloadManager& m, std::string_view id) {
  for (const auto& v : m.get_all_tasks())
    if (v.as_object().at("task_id").as_string() == id) return v.as_object();
  ADD_FAILURE() << "no task " << id;
  return {};
}

class DownloadManagerTest : public ::testing::Test {
 protected:
  base::FakeClock clock{1'700'000'000.0};
  DownloadManager manager{clock};
};

TEST_F(DownloadManagerTest, WireFormHasFourteenMembersInFieldOrder) {
  manager.add_task(make_task("model:kompress", "kompress (org/kompress)"));
  EXPECT_EQ(base::json::dump(task_of(manager, "model:kompress")),
            R"j({"task_id":"model:kompress","label":"kompress (org/kompress)","type":"model",)j"
            R"j("status":"pending","progress":0,"bytes_downloaded":0,"bytes_total":0,"speed":0.0,)j"
            R"j("retry_count":0,"mirror_switched":false,"install_ready":false,"error":null,)j"
            R"j("started_at":1700000000.0,"completed_at":0.0})j");
}

TEST_F(DownloadManagerTest, AddKeepsAGivenStartTime) {
  DownloadTask t = make_task("app_update:x.dmg");
  t.started_at = 123.5;
  manager.add_task(t);
  EXPECT_EQ(task_of(manager, "app_update:x.dmg").at("started_at").as_double(), 123.5);
}

TEST_F(DownloadManagerTest, ProgressIsTruncatedPercentHeldBelowHundredUntilDone) {
  struct Case {
    std::int64_t received, total, progress;
  };
  const Case cases[] = {
      {100, 300, 33}, {299, 300, 99}, {300, 300, 99},  // all bytes in, but not declared complete yet
      {900, 300, 99},                                  // a server that sends more than it announced
      {500, 0, 0},                                     // unknown total
      {0, 300, 0},
  };
  manager.add_task(make_task("t"));
  for (const Case& c : cases) {
    manager.update_progress("t", c.received, c.total);
    bj::object t = task_of(manager, "t");
    EXPECT_EQ(t.at("progress").as_int64(), c.progress) << c.received << "/" << c.total;
    EXPECT_EQ(t.at("status").as_string(), "downloading");
    EXPECT_EQ(t.at("bytes_downloaded").as_int64(), c.received);
    EXPECT_EQ(t.at("bytes_total").as_int64(), c.total);
  }
}

TEST_F(DownloadManagerTest, SpeedIsTheAverageSinceStartOnceHalfASecondPassed) {
  manager.add_task(make_task("t"));
  clock.advance(0.4);
  manager.update_progress("t", 1000, 10000);
  EXPECT_EQ(task_of(manager, "t").at("speed").as_double(), 0.0);

  clock.advance(1.6);  // 2 s since the start
  manager.update_progress("t", 3000, 10000);
  EXPECT_DOUBLE_EQ(task_of(manager, "t").at("speed").as_double(), 1500.0);

  // A speed set directly stands only until the next progress report.
  manager.update_speed("t", 42.0);
  EXPECT_EQ(task_of(manager, "t").at("speed").as_double(), 42.0);
  clock.advance(2.0);
  manager.update_progress("t", 4000, 10000);
  EXPECT_DOUBLE_EQ(task_of(manager, "t").at("speed").as_double(), 1000.0);
}

TEST_F(DownloadManagerTest, CompletionSetsStatusProgressErrorBytesAndTime) {
  struct Case {
    const char* name;
    bool success;
    std::optional<std::string> error;
    std::int64_t total;
    const char* status;
    std::int64_t progress;
    std::optional<std::string> stored_error;
  };
  const Case cases[] = {
      {"success clears the note", true, std::nullopt, 300, "completed", 100, std::nullopt},
      {"success with a text still clears it", true, "ignored", 300, "completed", 100, std::nullopt},
      {"failure replaces the note", false, "checksum mismatch", 300, "failed", 33, "checksum mismatch"},
      {"failure without text clears the note", false, std::nullopt, 300, "failed", 33, std::nullopt},
      {"unknown total completes with zero bytes", true, std::nullopt, 0, "completed", 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadManager m(clock);
    m.add_task(make_task("t"));
    m.update_progress("t", 100, c.total);
    m.update_error("t", "switching mirror");
    EXPECT_EQ(task_of(m, "t").at("error").as_string(), "switching mirror");
    EXPECT_EQ(task_of(m, "t").at("status").as_string(), "downloading");  // a note is not a failure
    clock.advance(10);
    m.complete_task("t", c.success, c.error);

    bj::object t = task_of(m, "t");
    EXPECT_EQ(t.at("status").as_string(), c.status);
    EXPECT_EQ(t.at("progress").as_int64(), c.progress);
    if (c.stored_error) EXPECT_EQ(t.at("error").as_string(), *c.stored_error);
    else EXPECT_TRUE(t.at("error").is_null());
    EXPECT_EQ(t.at("bytes_downloaded").as_int64(), c.total);  // on failure too
    EXPECT_EQ(t.at("completed_at").as_double(), clock.now());
  }
}

TEST_F(DownloadManagerTest, LateProgressDoesNotReopenAnEndedTask) {
  for (bool success : {true, false}) {
    SCOPED_TRACE(success ? "completed" : "failed");
    DownloadManager m(clock);
    m.add_task(make_task("t"));
    m.update_progress("t", 100, 300);
    m.complete_task("t", success, success ? std::nullopt : std::optional<std::string>("timeout"));
    bj::object before = task_of(m, "t");

    clock.advance(5);
    m.update_progress("t", 200, 300);  // a transfer thread reporting after the end
    EXPECT_EQ(task_of(m, "t"), before);
    EXPECT_FALSE(m.has_active_tasks());
  }
}

TEST_F(DownloadManagerTest, ReRegisteringReplacesTheTaskAndKeepsItsPlace) {
  manager.add_task(make_task("a"));
  manager.add_task(make_task("b"));
  manager.update_progress("a", 50, 100);
  manager.increment_retry("a");
  manager.set_mirror_switched("a");
  clock.advance(30);

  DownloadTask fresh = make_task("a", "again");
  manager.add_task(fresh);

  bj::array all = manager.get_all_tasks();
  ASSERT_EQ(all.size(), 2u);
  const bj::object& a = all[0].as_object();
  EXPECT_EQ(a.at("task_id").as_string(), "a");
  EXPECT_EQ(a.at("label").as_string(), "again");
  EXPECT_EQ(a.at("status").as_string(), "pending");
  EXPECT_EQ(a.at("progress").as_int64(), 0);
  EXPECT_EQ(a.at("retry_count").as_int64(), 0);
  EXPECT_FALSE(a.at("mirror_switched").as_bool());
  EXPECT_EQ(a.at("started_at").as_double(), clock.now());
  EXPECT_EQ(all[1].as_object().at("task_id").as_string(), "b");
}

TEST_F(DownloadManagerTest, UnknownIdsChangeNothing) {
  manager.add_task(make_task("known"));
  bj::array before = manager.get_all_tasks();

  manager.update_progress("other", 1, 2);
  manager.update_speed("other", 3.0);
  EXPECT_EQ(manager.increment_retry("other"), 0);
  manager.set_mirror_switched("other");
  manager.set_install_ready("other");
  manager.update_error("other", "x");
  manager.complete_task("other", true);
  manager.remove_task("other");

  EXPECT_EQ(manager.get_all_tasks(), before);
}

TEST_F(DownloadManagerTest, UpdaterFlagsAndRetries) {
  manager.add_task(make_task("app_update:x.exe"));
  EXPECT_EQ(manager.increment_retry("app_update:x.exe"), 1);
  EXPECT_EQ(manager.increment_retry("app_update:x.exe"), 2);
  manager.set_mirror_switched("app_update:x.exe");
  manager.set_install_ready("app_update:x.exe");
  bj::object t = task_of(manager, "app_update:x.exe");
  EXPECT_EQ(t.at("retry_count").as_int64(), 2);
  EXPECT_TRUE(t.at("mirror_switched").as_bool());
  EXPECT_TRUE(t.at("install_ready").as_bool());
  manager.set_install_ready("app_update:x.exe", false);
  EXPECT_FALSE(task_of(manager, "app_update:x.exe").at("install_ready").as_bool());
}

TEST_F(DownloadManagerTest, ActiveTasksRemovalAndClearing) {
  for (const char* id : {"pending", "running", "done", "broken"}) manager.add_task(make_task(id));
  manager.update_progress("running", 1, 10);
  manager.complete_task("done", true);
  manager.complete_task("broken", false, "disk full");

  auto ids = [](const bj::array& tasks) {
    std::vector<std::string> out;
    for (const auto& v : tasks) out.emplace_back(v.as_object().at("task_id").as_string());
    return out;
  };
  EXPECT_EQ(ids(manager.get_active_tasks()), (std::vector<std::string>{"pending", "running"}));
  EXPECT_TRUE(manager.has_active_tasks());

  manager.clear_completed();
  EXPECT_EQ(ids(manager.get_all_tasks()), (std::vector<std::string>{"pending", "running"}));
  manager.remove_task("pending");
  manager.remove_task("running");
  EXPECT_TRUE(manager.get_all_tasks().empty());
  EXPECT_FALSE(manager.has_active_tasks());
}

}  // namespace
}  // namespace lumaro::download
