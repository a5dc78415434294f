/*
 * Tests drive the SyncManager pulls and start-up sequence against an in-process fake of the web
 * platform. The entry and category stores sit on a stats database in a temporary directory. Each
 * PullTest pull builds a fresh client and manager inside a coroutine that runs to completion, so
 * assertions see the stores only after the whole pull has returned. The fake records every
 * request, which lets tests count what reached it and in what order. Two further groups check the
 * plain-http refusal for both the service-token helper and the account client, and how the
 * service-token helper sends requests and reads answers.
 */
#include "sync/sync_manager.h"

#include "base/json.h"
#include "base/log_capture.h"
#include "base/run_coro.h"
#include "base/temp_dir.h"
#include "fakes/entry_rows.h"
#include "fakes/fake_web_platform.h"
#include "fakes/pool_teardown.h"
#include "http/secure_url.h"
#include "stats/stats_store.h"
#include "sync/platform_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace lumaro::sync {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using fakes::FakeWebPlatform;

// The session the fake platform answers for. SetUp signs the account in with it, and set_api_keys
// / set_categories register data under it.
constexpr const char* TOKEN = "sess-1";

// Dereferences the parse result without checking it, so the text must be valid JSON whose top
// level is an array.
bj::array parse_array(const char* text) { return base::json::parse(text)->as_array(); }

class PullTest : public ::testing::Test {
 protected:
  // Both tables must exist before any write. The account starts signed in, so a test that needs
  // the signed-out path clears the token itself.
  void SetUp() override {
    entries_.init_table_blocking();
    categories_.init_table_blocking();
    account_.set_session_token(TOKEN);
  }

  // Runs one manager step to completion and returns its count. The client needs the coroutine's
  // executor, so the client and manager are built inside the coroutine and live only for this one
  // pull.
  template <class F>
  int pull(F&& step) {
    return base::run_coro([&]() -> asio::awaitable<int> {
      auth::PermissionClient client(co_await asio::this_coro::executor, platform_.url());
      SyncManager manager(client, account_);
      co_return co_await step(manager);
    }());
  }
  int pull_keys() {
    return pull([this](SyncManager& m) { return m.sync_api_keys(entries_); });
  }
  int pull_categories() {
    return pull([this](SyncManager& m) { return m.sync_categories(categories_); });
  }

  base::TempDir dir_;
  stats::StatsStore stats_{dir_ / "stats.db"};
  // Members initialise in declaration order. This comma expression runs init_blocking after stats_
  // exists and before entries_ and categories_ take stats_.db(), so both stores always see an
  // opened database.
  const bool opened_ = (stats_.init_blocking(), true);
  stats::EntryStore entries_{stats_.db()};
  stats::CategoryStore categories_{stats_.db()};
  auth::PermissionStore account_;
  FakeWebPlatform platform_;

  // What a pull must have left of one key.
  struct Pulled {
    const char* id;
    const char* name;
    const char* protocol;
    const char* policy;
    const char* status;
  };
  // Returns the entry as read, empty when absent, so the caller can assert presence. Field
  // mismatches are non-fatal expectations tagged with the id, so every field is checked.
  std::optional<stats::Entry> expect_pulled(const Pulled& e) {
    auto entry = entries_.get_blocking(e.id);
    if (!entry) return entry;
    EXPECT_EQ(entry->name, e.name) << e.id;
    EXPECT_EQ(entry->protocol, e.protocol) << e.id;
    EXPECT_EQ(entry->routing_policy, e.policy) << e.id;
    EXPECT_EQ(entry->status, e.status) << e.id;
    return entry;
  }
};

TEST_F(PullTest, KeysCreateEntriesFromTheIdTheyCarry) {
  // There are four objects: a full one, one with only "id", one whose empty "entry_id" is used as
  // is rather than falling back to "id" (so it is skipped), and one with no id. Only the first two
  // count, giving 2.
  platform_.set_api_keys(TOKEN, parse_array(R"([
    {"entry_id": "web-a", "name": "A", "protocol": "anthropic", "routing_policy": "flash_only", "status": "paused",
     "api_key_prefix": "lu-web-a-1234", "created_at": 5},
    {"id": "web-b"},
    {"entry_id": "", "id": "web-c", "name": "skipped"},
    {"name": "no id at all"}
  ])"));
  EXPECT_EQ(pull_keys(), 2);

  // An object with only an id gets these defaults: name = id, protocol openai, policy auto, status
  // active, and a 16-character fallback prefix.
  const std::pair<Pulled, const char*> expected[] = {
      {{"web-a", "A", "anthropic", "flash_only", "paused"}, "lu-web-a-1234"},
      {{"web-b", "web-b", "openai", "auto", "active"}, "lu-web-b-server-"},  // the fallback, 16 characters
  };
  for (const auto& [e, prefix] : expected) {
    auto entry = expect_pulled(e);
    ASSERT_TRUE(entry) << e.id;
    EXPECT_EQ(entry->type, "custom");
    EXPECT_EQ(entry->api_key_prefix, prefix);
    EXPECT_EQ(entry->api_key, "");
    EXPECT_EQ(base::json::dump(entry->metadata), std::string(R"({"source":"server","entry_id":")") + e.id + "\"}");
    // The platform's created_at of 5 is ignored; any value above 1e9 shows the store wrote a
    // current epoch time instead.
    EXPECT_GT(entry->created_at, 1e9);  // stamped by the store, not the platform's value
    // No key a client can present matches the entry.
    for (const std::string& presented : {std::string(""), entry->api_key_prefix, std::string(e.id)})
      EXPECT_FALSE(entries_.get_by_api_key_hash_blocking(stats::hash_api_key(presented))) << presented;
  }
  EXPECT_FALSE(entries_.get_blocking("web-c"));
  // The two pulled entries have different hashes. As the loop above shows, neither an empty key,
  // the prefix nor the id hashes to a pulled entry.
  EXPECT_NE(entries_.get_blocking("web-a")->api_key_hash, entries_.get_blocking("web-b")->api_key_hash);
}

TEST_F(PullTest, AnExistingEntryTakesOnlyThePlatformFields) {
  stats::Entry local = fakes::entry_row("mine", "lu-mine-abcdef123456", "openai");
  local.name = "old";
  local.api_key_prefix = "lu-mine-ab";
  local.compress_enabled = 1;
  local.quota_token_limit = 500;
  entries_.create_blocking(local);
  // A copy of local under another id and hash that the pull never lists. Its survival shows that
  // unlisted rows are never deleted.
  stats::Entry other = local;
  other.id = "not-listed";
  other.api_key_hash = stats::hash_api_key("x");
  entries_.create_blocking(other);

  // The platform also sends its own prefix. Yet only name, protocol, policy and status change; the
  // prefix, key, hash and local-only settings such as compression and quota keep their local
  // values.
  platform_.set_api_keys(TOKEN, parse_array(R"([{"entry_id": "mine", "name": "new", "protocol": "responses",
    "routing_policy": "pro_only", "status": "disabled", "api_key_prefix": "lu-other"}])"));
  EXPECT_EQ(pull_keys(), 1);
  auto entry = entries_.get_blocking("mine");
  EXPECT_EQ(entry->name, "new");
  EXPECT_EQ(entry->protocol, "responses");
  EXPECT_EQ(entry->routing_policy, "pro_only");
  EXPECT_EQ(entry->status, "disabled");
  EXPECT_EQ(entry->api_key, local.api_key);
  EXPECT_EQ(entry->api_key_hash, local.api_key_hash);
  EXPECT_EQ(entry->api_key_prefix, "lu-mine-ab");
  EXPECT_EQ(entry->compress_enabled, 1);
  EXPECT_EQ(entry->quota_token_limit, 500);
  EXPECT_TRUE(entries_.get_blocking("not-listed"));  // never deleted
}

TEST_F(PullTest, WordsOutsideTheKnownOnesAreRefusedFieldByField) {
  stats::Entry local;
  local.id = "mine";
  local.name = "old";
  local.protocol = "anthropic";
  local.routing_policy = "pro_only";
  local.status = "paused";
  local.api_key_hash = stats::hash_api_key("k");
  entries_.create_blocking(local);
  base::LogCapture logs("lumaro.sync");

  // Protocol, routing_policy and status are each checked on their own. A refused word leaves an
  // existing entry's value, or a new entry's default, while accepted fields in the same object
  // still apply (mid_only, disabled). An empty string is refused too. A refusal never skips the
  // object, so the count is 3.
  platform_.set_api_keys(TOKEN, parse_array(R"([
    {"entry_id": "mine", "name": "new", "protocol": "grpc\"; DROP", "routing_policy": "../../x", "status": "root"},
    {"entry_id": "fresh", "protocol": "root", "routing_policy": "mid_only", "status": "grpc"},
    {"entry_id": "half", "protocol": "responses", "routing_policy": "", "status": "disabled"}
  ])"));
  EXPECT_EQ(pull_keys(), 3);
  const Pulled expected[] = {
      {"mine", "new", "anthropic", "pro_only", "paused"},  // the local values stay
      {"fresh", "fresh", "openai", "mid_only", "active"},  // the defaults
      {"half", "half", "responses", "auto", "disabled"},
  };
  for (const auto& e : expected) EXPECT_TRUE(expect_pulled(e)) << e.id;
  // Each refusal logs one line with the key id, the field and the refused value quoted verbatim.
  for (const char* line :
       {"Pulled key mine: refused protocol 'grpc\"; DROP'", "Pulled key mine: refused routing_policy '../../x'",
        "Pulled key mine: refused status 'root'", "Pulled key fresh: refused protocol 'root'",
        "Pulled key half: refused routing_policy ''"})
    EXPECT_TRUE(logs.contains(line)) << line;
}

TEST_F(PullTest, CategoriesCreateWithDefaultsAndKeepWhatIsNotSent) {
  stats::Category local;
  local.id = "writing";
  local.display_name = "写作";
  local.enabled = true;
  local.priority = 7;
  local.model_main = "m1";
  categories_.create_blocking(local);

  // "coding" is new, so it gets enabled false, priority 50 and is_builtin false, and its single
  // model_backup becomes a one-element model_backups array. "writing" takes the sent display_name
  // and priority but keeps enabled and model_main. The empty id is skipped, giving 2.
  platform_.set_categories(TOKEN, parse_array(R"([
    {"id": "coding", "display_name": "编程", "model_main": "gpt", "model_backup": "b1"},
    {"id": "writing", "display_name": "文案", "priority": 9},
    {"id": "", "display_name": "skipped"}
  ])"));
  EXPECT_EQ(pull_categories(), 2);

  auto coding = categories_.get_blocking("coding");
  ASSERT_TRUE(coding);
  EXPECT_FALSE(coding->enabled);
  EXPECT_EQ(coding->priority, 50);
  EXPECT_FALSE(coding->is_builtin);
  EXPECT_EQ(coding->model_main, "gpt");
  EXPECT_EQ(base::json::dump(coding->model_backups), R"(["b1"])");
  auto writing = categories_.get_blocking("writing");
  EXPECT_EQ(writing->display_name, "文案");
  EXPECT_EQ(writing->priority, 9);
  EXPECT_TRUE(writing->enabled);  // not sent: kept
  EXPECT_EQ(writing->model_main, "m1");
}

TEST_F(PullTest, SignedOutOrRefusedPullsNothing) {
  // The data is registered for another token, so this session is refused. Each pull still sends
  // one request, hence two requests below.
  platform_.set_api_keys("someone-else", parse_array(R"([{"entry_id": "web-a"}])"));
  platform_.set_categories("someone-else", parse_array(R"([{"id": "c1"}])"));
  base::LogCapture logs("lumaro.sync");

  EXPECT_EQ(pull_keys(), 0);  // 401 for this session
  EXPECT_EQ(pull_categories(), 0);
  EXPECT_TRUE(logs.contains("API key sync failed"));
  EXPECT_TRUE(logs.contains("Category sync failed"));
  EXPECT_EQ(platform_.requests().size(), 2u);

  // With no token, both pulls stop before any request, so the count stays at 2 and only the "no
  // session token" warnings are added.
  account_.set_session_token("");
  EXPECT_EQ(pull_keys(), 0);
  EXPECT_EQ(pull_categories(), 0);
  EXPECT_TRUE(logs.contains("Cannot sync API keys: no session token"));
  EXPECT_TRUE(logs.contains("Cannot sync categories: no session token"));
  EXPECT_EQ(platform_.requests().size(), 2u);  // no request signed out
  EXPECT_FALSE(entries_.get_blocking("web-a"));
  EXPECT_FALSE(categories_.get_blocking("c1"));
}

TEST_F(PullTest, StartupRunsTheCheckThenBothPulls) {
  // The connectivity answer nests the name under "platform", and the log line below reads it from
  // there.
  platform_.on("GET", "/api/platform",
               fakes::PlatformReply::with_json(200, bj::object{{"platform", bj::object{{"name", "kato"}}}}));
  platform_.set_api_keys(TOKEN, parse_array(R"([{"entry_id": "k1"}])"));
  platform_.set_categories(TOKEN, parse_array(R"([{"id": "c1"}, {"id": "c2"}])"));
  base::LogCapture logs("lumaro.sync");
  auto result = base::run_coro([&]() -> asio::awaitable<SyncManager::StartupResult> {
    auth::PermissionClient client(co_await asio::this_coro::executor, platform_.url());
    co_return co_await SyncManager(client, account_).full_startup_sync(entries_, categories_);
  }());
  EXPECT_TRUE(result.platform);
  EXPECT_EQ(result.api_keys, 1);
  EXPECT_EQ(result.categories, 2);
  EXPECT_TRUE(logs.contains("Platform info: kato"));
  auto requests = platform_.requests();
  // The order of the three requests shows full_startup_sync awaits each step in turn: the check,
  // then keys, then categories.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/platform");
  EXPECT_EQ(requests[1].path, "/api/api-keys");
  EXPECT_EQ(requests[2].path, "/api/categories");
}

// Credentials never travel over plain http to another machine: the request
// is refused before any connection, for the service-token helper and the
// account client alike.
TEST(HttpsRule, RefusedRequestsAreNeverSent) {
  FakeWebPlatform platform;
  const std::string port = std::to_string(platform.port());
  struct Case {
    std::string base;
    bool refused;
  } cases[] = {
      {"http://127.0.0.1:" + port, false}, {"http://localhost:" + port, false},
      {"http://[::1]:" + port, false},  // allowed; the fake listens on IPv4 only
      {"http://192.0.2.1:" + port, true},  {"http://cloud.lumaro.app", true},
  };
  // After the loop only four requests reached the fake: the two IPv4-reachable loopback bases,
  // once per client.
  for (const auto& c : cases) {
    asio::io_context io;
    // The last argument is the timeout. The helper signals a refusal as no answer with error text
    // equal to the message.
    PlatformAnswer answer = post_json_blocking(io, c.base, "svc", "/api/feedback", bj::object{{"x", 1}}, 2);
    EXPECT_EQ(!answer.answered() && answer.error == http::NOT_HTTPS_MESSAGE, c.refused)
        << c.base << " " << answer.error;

    std::string account_error;
    // The account client reports failures by throwing. The [::1] case also throws, with a
    // connection error, so the message is searched for in what() rather than testing for any error
    // at all.
    try {
      base::run_coro([&]() -> asio::awaitable<void> {
        auth::PermissionClient::Options options;
        options.timeout = 2;
        auth::PermissionClient client(co_await asio::this_coro::executor, c.base, options);
        co_await client.get_platform_info();
      }());
    } catch (const std::exception& e) {
      account_error = e.what();
    }
    EXPECT_EQ(account_error.find(http::NOT_HTTPS_MESSAGE) != std::string::npos, c.refused) << c.base;
  }
  // Only the loopback forms reached the platform (the IPv6 one cannot).
  EXPECT_EQ(platform.requests().size(), 4u);
}

TEST(PlatformClient, SendsTheServiceTokenAndReadsAnswers) {
  FakeWebPlatform platform;
  platform.set_feedback_mode({fakes::IntakeMode::not_json});
  asio::io_context io;
  // The trailing "//" on the base still yields a request recorded under /api/feedback. A non-JSON
  // reply counts as answered with status 200 but leaves json empty.
  auto answer = post_json_blocking(io, platform.url() + "//", "svc-token", "/api/feedback", bj::object{{"a", 1}}, 5);
  EXPECT_TRUE(answer.answered());
  EXPECT_EQ(answer.status, 200);
  EXPECT_FALSE(answer.json);
  auto sent = platform.requests_to("POST", "/api/feedback");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(http::find_header(sent[0].headers, "X-Service-Token"), "svc-token");
  EXPECT_EQ(http::find_header(sent[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"a":1})");

  // The slow intake against a 0.5-second timeout must produce the timeout failure rather than a
  // generic one.
  platform.set_feedback_mode({fakes::IntakeMode::slow, 0, 3});
  answer = post_json_blocking(io, platform.url(), "svc-token", "/api/feedback", bj::object{}, 0.5);
  EXPECT_EQ(answer.failure, PlatformFailure::timeout);
}

}  // namespace
}  // namespace lumaro::sync
