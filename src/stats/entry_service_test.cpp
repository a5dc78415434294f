/*
 * Exercises EntryService against a real statistics file in a temporary directory. Process builds
 * store, cache, tracker and service as a composition root does and wires cache reloads to the
 * tracker. Its hooks are a fixed provider list, a gateway notice that records what the cache and
 * tracker held at that moment, and a Recorder standing in for the reverse sync. Table-driven tests
 * run their cases in order, so state left by earlier cases is what later ones see. A global
 * environment shuts the worker pool down after all tests.
 */
#include "stats/entry_service.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/blocking.h"
#include "base/json.h"
#include "base/run_coro.h"
#include "fakes/entry_rows.h"
#include "stats/entry_auth_cache.h"
#include "stats/entry_store.h"
#include "stats/quota.h"
#include "stats/stats_store.h"
#include "stats/test_support.h"

namespace lumaro::stats {
namespace {

namespace bj = boost::json;
using testing_support::TempDir;
using testing_support::UtcClock;

// Records the calls the service makes through its seams, with what the
// process's cache and tracker held at that moment.
struct Recorder : SystemEntrySync {
  // Hook calls in order: "check", "notify" with suffixes when state was missing, and "sync:<id>".
  std::vector<std::string> calls;
  // When set, check_metadata_blocking returns it, and the service refuses the metadata with this
  // text.
  std::optional<std::string> refusal;
  std::optional<std::string> check_metadata_blocking(const bj::object&) override {
    calls.push_back("check");
    return refusal;
  }
  bj::object sync_blocking(const Entry& entry) override {
    calls.push_back("sync:" + entry.id);
    return {{"entry_id", entry.id}, {"sync_results", bj::array{"✅"}}};
  }
};

// One process over a statistics file: store, cache, tracker and service, as
// a composition root builds them.
struct Process {
  // Members initialise in declaration order, so stats exists before open() uses it and store
  // exists before cache and tracker; recorder, last_key and last_id are read only by hooks after
  // construction.
  explicit Process(const std::filesystem::path& path, UtcClock& clock)
      : stats(path, true, clock),
        store(open(stats, clock)),
        cache(std::make_shared<EntryAuthCache>(store, clock)),
        tracker(*store, *cache, {}, clock) {
    // Keeps tracker limits in step with every cache reload; load_all_blocking then fills the cache
    // once.
    cache->add_reload_listener([this](const std::vector<Entry>& entries) { tracker.sync_from_entries(entries); });
    cache->load_all_blocking();
    EntryServiceHooks hooks;
    // Only "acme" is configured; the service passes the lower-cased name, so "ACME" arrives here
    // as "acme".
    hooks.provider_models = [](const std::string& p) -> std::optional<std::vector<std::string>> {
      if (p == "acme") return std::vector<std::string>{"big-model", "small"};
      return std::nullopt;
    };
    hooks.notify_gateway = [this]() -> boost::asio::awaitable<void> {
      std::string seen = "notify";
      // A failed lookup means the gateway heard of a write the cache did not yet hold, and missing
      // limits mean the quota sync had not run. A bare "notify" shows both came first.
      if (!cache->lookup_blocking(last_key)) seen += "(cache stale)";
      if (!last_id.empty() && !tracker.limits(last_id)) seen += "(no limits)";
      recorder.calls.push_back(seen);
      co_return;
    };
    hooks.sync = &recorder;
    service = std::make_unique<EntryService>(*store, *cache, tracker, std::move(hooks));
  }
  // Static so it can run in the initializer list: sets up the stats schema, then builds the entry
  // store on that database and creates its table.
  static std::shared_ptr<EntryStore> open(StatsStore& stats, UtcClock& clock) {
    stats.init_blocking();
    auto s = std::make_shared<EntryStore>(stats.db(), clock);
    s->init_table_blocking();
    return s;
  }
  bj::object update(const std::string& id, bj::object fields, Caller caller = {}) {
    return base::run_coro(service->update_entry(id, std::move(fields), caller));
  }
  // Reads straight from the store, bypassing the service, and dereferences unchecked, so the id
  // must exist.
  Entry get(const std::string& id) { return *store->get_blocking(id); }

  StatsStore stats;
  std::shared_ptr<EntryStore> store;
  std::shared_ptr<EntryAuthCache> cache;
  EntryQuotaTracker tracker;
  Recorder recorder;
  std::string last_key, last_id;
  std::unique_ptr<EntryService> service;
};

class EntryServiceTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Fixed clock, so quota periods and pause times are the same on every run.
  UtcClock clock_{testing_support::utc(2026, 3, 5, 12)};
  std::filesystem::path db_ = dir_.path() / "stats.db";
  // Declared after dir_, clock_ and db_, so those exist when the process opens the file.
  Process p_{db_, clock_};

  // Inserts through the store directly, so no validation, quota sync or hook runs.
  Entry seed(const std::string& id, std::function<void(Entry&)> tweak = {}) {
    Entry e = fakes::entry_row(id);
    if (tweak) tweak(e);
    return p_.store->create_blocking(e);
  }
  // The status and message a call refuses with (0 when it succeeds).
  template <class Op>
  std::pair<int, std::string> refusal(Op op) {
    // Exceptions other than ServiceError escape and fail the test.
    try {
      op();
    } catch (const ServiceError& e) {
      return {e.status_code, e.what()};
    }
    return {0, ""};
  }
};

// Cases share the same rows in order. The owner's rename makes later messages quote 'Renamed', and
// the owner regenerates the key before deleting.
TEST_F(EntryServiceTest, ExclusiveEntryRulesByCallerAndOperation) {
  seed("owned", [](Entry& e) {
    e.exclusive = 1;
    e.owner_agent = "bot";
    e.name = "Owned";
  });
  seed("orphan", [](Entry& e) {
    e.exclusive = 1;
    e.name = "Orphan";
  });
  seed("sys", [](Entry& e) {
    e.exclusive = 1;
    e.type = "system";
    e.name = "Sys";
  });
  const Caller dashboard{};
  const Caller owner{"cli", "bot"};
  const Caller other{"cli", "other"};
  // An empty agent id never counts as owner, so the ownerless "orphan" is refused even to this
  // caller.
  const Caller anonymous{"cli", ""};
  struct Case {
    std::string op, id;
    Caller caller;
    bj::object fields;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"update", "owned", dashboard, {{"status", "paused"}, {"quota_token_limit", 5}}, 0, ""},
      {"update",
       "owned",
       dashboard,
       {{"status", "paused"}, {"name", "x"}, {"description", "d"}},
       403,
       "专属令牌不可修改字段: description, name"},
      {"update", "owned", owner, {{"name", "Renamed"}}, 0, ""},
      {"update", "orphan", anonymous, {{"name", "x"}}, 403, "专属令牌不可修改字段: name"},
      {"delete", "owned", dashboard, {}, 403, "专属令牌 'Renamed' 仅能由agent 'bot'通过 CLI 删除"},
      {"regen", "owned", other, {}, 403, "专属令牌 'Renamed' 仅能由agent 'bot'通过 CLI 重新生成 Key"},
      {"delete", "orphan", anonymous, {}, 403, "专属令牌 'Orphan' 仅能由创建者通过 CLI 删除"},
      {"delete", "sys", owner, {}, 403, "系统令牌 'Sys' 不可删除"},
      {"regen", "owned", owner, {}, 0, ""},
      {"delete", "owned", owner, {}, 0, ""},
      {"delete", "missing", dashboard, {}, 404, "Entry not found"},
      {"update", "missing", dashboard, {{"name", "x"}}, 404, "Entry not found"},
  };
  for (const auto& c : cases) {
    auto [status, message] = refusal([&] {
      if (c.op == "update") p_.update(c.id, c.fields, c.caller);
      if (c.op == "delete") base::run_coro(p_.service->delete_entry(c.id, c.caller));
      if (c.op == "regen") base::run_coro(p_.service->regenerate_key(c.id, c.caller));
    });
    EXPECT_EQ(status, c.status) << c.op << " " << c.id << " " << message;
    EXPECT_EQ(message, c.message) << c.op << " " << c.id;
  }
  // The refused update changed nothing.
  EXPECT_EQ(p_.get("orphan").name, "Orphan");
}

// Cases change one entry in sequence. The accepted "ACME"/"Big-Model" pair becomes the stored pin
// that the "ghost" case is checked against, and the final switch to "auto" blanks provider and
// model.
TEST_F(EntryServiceTest, SpecificModelTargetsAreChecked) {
  seed("e", [](Entry& e) {
    e.routing_policy = "specific_model";
    e.routing_provider = "acme";
    e.routing_model = "small";
  });
  struct Case {
    bj::object fields;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"routing_policy", "specific_model"}, {"routing_model", "small"}},
       "指定模型路由需要同时提供 provider 和 model"},
      {{{"routing_policy", "specific_model"}, {"routing_provider", "Nope"}, {"routing_model", "x"}},
       "指定的 Provider 'Nope' 尚未配置"},
      {{{"routing_policy", "specific_model"}, {"routing_provider", "ACME"}, {"routing_model", "Huge"}},
       "指定的模型 'Huge' 未在 Provider 'ACME' 中配置或未验证"},
      {{{"routing_policy", "specific_model"}, {"routing_provider", "ACME"}, {"routing_model", "Big-Model"}}, ""},
      // The policy stays pinned: the pair it ends with is checked.
      {{{"routing_model", "ghost"}}, "指定的模型 'ghost' 未在 Provider 'ACME' 中配置或未验证"},
      {{{"protocol", "grpc"}}, "不支持的协议 'grpc'，应为 anthropic、openai 或 responses"},
      {{{"routing_policy", "auto"}}, ""},
  };
  for (const auto& c : cases) {
    auto [status, message] = refusal([&] { p_.update("e", c.fields); });
    EXPECT_EQ(message, c.message) << base::json::dump(c.fields);
    // Every refusal here is a validation error with the default 400 status.
    EXPECT_EQ(status, c.message.empty() ? 0 : 400);
  }
  Entry e = p_.get("e");
  EXPECT_EQ(e.routing_policy, "auto");
  EXPECT_EQ(e.routing_provider, "");
  EXPECT_EQ(e.routing_model, "");

  Entry fresh = fakes::entry_row("new");
  fresh.routing_policy = "specific_model";
  fresh.routing_provider = "acme";
  fresh.routing_model = "nothing";
  // The unknown model is refused before the insert, so no row appears.
  EXPECT_EQ(refusal([&] { base::run_coro(p_.service->create_entry(fresh)); }).first, 400);
  EXPECT_FALSE(p_.store->get_blocking("new"));
}

// Quota limits are in place and the cache holds the write before the gateway
// hears of it; the reverse sync runs last, for system entries with metadata.
// A create whose id another writer took after the caller's own check (two
// dashboard requests, or the command-line tool) is refused like a taken id.
TEST_F(EntryServiceTest, AnIdTakenMeanwhileIsAConflictNotADatabaseError) {
  // Seeded directly, so the service's insert hits the primary-key clash, which must come back as
  // 409 with the row count still one.
  seed("twin");
  Entry again = fakes::entry_row("twin");
  EXPECT_EQ(refusal([&] { base::run_coro(p_.service->create_entry(again)); }),
            std::make_pair(409, std::string("Entry 'twin' already exists")));
  EXPECT_EQ(p_.store->list_all_blocking().size(), 1u);
}

TEST_F(EntryServiceTest, SideEffectsRunInOrder) {
  // A system entry with metadata and a token limit triggers every side effect: metadata check,
  // quota sync, notice and reverse sync.
  Entry e = fakes::entry_row("sys1");
  e.type = "system";
  e.quota_type = "tokens";
  e.quota_token_limit = 100;
  e.metadata = {{"config_file", "/x"}};
  // The notify hook checks this key and id, so a bare "notify" shows the cache and tracker were
  // ready before it.
  p_.last_key = e.api_key;
  p_.last_id = e.id;
  bj::object created = base::run_coro(p_.service->create_entry(e));
  EXPECT_EQ(p_.recorder.calls, (std::vector<std::string>{"check", "notify", "sync:sys1"}));
  EXPECT_EQ(created.at("sync_result").at("entry_id"), "sys1");
  EXPECT_EQ(created.at("api_key").as_string(), e.api_key);

  p_.recorder.calls.clear();
  bj::object regen = base::run_coro(p_.service->regenerate_key("sys1", {}));
  EXPECT_NE(regen.at("api_key").as_string(), e.api_key);
  EXPECT_TRUE(regen.contains("sync_result"));
  // The key changed, so the hook must now look up the new one.
  p_.last_key = std::string(regen.at("api_key").as_string());
  p_.recorder.calls.clear();
  // No metadata in the fields, so no "check" call; the update still notifies and syncs.
  p_.update("sys1", {{"description", "d"}});
  EXPECT_EQ(p_.recorder.calls, (std::vector<std::string>{"notify", "sync:sys1"}));

  // A custom entry, or a delete, never syncs; a refused metadata writes nothing.
  p_.recorder.calls.clear();
  // The Recorder returns this text, and the service must pass it back verbatim as the 400 message.
  p_.recorder.refusal = "metadata.config_file 不可用: 不是绝对路径";
  auto [status, message] = refusal([&] { p_.update("sys1", {{"metadata", {{"config_file", "rel"}}}}); });
  EXPECT_EQ(status, 400);
  EXPECT_EQ(message, "metadata.config_file 不可用: 不是绝对路径");
  EXPECT_EQ(p_.get("sys1").metadata.at("config_file"), "/x");
}

// The service judges a quota pause by the period's use in request_log, so a
// process that counted no traffic resumes only when a limit really rose.
TEST_F(EntryServiceTest, AutoResumeInAFreshProcessJudgesByTheRecordedUse) {
  // The pause is one minute old and the request two minutes old, both inside the same daily period
  // on the fixed clock.
  const double now = clock_.now();
  seed("q", [&](Entry& e) {
    e.quota_type = "tokens";
    e.quota_token_limit = 1000;
    e.status = "paused";
    e.quota_paused_at = now - 60;
  });
  RequestRecord r = testing_support::rec(now - 120);
  r.entry_id = "q";
  r.input_tokens = 1200;
  // 1200 + 34 = 1234 tokens, over the 1000 limit.
  r.output_tokens = 34;
  p_.stats.insert_records_blocking({r});

  Process fresh(db_, clock_);  // a new dashboard or CLI process: nothing counted
  // An unrelated change leaves the limit at 1000, so the recheck against the recorded 1234 tokens
  // keeps the entry paused.
  bj::object kept = fresh.update("q", {{"description", "still over"}});
  EXPECT_EQ(kept.at("status"), "paused");
  EXPECT_GT(kept.at("quota_paused_at").as_double(), 0);

  bj::object status = base::run_coro(fresh.service->get_entry_quota_status("q"));
  EXPECT_EQ(status.at("quota_paused"), true);
  EXPECT_EQ(status.at("in_quota_period"), true);
  // Built from the usage rebuilt out of request_log and formatted with group_thousands.
  EXPECT_EQ(status.at("reason"), "日 Token 限额已用尽 1,234/1,000");

  // A limit above the recorded use makes the entry resumable, and the first process sees the
  // change through the shared file.
  bj::object raised = fresh.update("q", {{"quota_token_limit", 5000}});
  EXPECT_EQ(raised.at("status"), "active");
  EXPECT_EQ(raised.at("quota_paused_at").as_double(), 0.0);
  EXPECT_EQ(p_.get("q").status, "active");
}

TEST_F(EntryServiceTest, QuotaReasonsAndManualResume) {
  const double now = clock_.now();
  struct Case {
    std::string type, period;
    std::int64_t tokens, calls;
    std::int64_t used_tokens;
    std::string reason;
  };
  // r1 is "both" without a positive token limit, so it gets no reason; r3's unknown "hourly"
  // period gets no period word.
  const std::vector<Case> cases = {
      {"tokens", "daily", 1'000'000, -1, 1'234'567, "日 Token 限额已用尽 1,234,567/1,000,000"},
      {"both", "weekly", -1, 100, 5, ""},
      {"calls", "monthly", -1, 1, 5, "月调用次数限额已用尽 1/1"},
      {"calls", "hourly", -1, 1, 5, "调用次数限额已用尽 1/1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "r" + std::to_string(n++);
    seed(id, [&](Entry& e) {
      e.quota_type = c.type;
      e.quota_period = c.period;
      e.quota_token_limit = c.tokens;
      e.quota_call_limit = c.calls;
      e.status = "paused";
      e.quota_paused_at = now - 10;
    });
    RequestRecord r = testing_support::rec(now - 5);
    r.entry_id = id;
    r.input_tokens = c.used_tokens;
    // The record must exist before the status call, which rebuilds usage from request_log.
    p_.stats.insert_records_blocking({r});
    bj::object status = base::run_coro(p_.service->get_entry_quota_status(id));
    EXPECT_EQ(status.at("reason").as_string(), c.reason) << id;
    EXPECT_EQ(status.at("quota_period").as_string(), c.period);
  }
  // Not paused: no reason, out of period; a manual resume of an active entry still answers.
  seed("plain");
  // A seeded row is not paused by default, so no period judgement is made.
  bj::object plain = base::run_coro(p_.service->get_entry_quota_status("plain"));
  EXPECT_EQ(plain.at("quota_paused"), false);
  EXPECT_EQ(plain.at("in_quota_period"), false);
  EXPECT_EQ(base::run_coro(p_.service->resume_entry("plain")), (bj::object{{"status", "ok"}, {"reset", true}}));
  // Clears the pause written at seeding, which the two checks below confirm.
  base::run_coro(p_.service->resume_entry("r0"));
  EXPECT_EQ(p_.get("r0").status, "active");
  EXPECT_EQ(p_.get("r0").quota_paused_at, 0.0);
}

// Joins the worker pool after the last test, before the leak check.
class PoolTeardown : public ::testing::Environment {
 public:
  // Joins the pool threads once all tests have finished.
  void TearDown() override { base::shutdown_worker_pool_blocking(); }
};
::testing::Environment* const POOL_TEARDOWN = ::testing::AddGlobalTestEnvironment(new PoolTeardown);

// Covers zero, the largest value without a separator, and the first and second comma boundaries.
TEST(GroupThousands, Groups) {
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(1000), "1,000");
  EXPECT_EQ(group_thousands(1234567), "1,234,567");
}

}  // namespace
}  // namespace lumaro::stats
