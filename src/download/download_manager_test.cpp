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
  base::FakeClock clock_{1'700'000'000.0};
  DownloadManager manager_{clock_};
};

TEST_F(DownloadManagerTest, WireFormHasFourteenMembersInFieldOrder) {
  manager_.add_task(make_task("model:kompress", "kompress (org/kompress)"));
  EXPECT_EQ(base::json::dump(task_of(manager_, "model:kompress")),
            R"j({"task_id":"model:kompress","label":"kompress (org/kompress)","type":"model",)j"
            R"j("status":"pending","progress":0,"bytes_downloaded":0,"bytes_total":0,"speed":0.0,)j"
            R"j("retry_count":0,"mirror_switched":false,"install_ready":false,"error":null,)j"
            R"j("started_at":1700000000.0,"completed_at":0.0})j");
}

TEST_F(DownloadManagerTest, AddKeepsAGivenStartTime) {
  DownloadTask t = make_task("app_update:x.dmg");
  t.started_at = 123.5;
  manager_.add_task(t);
  EXPECT_EQ(task_of(manager_, "app_update:x.dmg").at("started_at").as_double(), 123.5);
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
  manager_.add_task(make_task("t"));
  for (const Case& c : cases) {
    manager_.update_progress("t", c.received, c.total);
    bj::object t = task_of(manager_, "t");
    EXPECT_EQ(t.at("progress").as_int64(), c.progress) << c.received << "/" << c.total;
    EXPECT_EQ(t.at("status").as_string(), "downloading");
    EXPECT_EQ(t.at("bytes_downloaded").as_int64(), c.received);
    EXPECT_EQ(t.at("bytes_total").as_int64(), c.total);
  }
}

TEST_F(DownloadManagerTest, SpeedIsTheAverageSinceStartOnceHalfASecondPassed) {
  manager_.add_task(make_task("t"));
  clock_.advance(0.4);
  manager_.update_progress("t", 1000, 10000);
  EXPECT_EQ(task_of(manager_, "t").at("speed").as_double(), 0.0);

  clock_.advance(1.6);  // 2 s since the start
  manager_.update_progress("t", 3000, 10000);
  EXPECT_DOUBLE_EQ(task_of(manager_, "t").at("speed").as_double(), 1500.0);

  // A speed set directly stands only until the next progress report.
  manager_.update_speed("t", 42.0);
  EXPECT_EQ(task_of(manager_, "t").at("speed").as_double(), 42.0);
  clock_.advance(2.0);
  manager_.update_progress("t", 4000, 10000);
  EXPECT_DOUBLE_EQ(task_of(manager_, "t").at("speed").as_double(), 1000.0);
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
    DownloadManager m(clock_);
    m.add_task(make_task("t"));
    m.update_progress("t", 100, c.total);
    m.update_error("t", "switching mirror");
    EXPECT_EQ(task_of(m, "t").at("error").as_string(), "switching mirror");
    EXPECT_EQ(task_of(m, "t").at("status").as_string(), "downloading");  // a note is not a failure
    clock_.advance(10);
    m.complete_task("t", c.success, c.error);

    bj::object t = task_of(m, "t");
    EXPECT_EQ(t.at("status").as_string(), c.status);
    EXPECT_EQ(t.at("progress").as_int64(), c.progress);
    if (c.stored_error) EXPECT_EQ(t.at("error").as_string(), *c.stored_error);
    else EXPECT_TRUE(t.at("error").is_null());
    EXPECT_EQ(t.at("bytes_downloaded").as_int64(), c.total);  // on failure too
    EXPECT_EQ(t.at("completed_at").as_double(), clock_.now());
  }
}

TEST_F(DownloadManagerTest, LateProgressDoesNotReopenAnEndedTask) {
  for (bool success : {true, false}) {
    SCOPED_TRACE(success ? "completed" : "failed");
    DownloadManager m(clock_);
    m.add_task(make_task("t"));
    m.update_progress("t", 100, 300);
    m.complete_task("t", success, success ? std::nullopt : std::optional<std::string>("timeout"));
    bj::object before = task_of(m, "t");

    clock_.advance(5);
    m.update_progress("t", 200, 300);  // a transfer thread reporting after the end
    EXPECT_EQ(task_of(m, "t"), before);
    EXPECT_FALSE(m.has_active_tasks());
  }
}

TEST_F(DownloadManagerTest, ReRegisteringReplacesTheTaskAndKeepsItsPlace) {
  manager_.add_task(make_task("a"));
  manager_.add_task(make_task("b"));
  manager_.update_progress("a", 50, 100);
  manager_.increment_retry("a");
  manager_.set_mirror_switched("a");
  clock_.advance(30);

  DownloadTask fresh = make_task("a", "again");
  manager_.add_task(fresh);

  bj::array all = manager_.get_all_tasks();
  ASSERT_EQ(all.size(), 2u);
  const bj::object& a = all[0].as_object();
  EXPECT_EQ(a.at("task_id").as_string(), "a");
  EXPECT_EQ(a.at("label").as_string(), "again");
  EXPECT_EQ(a.at("status").as_string(), "pending");
  EXPECT_EQ(a.at("progress").as_int64(), 0);
  EXPECT_EQ(a.at("retry_count").as_int64(), 0);
  EXPECT_FALSE(a.at("mirror_switched").as_bool());
  EXPECT_EQ(a.at("started_at").as_double(), clock_.now());
  EXPECT_EQ(all[1].as_object().at("task_id").as_string(), "b");
}

TEST_F(DownloadManagerTest, UnknownIdsChangeNothing) {
  manager_.add_task(make_task("known"));
  bj::array before = manager_.get_all_tasks();

  manager_.update_progress("other", 1, 2);
  manager_.update_speed("other", 3.0);
  EXPECT_EQ(manager_.increment_retry("other"), 0);
  manager_.set_mirror_switched("other");
  manager_.set_install_ready("other");
  manager_.update_error("other", "x");
  manager_.complete_task("other", true);
  manager_.remove_task("other");

  EXPECT_EQ(manager_.get_all_tasks(), before);
}

TEST_F(DownloadManagerTest, UpdaterFlagsAndRetries) {
  manager_.add_task(make_task("app_update:x.exe"));
  EXPECT_EQ(manager_.increment_retry("app_update:x.exe"), 1);
  EXPECT_EQ(manager_.increment_retry("app_update:x.exe"), 2);
  manager_.set_mirror_switched("app_update:x.exe");
  manager_.set_install_ready("app_update:x.exe");
  bj::object t = task_of(manager_, "app_update:x.exe");
  EXPECT_EQ(t.at("retry_count").as_int64(), 2);
  EXPECT_TRUE(t.at("mirror_switched").as_bool());
  EXPECT_TRUE(t.at("install_ready").as_bool());
  manager_.set_install_ready("app_update:x.exe", false);
  EXPECT_FALSE(task_of(manager_, "app_update:x.exe").at("install_ready").as_bool());
}

TEST_F(DownloadManagerTest, ActiveTasksRemovalAndClearing) {
  for (const char* id : {"pending", "running", "done", "broken"}) manager_.add_task(make_task(id));
  manager_.update_progress("running", 1, 10);
  manager_.complete_task("done", true);
  manager_.complete_task("broken", false, "disk full");

  auto ids = [](const bj::array& tasks) {
    std::vector<std::string> out;
    for (const auto& v : tasks) out.emplace_back(v.as_object().at("task_id").as_string());
    return out;
  };
  EXPECT_EQ(ids(manager_.get_active_tasks()), (std::vector<std::string>{"pending", "running"}));
  EXPECT_TRUE(manager_.has_active_tasks());

  manager_.clear_completed();
  EXPECT_EQ(ids(manager_.get_all_tasks()), (std::vector<std::string>{"pending", "running"}));
  manager_.remove_task("pending");
  manager_.remove_task("running");
  EXPECT_TRUE(manager_.get_all_tasks().empty());
  EXPECT_FALSE(manager_.has_active_tasks());
}

}  // namespace
}  // namespace lumaro::download
