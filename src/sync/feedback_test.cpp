/*
 * Tests the feedback queue against a fake web platform. Each case builds a Feedback over a
 * temporary data directory and sets how the fake's intake answers. It then checks three things:
 * the answer, the requests the fake recorded, and the queue file as it lies on disk. Two tests run
 * work at once: a second process started from FEEDBACK_SUBMITTER, and two Feedback objects passing
 * together. They check that items queued meanwhile survive and that each item is sent once.
 * os_info_from is checked on fixed facts alone.
 */
#include "sync/feedback.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "fakes/fake_web_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

namespace lumaro::sync {
namespace {

namespace bj = boost::json;
using fakes::FakeWebPlatform;
using fakes::IntakeMode;

class FeedbackTest : public ::testing::Test {
 protected:
  // Passing "" as the token leaves an address but no token, which makes every submission wait with
  // last_error "offline" and no request. The address ends in "/" while FEEDBACK_API starts with
  // one, so the POSTs counted under FEEDBACK_API show that the slash is not doubled.
  FeedbackOptions options(std::string token = "svc") {
    FeedbackOptions o;
    o.data_dir = dir_;
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->web_url = platform_.url() + "/";
    cfg->service_token = std::move(token);
    // The lambda holds the shared configuration, so every call during a test returns the same
    // object.
    o.config = [cfg] { return cfg; };
    o.user_id = [] { return std::string("u-1"); };
    o.app_version = "2.0.0";
    o.timeout = 2;
    return o;
  }
  // Reads the file directly rather than through pending_blocking, so checks see what is on disk; a
  // missing file reads as an empty array.
  bj::array queue() {
    auto text = base::files::read_text_blocking(dir_ / FEEDBACK_QUEUE_FILE);
    return text ? base::json::parse(*text)->as_array() : bj::array{};
  }
  // Counts every POST the fake has seen during the whole test, so a test that submits before a
  // pass compares differences, as ResendPassesByMode does with `before`.
  std::size_t posts() { return platform_.requests_to("POST", FEEDBACK_API).size(); }

  base::TempDir dir_;
  FakeWebPlatform platform_;
};

// One submission per intake mode. ok answers "ok" and unauthorized answers "error", both queuing
// nothing. The other modes answer "queued", and last_error records why; an empty last_error in the
// table only asks for some non-empty network error text.
TEST_F(FeedbackTest, SubmissionAnswersByMode) {
  struct Case {
    IntakeMode mode;
    const char* status;
    const char* last_error;  // of the queued item; nullptr: nothing queued
  } cases[] = {
      {IntakeMode::ok, "ok", nullptr},
      {IntakeMode::not_ok, "queued", R"(submit_failed: {"status":"error","message":"rejected"})"},
      {IntakeMode::unauthorized, "error", nullptr},
      {IntakeMode::unavailable, "queued", "HTTP 503"},
      {IntakeMode::not_json, "queued", "invalid JSON answer: <html>维护中</html>"},
      {IntakeMode::drop, "queued", ""},  // a network error text
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps each case's queue empty at the start, while platform_ keeps
    // recording requests from all cases.
    base::TempDir dir;
    auto o = options();
    o.data_dir = dir;
    platform_.set_feedback_mode({c.mode});
    Feedback feedback(o);
    auto answer = feedback.submit_blocking({{"title", "t"}, {"content", "坏了"}});
    EXPECT_EQ(answer["status"], c.status) << static_cast<int>(c.mode);
    auto items = feedback.pending_blocking();
    if (!c.last_error) {
      EXPECT_TRUE(items.empty());
      // Not even an empty file: a delivered or refused submission never creates the queue.
      EXPECT_FALSE(std::filesystem::exists(dir / FEEDBACK_QUEUE_FILE));
      continue;
    }
    ASSERT_EQ(items.size(), 1u);
    const auto& item = items[0].as_object();
    if (*c.last_error) EXPECT_EQ(item.at("last_error"), c.last_error);
    else EXPECT_FALSE(item.at("last_error").as_string().empty());
    // A first attempt is not a resend, so retry_count starts at 0, and max_retries takes
    // FEEDBACK_MAX_RETRIES.
    EXPECT_EQ(item.at("retry_count"), 0);
    EXPECT_EQ(item.at("max_retries"), 10);
    // 36 characters with '4' at index 14 is the textual form of a version-4 random UUID.
    EXPECT_EQ(item.at("id").as_string().size(), 36u);
    EXPECT_EQ(item.at("id").as_string()[14], '4');
    EXPECT_TRUE(item.at("created_at").is_double());
    EXPECT_EQ(answer["message"], "反馈已暂存，将在网络恢复后自动发送");
  }
  // The refusal's wording, and the completed payload as sent.
  platform_.set_feedback_mode({IntakeMode::unauthorized});
  // The caller's "given" user_id is kept rather than replaced by the option's "u-1", and the
  // refusal leaves the fixture's queue untouched.
  auto refused = Feedback(options()).submit_blocking({{"content", "x"}, {"user_id", "given"}});
  EXPECT_EQ(refused["message"], "提交被拒绝（401），请重新登录后再试");
  // The last recorded POST is the refused one; it carries app_version from the options and os_info
  // from this host, which the test expects to be Linux.
  auto sent = platform_.requests_to("POST", FEEDBACK_API).back().json();
  EXPECT_EQ(sent["user_id"], "given");
  EXPECT_EQ(sent["app_version"], "2.0.0");
  EXPECT_TRUE(sent["os_info"].as_string().starts_with("Linux / "));
  const auto last = platform_.requests_to("POST", FEEDBACK_API).back();
  EXPECT_EQ(last.header("X-Service-Token"), "svc");
}

// Seeds one item, runs one pass and checks the queue. A 200 removes the item whatever its body
// says, and a 401 removes it too. A 503 keeps it with retry_count one higher, for example 3
// becomes 4. An item already at retry_count 10 is removed without any request.
TEST_F(FeedbackTest, ResendPassesByMode) {
  struct Case {
    IntakeMode mode;
    int retry_count_before;
    int remaining;  // items left
    const char* last_error;
  } cases[] = {
      {IntakeMode::ok, 0, 0, nullptr},
      {IntakeMode::not_ok, 0, 0, nullptr},  // 200: delivered, the body is not examined
      {IntakeMode::unauthorized, 0, 0, nullptr},
      {IntakeMode::unavailable, 3, 1, "HTTP 503"},
      {IntakeMode::unavailable, 10, 0, nullptr},  // the tenth failed resend was the last
  };
  for (const auto& c : cases) {
    base::TempDir dir;
    auto o = options();
    o.data_dir = dir;
    bj::array items{bj::object{{"id", "a"},
                               {"payload", bj::object{{"content", "x"}}},
                               {"retry_count", c.retry_count_before},
                               {"max_retries", 10},
                               {"last_error", "offline"},
                               {"created_at", 1.5}}};
    base::files::atomic_write_blocking(dir / FEEDBACK_QUEUE_FILE, base::json::dump(items));
    platform_.set_feedback_mode({c.mode});
    Feedback feedback(o);
    const auto before = posts();
    feedback.retry_all_blocking();
    // One POST per case, except when retry_count already equals max_retries and the item is
    // dropped unsent.
    EXPECT_EQ(posts() - before, c.retry_count_before >= 10 ? 0u : 1u);
    auto left = feedback.pending_blocking();
    ASSERT_EQ(left.size(), static_cast<std::size_t>(c.remaining)) << static_cast<int>(c.mode);
    if (c.remaining) {
      EXPECT_EQ(left[0].at("retry_count"), c.retry_count_before + 1);
      EXPECT_EQ(left[0].at("last_error"), c.last_error);
    }
  }
}

// With no token, the pass must neither send nor rewrite. Comparing the inode as well as the text
// catches a rewrite that happens to produce the same content.
TEST_F(FeedbackTest, WithoutATokenEverythingWaitsAndPassesTouchNothing) {
  Feedback feedback(options(""));
  EXPECT_EQ(feedback.submit_blocking({{"content", "x"}})["status"], "queued");
  EXPECT_EQ(queue()[0].at("last_error"), "offline");
  const auto text = base::files::read_text_blocking(dir_ / FEEDBACK_QUEUE_FILE);
  struct stat before {};
  ::stat((dir_ / FEEDBACK_QUEUE_FILE).c_str(), &before);
  feedback.retry_all_blocking();
  struct stat after {};
  ::stat((dir_ / FEEDBACK_QUEUE_FILE).c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
  EXPECT_EQ(base::files::read_text_blocking(dir_ / FEEDBACK_QUEUE_FILE), text);
  EXPECT_EQ(posts(), 0u);

  // An address that is neither https nor loopback counts as none.
  auto o = options();
  auto cfg = std::make_shared<config::AppConfig>();
  // Plain http to a host that is not loopback: the submission waits as "offline" and becomes the
  // second item, queue()[1].
  cfg->web_url = "http://cloud.lumaro.app";
  cfg->service_token = "svc";
  o.config = [cfg] { return cfg; };
  EXPECT_EQ(Feedback(o).submit_blocking({{"content", "y"}})["status"], "queued");
  EXPECT_EQ(queue()[1].at("last_error"), "offline");
}

// Starts from exactly FEEDBACK_QUEUE_LIMIT items, old-0 to old-99. Queuing one more makes 101, so
// old-0 is dropped. The front becomes old-1, the new item goes last, and the drop is logged under
// "lumaro.feedback".
TEST_F(FeedbackTest, AFullQueueDropsItsOldestItem) {
  bj::array full;
  for (std::size_t i = 0; i < FEEDBACK_QUEUE_LIMIT; ++i)
    full.push_back(bj::object{{"id", "old-" + std::to_string(i)}, {"payload", bj::object{}}, {"retry_count", 0}});
  base::files::atomic_write_blocking(dir_ / FEEDBACK_QUEUE_FILE, base::json::dump(full));
  base::LogCapture logs("lumaro.feedback");
  // An empty token makes the submission queue without any request.
  EXPECT_EQ(Feedback(options("")).submit_blocking({{"content", "newest"}})["status"], "queued");
  const bj::array kept = queue();
  ASSERT_EQ(kept.size(), FEEDBACK_QUEUE_LIMIT);
  EXPECT_EQ(kept.front().at("id"), "old-1");
  EXPECT_EQ(kept.back().at("payload").at("content"), "newest");
  EXPECT_TRUE(logs.contains("Feedback queue full: dropped the 1 oldest of 101 items")) << logs.text();
}

// A regular file stands at the data directory's path, so the queue cannot be created. The 503
// would normally queue the item, but the failed save turns the answer into "error" with the
// save-failure message.
TEST_F(FeedbackTest, AnUnwritableQueueIsAnErrorNotQueued) {
  // A file where the data directory should be: nothing can be written.
  base::files::atomic_write_blocking(dir_ / "data", "x");
  platform_.set_feedback_mode({IntakeMode::unavailable});
  auto o = options();
  o.data_dir = dir_ / "data";
  auto answer = Feedback(o).submit_blocking({{"content", "x"}});
  EXPECT_EQ(answer["status"], "error");
  EXPECT_TRUE(answer["message"].as_string().starts_with("反馈保存失败: ")) << answer["message"];
}

// Damaged text reads as an empty queue, and a pass leaves the file exactly as it was. The first
// submission then moves that text to a single "pending_feedbacks.json.damaged-" file and starts a
// new queue holding just its own item.
TEST_F(FeedbackTest, ADamagedQueueIsKeptAside) {
  base::files::atomic_write_blocking(dir_ / FEEDBACK_QUEUE_FILE, "[{broken");
  platform_.set_feedback_mode({IntakeMode::unavailable});
  Feedback feedback(options());
  EXPECT_TRUE(feedback.pending_blocking().empty());
  feedback.retry_all_blocking();  // nothing to send, nothing written
  EXPECT_EQ(base::files::read_text_blocking(dir_ / FEEDBACK_QUEUE_FILE), "[{broken");
  EXPECT_EQ(feedback.submit_blocking({{"content", "x"}})["status"], "queued");
  EXPECT_EQ(queue().size(), 1u);
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with("pending_feedbacks.json.damaged-")) {
      ++aside;
      EXPECT_EQ(base::files::read_text_blocking(e.path()), "[{broken");
    }
  EXPECT_EQ(aside, 1);
}

// Another process queues 50 items while this one runs passes against a
// platform that answers 503: every item stays.
TEST_F(FeedbackTest, ItemsQueuedByAnotherProcessDuringPassesSurvive) {
  platform_.set_feedback_mode({IntakeMode::unavailable});
  Feedback feedback(options());
  ASSERT_EQ(feedback.submit_blocking({{"title", "mine"}, {"content", "x"}})["status"], "queued");
  std::atomic<bool> done{false};
  base::process::ProcessResult child;
  // The child submits 50 items through the same file and sidecar lock while this thread keeps
  // running passes against the 503 intake.
  std::thread submitter([&] {
    base::process::ProcessOptions p;
    p.argv = {FEEDBACK_SUBMITTER, dir_.path().string(), "50"};
    p.timeout_seconds = 60;
    child = base::process::run_blocking(p);
    done = true;
  });
  // At most nine passes in all, so that no item reaches its tenth failed resend.
  int passes = 0;
  // Eight passes here plus one after the join resend "mine" at most nine times, below its
  // max_retries of 10, so every item stays.
  while (!done && passes < 8) {
    feedback.retry_all_blocking();
    ++passes;
  }
  submitter.join();
  ASSERT_TRUE(child.ok()) << child.error << child.err;
  // After a final pass the file must hold 51 items with distinct ids: no pass wrote back a view
  // that lost the child's items.
  feedback.retry_all_blocking();
  auto items = queue();
  EXPECT_EQ(items.size(), 51u);
  std::set<std::string> ids;
  for (const auto& item : items) ids.insert(std::string(item.at("id").as_string()));
  EXPECT_EQ(ids.size(), 51u);
  // At least one pass began before the loop saw the child finish.
  EXPECT_GT(passes, 0);
}

// Two passes at once (as from two processes): each item goes out once.
TEST_F(FeedbackTest, TwoPassesAtOnceDeliverEachItemOnce) {
  // Four items, each with a retry left, for two passes that start together.
  bj::array items;
  for (int i = 0; i < 4; ++i)
    items.push_back(bj::object{{"id", "i" + std::to_string(i)},
                               {"payload", bj::object{{"n", i}}},
                               {"retry_count", 0},
                               {"max_retries", 10},
                               {"last_error", "offline"},
                               {"created_at", 1.0}});
  base::files::atomic_write_blocking(dir_ / FEEDBACK_QUEUE_FILE, base::json::dump(items));
  platform_.set_feedback_mode({IntakeMode::slow, 0, 0.2});
  // Two objects have separate in-process mutexes, so only the file locks keep their passes apart,
  // as between processes. Four POSTs and an empty queue show that no item was sent twice.
  Feedback first(options()), second(options());
  std::thread a([&] { first.retry_all_blocking(); });
  std::thread b([&] { second.retry_all_blocking(); });
  a.join();
  b.join();
  EXPECT_EQ(posts(), 4u);
  EXPECT_TRUE(queue().empty());
}

// Waiting for the first POST shows the loop's immediate pass has started. stop() must then return
// far sooner than the 300 s interval. The empty queue afterwards shows the pass finished its item
// before stop returned.
TEST_F(FeedbackTest, RetryLoopStopsAtOnceAfterItsFirstPass) {
  base::files::atomic_write_blocking(
      dir_ / FEEDBACK_QUEUE_FILE,
      R"([{"id": "a", "payload": {}, "retry_count": 0, "max_retries": 10, "last_error": "x", "created_at": 1.0}])");
  Feedback feedback(options());
  {
    FeedbackRetryLoop loop(feedback);
    ASSERT_TRUE(platform_.wait_for_requests("POST", FEEDBACK_API, 1));
    const auto begin = std::chrono::steady_clock::now();
    loop.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  }
  EXPECT_TRUE(queue().empty());
}

TEST(OsInfo, FormsPerSystem) {
  struct Case {
    OsFacts facts;
    const char* expected;
  } cases[] = {
      {{"Linux", "6.1.0-18-amd64", "", -1, -1, "linux"}, "Linux / 6.1.0-18-amd64"},
      {{"Darwin", "23.1.0", "14.1", -1, -1, "darwin"}, "macOS 14.1"},
      {{"Darwin", "23.1.0", "", -1, -1, "darwin"}, "darwin"},  // the lookup failed
      {{"Windows", "", "", 10, 0, "win32"}, "Windows 10.0"},
      {{"FreeBSD", "14.0", "", -1, -1, "freebsd14"}, "freebsd14"},
  };
  // Darwin with an empty mac_version, and any system other than Linux, Darwin or Windows, fall
  // back to platform_id.
  for (const auto& c : cases) EXPECT_EQ(os_info_from(c.facts), c.expected);
}

}  // namespace
}  // namespace lumaro::sync
