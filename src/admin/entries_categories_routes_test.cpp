// The token and category routes of the admin API over a private data
// directory: real stores and entry service, the gateway down or faked, a
// fake upstream for the classification texts.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "admin/admin_router.h"
#include "admin/admin_testing.h"
#include "base/files.h"
#include "base/utf8.h"
#include "config/config.h"
#include "fakes/entry_rows.h"
#include "fakes/fake_upstream.h"
#include "fakes/pool_teardown.h"
#include "stats/category_store.h"
#include "stats/entry_auth_cache.h"
#include "stats/entry_service.h"
#include "stats/entry_store.h"
#include "stats/quota.h"
#include "stats/stats_store.h"

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using testing_support::call;
using testing_support::json_of;
using testing_support::post_json;
using testing_support::str;

// Shared fixture: a fresh data directory, a real stats database with entry and category tables on
// a fake clock, and the admin router served by a TestServer.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets the directory before taking its path, so every test starts with no database or config
    // left from another test.
    testing_support::reset_data_dir();
    dir_ = testing_support::shared_data_dir();
    write_config(R"(
models: {classifier: '', flash: f-model, medium: '', pro: p-model}
providers:
  pp: {openai_url: 'http://127.0.0.1:1/v1', api_key: '', models: [p-model]}
  ff: {openai_url: 'http://127.0.0.1:1/v1', api_key: '', models: [f-model, big-model]}
)",
                 "providers:\n  pp: {api_key: key-pp}\n  ff: {api_key: key-ff}\n");
    // Construction order matters: the tables are created before the caches load from them.
    stats_ = std::make_unique<stats::StatsStore>(dir_ / "stats.db", true, clock_);
    stats_->init_blocking();
    store_ = std::make_shared<stats::EntryStore>(stats_->db(), clock_);
    store_->init_table_blocking();
    cache_ = std::make_shared<stats::EntryAuthCache>(store_, clock_);
    quota_ = std::make_unique<stats::EntryQuotaTracker>(*store_, *cache_, stats::ReloadNotifier{}, clock_);
    // The listener is registered before load_all_blocking, so the quota tracker is synced from the
    // very first load and again on every later reload.
    cache_->add_reload_listener([q = quota_.get()](const std::vector<stats::Entry>& e) { q->sync_from_entries(e); });
    cache_->load_all_blocking();
    stats::EntryServiceHooks hooks;
    // Reads the current configuration on each call, so a later write_config changes which models a
    // provider is said to have. An unknown provider gives nullopt.
    hooks.provider_models = [](const std::string& p) -> std::optional<std::vector<std::string>> {
      auto cfg = config::get_config();
      if (auto* provider = cfg->providers.find(p)) return provider->models;
      return std::nullopt;
    };
    service_ = std::make_unique<stats::EntryService>(*store_, *cache_, *quota_, std::move(hooks));
    categories_ = std::make_shared<stats::CategoryStore>(stats_->db(), clock_);
    categories_->init_table_blocking();
    category_cache_ = std::make_shared<stats::CategoryCache>(categories_, clock_);
    category_cache_->load_blocking();
    ctx_.data_dir = dir_;
    ctx_.clock = &clock_;
    ctx_.entries = service_.get();
    ctx_.categories = categories_.get();
    ctx_.category_cache = category_cache_.get();
    server_ = std::make_unique<fakes::TestServer>(build_admin_router(ctx_, true));
  }
  // The server serving the routes is dropped before the database they read is closed.
  void TearDown() override {
    server_.reset();
    stats_->close_blocking();
  }

  // The configuration with the gateway's port on `gateway_port` (closed by default).
  void write_config(const std::string& main, const std::string& user, int gateway_port = 0) {
    // With no port given, free_port supplies one nobody listens on, so every call to the gateway
    // fails.
    const int port = gateway_port ? gateway_port : fakes::free_port();
    // The default file gets mode 0644 and the user file, which holds the keys, 0600. The reload
    // runs only after both files are written.
    base::files::atomic_write_blocking(dir_ / "default.yaml", "server: {port: " + std::to_string(port) + "}\n" + main,
                                       0644);
    base::files::atomic_write_blocking(dir_ / "user_config.yaml", user, 0600);
    config::reload_config_blocking();
  }
  http::ClientResponse get(const std::string& target) { return call(server_->port(), "GET", target); }
  http::ClientResponse post(const std::string& target, const bj::value& body) {
    return post_json(server_->port(), target, body);
  }
  http::ClientResponse send(const std::string& method, const std::string& target, const std::string& body = "") {
    return call(server_->port(), method, target, {{"Content-Type", "application/json"}}, body);
  }
  http::ClientResponse put(const std::string& target, const bj::value& body) {
    return send("PUT", target, base::json::dump(body));
  }
  // Every logged record has 101 ms latency and 10/5/15 tokens on f-model, so the expected sums are
  // multiples: three records give 45 total tokens.
  void log_request(const std::string& entry, double at, const std::string& classification,
                   const std::string& category = "", const std::string& status = "success") {
    stats::RequestRecord r;
    r.timestamp = at;
    r.client = entry;
    r.entry_id = entry;
    r.target_model = "f-model";
    r.classification = classification;
    r.category_id = category;
    r.status = status;
    r.latency_ms = 101;
    r.input_tokens = 10;
    r.output_tokens = 5;
    r.total_tokens = 15;
    stats_->insert_records_blocking({r});
  }

  // Noon on a Wednesday (local calendar), so today, this week and this month differ.
  base::FakeClock clock_{base::utc_epoch(2026, 12, 16, 12)};
  fs::path dir_;
  std::unique_ptr<stats::StatsStore> stats_;
  std::shared_ptr<stats::EntryStore> store_;
  std::shared_ptr<stats::EntryAuthCache> cache_;
  std::unique_ptr<stats::EntryQuotaTracker> quota_;
  std::unique_ptr<stats::EntryService> service_;
  std::shared_ptr<stats::CategoryStore> categories_;
  std::shared_ptr<stats::CategoryCache> category_cache_;
  AdminContext ctx_;
  std::unique_ptr<fakes::TestServer> server_;
};

using EntryRoutes = RoutesTest;
using CategoryRoutes = RoutesTest;

TEST_F(EntryRoutes, CreateFillsDefaultsAndChecksTheId) {
  // The surrounding spaces are expected to be trimmed: the entry is stored as "bot", and its name
  // defaults to the id.
  auto made = post("/admin/entries", bj::object{{"id", " bot "}});
  ASSERT_EQ(made.status, 200) << made.body;
  bj::object entry = json_of(made).at("entry").as_object();
  EXPECT_EQ(entry.at("id"), "bot");
  EXPECT_EQ(entry.at("name"), "bot");
  EXPECT_EQ(entry.at("type"), "custom");
  EXPECT_EQ(entry.at("protocol"), "openai");
  EXPECT_EQ(entry.at("routing_policy"), "auto");
  EXPECT_EQ(entry.at("status"), "active");
  EXPECT_EQ(entry.at("quota_type"), "unlimited");
  EXPECT_EQ(entry.at("quota_token_limit"), -1);
  EXPECT_EQ(entry.at("compress_enabled"), -1);
  const std::string key = str(entry.at("api_key"));
  // The key is "lu-", the id, "-", then 12 more characters.
  EXPECT_EQ(key.rfind("lu-bot-", 0), 0u) << key;
  EXPECT_EQ(key.size(), std::string("lu-bot-").size() + 12);
  // The whole key authenticates at once in this process.
  EXPECT_TRUE(cache_->lookup_blocking(key));

  // A second create with the same trimmed id is a conflict (409), not an overwrite.
  auto again = post("/admin/entries", bj::object{{"id", "bot"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json_of(again), (bj::object{{"error", "Entry 'bot' already exists"}}));

  const std::string rule = "id 只能包含字母、数字及 . _ -，最长 64 个字符";
  struct Case {
    bj::value id;
    int status;
    std::string error;
  };
  // Blank and missing ids get "id required", while a wrong shape gets the rule message. A
  // 65-character id is refused and a 64-character one is accepted, which pins the length limit at
  // 64.
  const std::vector<Case> cases{{bj::value("   "), 400, "id required"},
                                {bj::value(nullptr), 400, "id required"},
                                {bj::value("a b"), 400, rule},
                                {bj::value("../etc"), 400, rule},
                                {bj::value("key\r\nX-Evil: 1"), 400, rule},
                                {bj::value("名字"), 400, rule},
                                {bj::value(bj::string(std::string(65, 'a'))), 400, rule},
                                {bj::value(5), 400, rule},
                                {bj::value(bj::string(std::string(64, 'a'))), 200, ""},
                                {bj::value("Agent.v2_x-1"), 200, ""}};
  for (const auto& c : cases) {
    bj::object body{{"name", "n"}};
    // A null case means the id field is left out entirely.
    if (!c.id.is_null()) body["id"] = c.id;
    auto r = post("/admin/entries", body);
    EXPECT_EQ(r.status, c.status) << base::json::dump(c.id) << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(json_of(r), (bj::object{{"error", c.error}})) << base::json::dump(c.id);
    }
  }
  // Three entries: "bot" plus the two accepted cases (the 64-character id and "Agent.v2_x-1").
  // None of the refused bodies was stored.
  EXPECT_EQ(store_->list_all_blocking().size(), 3u);
  EXPECT_EQ(send("POST", "/admin/entries", "{not json").status, 400);
}

TEST_F(EntryRoutes, LimitsAndIntegerFieldsAreConvertedOrRefused) {
  struct Case {
    bj::value sent;
    std::optional<std::int64_t> stored;  // nullopt: refused with 400
  };
  // 0, null and "" all store -1 (unlimited). Numeric strings are trimmed, so " 7 " gives 7. 12.0
  // counts as the integer 12. Fractions, words, booleans and arrays are refused.
  const std::vector<Case> cases{{0, -1},     {nullptr, -1}, {"", -1},          {"12", 12},   {12, 12},
                                {12.0, 12},  {" 7 ", 7},    {-3, -3},          {"12.5", {}}, {12.5, {}},
                                {"abc", {}}, {true, {}},    {bj::array{1}, {}}};
  // One entry, "upd", takes every update case, while each create case uses a fresh id.
  ASSERT_EQ(post("/admin/entries", bj::object{{"id", "upd"}}).status, 200);
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "lim" + std::to_string(n++);
    auto made = post("/admin/entries", bj::object{{"id", id}, {"quota_token_limit", c.sent}});
    auto changed = put("/admin/entries/upd", bj::object{{"quota_call_limit", c.sent}});
    if (c.stored) {
      ASSERT_EQ(made.status, 200) << base::json::dump(c.sent) << made.body;
      EXPECT_EQ(store_->get_blocking(id)->quota_token_limit, *c.stored) << base::json::dump(c.sent);
      ASSERT_EQ(changed.status, 200) << base::json::dump(c.sent) << changed.body;
      EXPECT_EQ(store_->get_blocking("upd")->quota_call_limit, *c.stored) << base::json::dump(c.sent);
    } else {
      EXPECT_EQ(made.status, 400) << base::json::dump(c.sent);
      EXPECT_EQ(json_of(made), (bj::object{{"error", "quota_token_limit 必须是整数"}}));
      EXPECT_FALSE(store_->get_blocking(id)) << base::json::dump(c.sent);
      EXPECT_EQ(changed.status, 400) << base::json::dump(c.sent);
    }
  }
  // The clock moves 5 s so that any write, even a partial one, would change updated_at. The bad
  // compress_enabled must also stop the valid name change in the same body.
  const double before = store_->get_blocking("upd")->updated_at;
  clock_.advance(5);
  auto bad = put("/admin/entries/upd", bj::object{{"name", "renamed"}, {"compress_enabled", "yes"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json_of(bad), (bj::object{{"error", "compress_enabled 必须是整数"}}));
  EXPECT_EQ(store_->get_blocking("upd")->name, "upd");
  EXPECT_EQ(store_->get_blocking("upd")->updated_at, before);
  // The string "1" is converted to the integer 1, as with the limits.
  EXPECT_EQ(put("/admin/entries/upd", bj::object{{"compress_enabled", "1"}}).status, 200);
  EXPECT_EQ(store_->get_blocking("upd")->compress_enabled, 1);

  // Texts are texts on update as on create; the entry stays as it was.
  const struct {
    bj::object body;
    const char* error;
  } wrong[] = {{{{"name", 5}}, "name 必须是文本"},
               {{{"status", false}}, "status 必须是文本"},
               {{{"routing_model", bj::array{"m"}}}, "routing_model 必须是文本"},
               {{{"tags", "a,b"}}, "tags 必须是文本列表"}};
  // Each wrong-type field must leave the entry untouched, timestamp included, even though the
  // clock moved.
  const double unchanged = store_->get_blocking("upd")->updated_at;
  clock_.advance(5);
  for (const auto& w : wrong) {
    auto r = put("/admin/entries/upd", w.body);
    EXPECT_EQ(r.status, 400) << base::json::dump(w.body);
    EXPECT_EQ(json_of(r), (bj::object{{"error", w.error}})) << base::json::dump(w.body);
  }
  EXPECT_EQ(store_->get_blocking("upd")->name, "upd");
  EXPECT_EQ(store_->get_blocking("upd")->updated_at, unchanged);
}

TEST_F(EntryRoutes, ListMasksKeysCutsPrefixesAndCountsFromTheRequestLog) {
  ASSERT_EQ(post("/admin/entries", bj::object{{"id", "a"}, {"quota_type", "calls"}, {"quota_call_limit", 10}}).status,
            200);
  ASSERT_EQ(post("/admin/entries", bj::object{{"id", "quiet"}}).status, 200);
  // The entry with this reserved id is created but is not expected in the list, which is why only
  // two entries come back.
  ASSERT_EQ(post("/admin/entries", bj::object{{"id", "__system_prompt_generator__"}}).status, 200);
  const double now = clock_.now();
  log_request("a", now - 60, "cache_medium");
  log_request("a", now - 120, "coding", "coding");
  log_request("a", now - 180, "simple", "", "error");
  // Forty days back falls outside today, this week and this month, so it counts in none of the
  // periods below.
  log_request("a", now - 40 * 86400, "complex");  // an earlier month

  bj::object list = json_of(get("/admin/entries"));
  const bj::array& entries = list.at("entries").as_array();
  ASSERT_EQ(entries.size(), 2u);
  // The list order is not relied on, so both entries are picked out by id.
  const bj::object& a = entries[0].as_object().at("id") == "a" ? entries[0].as_object() : entries[1].as_object();
  const bj::object& quiet = entries[0].as_object().at("id") == "a" ? entries[1].as_object() : entries[0].as_object();
  const std::string key = store_->get_blocking("a")->api_key;
  EXPECT_EQ(str(a.at("api_key")), "****");  // 17 characters: nothing of it shows
  // The prefix stops before the random digits: nothing of them shows twice.
  EXPECT_EQ(a.at("api_key_prefix"), "lu-a-");
  EXPECT_EQ(a.at("active_requests"), 0);  // the gateway is down
  const bj::object& today = a.at("stats_today").as_object();
  // Three records fall within today: two successful and one error, and 3 × 15 = 45 tokens.
  EXPECT_EQ(today.at("total_calls"), 3);
  EXPECT_EQ(today.at("success"), 2);
  EXPECT_EQ(today.at("error"), 1);
  EXPECT_EQ(today.at("total_tokens"), 45);
  EXPECT_EQ(today.at("avg_latency_ms"), 101);
  EXPECT_EQ(today.at("medium_calls"), 1);  // cache_medium
  EXPECT_EQ(today.at("flash_calls"), 1);
  EXPECT_EQ(today.at("pro_calls"), 0);  // the category label counts in none of the tiers
  // The month also counts 3, because the forty-day-old record belongs to an earlier month.
  EXPECT_EQ(a.at("stats_month").at("total_calls"), 3);
  // Two successful calls this period as the gateway logged them, though
  // this process counted none.
  EXPECT_EQ(a.at("quota_usage").at("calls_used"), 2);
  EXPECT_EQ(a.at("quota_usage").at("call_limit"), 10);
  // An entry with no logged requests gets null statistics, not zeroed ones.
  EXPECT_TRUE(quiet.at("stats_today").is_null());
  EXPECT_TRUE(quiet.at("stats_week").is_null());
  EXPECT_TRUE(quiet.at("stats_month").is_null());
  // The summary counts two entries, so the reserved entry is left out of the totals as well.
  EXPECT_EQ(
      list.at("summary"),
      (bj::object{{"total_entries", 2}, {"active_entries", 2}, {"total_calls_today", 3}, {"total_tokens_today", 45}}));

  // The detail carries the whole key; the update answer masks it as the list does.
  EXPECT_EQ(str(json_of(get("/admin/entries/a")).at("api_key")), key);
  bj::object updated = json_of(put("/admin/entries/a", bj::object{{"description", "d"}})).at("entry").as_object();
  // The update answer must carry the same masked key and prefix as the list, never the whole key.
  EXPECT_EQ(updated.at("api_key"), a.at("api_key"));
  EXPECT_EQ(updated.at("api_key_prefix"), "lu-a-");
  EXPECT_EQ(get("/admin/entries/none").status, 404);
}

// The fake gateway reports activity only for "busy"; an entry it does not mention is expected to
// show 0.
TEST_F(EntryRoutes, ActiveRequestsComeFromTheGatewayWhileItAnswers) {
  http::Router gateway;
  gateway.add("GET", "/_service/entry-activity", [](http::Request&) -> asio::awaitable<http::Reply> {
    co_return http::Response::json(200, bj::object{{"activity", bj::object{{"busy", 3}}}});
  });
  fakes::TestServer fake_gateway(std::move(gateway));
  // Rewrites the config so the gateway port is the fake server's, then creates the two entries
  // through the routes.
  write_config("providers: {}\n", "", fake_gateway.port());
  ASSERT_EQ(post("/admin/entries", bj::object{{"id", "busy"}}).status, 200);
  ASSERT_EQ(post("/admin/entries", bj::object{{"id", "idle"}}).status, 200);
  bj::object list = json_of(get("/admin/entries"));
  for (const auto& e : list.at("entries").as_array())
    EXPECT_EQ(e.at("active_requests"), e.at("id") == "busy" ? 3 : 0) << e.at("id");
}

TEST_F(EntryRoutes, RefusalsOfTheEntryService) {
  // Stored directly through the store, since the routes would not create an exclusive entry with
  // an owner.
  stats::Entry exclusive = fakes::entry_row("mine", "", "openai");
  exclusive.name = "Mine";
  exclusive.exclusive = 1;
  exclusive.owner_agent = "agent-1";
  store_->create_blocking(exclusive);

  // The refusal names the protected field and applies to the whole body, so even the allowed
  // status change is not made. Sent alone, status is accepted.
  auto renamed = put("/admin/entries/mine", bj::object{{"name", "x"}, {"status", "paused"}});
  EXPECT_EQ(renamed.status, 403);
  EXPECT_EQ(json_of(renamed), (bj::object{{"error", "专属令牌不可修改字段: name"}}));
  EXPECT_EQ(put("/admin/entries/mine", bj::object{{"status", "paused"}}).status, 200);
  EXPECT_EQ(send("DELETE", "/admin/entries/mine").status, 403);
  EXPECT_EQ(send("POST", "/admin/entries/mine/regenerate-key").status, 403);

  auto missing = send("DELETE", "/admin/entries/ghost");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json_of(missing), (bj::object{{"error", "Entry not found"}}));

  // ff lists f-model and big-model, so pinning p-model to ff is refused through the
  // provider_models hook and nothing is stored.
  auto pinned = post("/admin/entries", bj::object{{"id", "pin"},
                                                  {"routing_policy", "specific_model"},
                                                  {"routing_provider", "ff"},
                                                  {"routing_model", "p-model"}});
  EXPECT_EQ(pinned.status, 400);
  EXPECT_EQ(json_of(pinned), (bj::object{{"error", "指定的模型 'p-model' 未在 Provider 'ff' 中配置或未验证"}}));
  EXPECT_FALSE(store_->get_blocking("pin"));

  ASSERT_EQ(post("/admin/entries", bj::object{{"id", "gone"}}).status, 200);
  auto regenerated = json_of(send("POST", "/admin/entries/gone/regenerate-key"));
  EXPECT_EQ(regenerated.at("status"), "ok");
  // The regenerated key returned must be the one now stored.
  EXPECT_EQ(str(regenerated.at("api_key")), store_->get_blocking("gone")->api_key);
  EXPECT_EQ(json_of(send("POST", "/admin/entries/gone/resume")), (bj::object{{"status", "ok"}, {"reset", true}}));
  EXPECT_EQ(json_of(get("/admin/entries/gone/quota-status")).at("quota_paused"), false);
  EXPECT_EQ(json_of(send("DELETE", "/admin/entries/gone")).at("message"), "Entry 'gone' deleted");
}

TEST_F(CategoryRoutes, CreateDrawsAFreeIdAndChecksItsFields) {
  // The clock stands still: the second collision draws again.
  std::vector<std::string> ids;
  // The fake clock does not move, so all three creates with the same name collide on their first
  // draw. Each must still get a distinct id of the form name_lowercased_with_underscores plus four
  // hex digits.
  for (int i = 0; i < 3; ++i) {
    auto r = post("/admin/categories", bj::object{{"display_name", " Data Science "}, {"priority", "12"}});
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(str(json_of(r).at("category").at("id")));
    EXPECT_EQ(json_of(r).at("category").at("priority"), 12);
  }
  for (const auto& id : ids) EXPECT_TRUE(RE2::FullMatch(id, "data_science_[0-9a-f]{4}")) << id;
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);

  // A name with no ASCII letters falls back to "cat_" plus eight hex digits.
  auto chinese =
      json_of(post("/admin/categories", bj::object{{"display_name", "数据分析"}, {"model_main_provider", "pp"}}));
  EXPECT_TRUE(RE2::FullMatch(str(chinese.at("category").at("id")), "cat_[0-9a-f]{8}"));
  // A provider sent without a main model comes back empty.
  EXPECT_EQ(chinese.at("category").at("model_main_provider"), "");

  // Counted before the refused cases, so the final check proves none of them was stored.
  const std::size_t count = categories_->list_all_blocking().size();
  struct Case {
    bj::object body;
    std::string error;
  };
  const std::vector<Case> cases{{{{"display_name", "  "}}, "分类名称不能为空"},
                                {{{"display_name", "x"}, {"priority", "12.5"}}, "priority 必须是整数"},
                                {{{"display_name", "x"}, {"cooldown", "abc"}}, "cooldown 必须是整数"},
                                {{{"display_name", "x"}, {"queue_timeout", 1.5}}, "queue_timeout 必须是整数"},
                                {{{"display_name", 5}}, "display_name 必须是文本"},
                                {{{"display_name", "x"}, {"enabled", "yes"}}, "enabled 必须是布尔值"}};
  for (const auto& c : cases) {
    auto r = post("/admin/categories", c.body);
    EXPECT_EQ(r.status, 400) << base::json::dump(c.body);
    EXPECT_EQ(json_of(r), (bj::object{{"error", c.error}})) << base::json::dump(c.body);
  }
  // A body that is valid JSON but not an object is also refused.
  EXPECT_EQ(send("POST", "/admin/categories", "[1]").status, 400);
  EXPECT_EQ(categories_->list_all_blocking().size(), count);
}

TEST_F(CategoryRoutes, ToggleAndUpdateNeverLeaveACategoryEnabledWithoutItsModel) {
  const std::string id =
      str(json_of(post("/admin/categories", bj::object{{"display_name", "Legal"}})).at("category").at("id"));
  const std::string need = "请先配置主模型后再启用分类";
  EXPECT_EQ(json_of(send("POST", "/admin/categories/" + id + "/toggle")), (bj::object{{"error", need}}));
  EXPECT_EQ(json_of(put("/admin/categories/" + id, bj::object{{"enabled", true}})), (bj::object{{"error", need}}));
  EXPECT_FALSE(categories_->get_blocking(id)->enabled);

  // Enabling and setting the model in one update is accepted, and the string priority "7" is
  // converted to 7.
  auto on =
      put("/admin/categories/" + id,
          bj::object{{"enabled", true}, {"model_main", "f-model"}, {"model_main_provider", "ff"}, {"priority", "7"}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(json_of(on).at("category").at("model_main_provider"), "ff");
  EXPECT_EQ(json_of(on).at("category").at("priority"), 7);
  bj::object list = json_of(get("/admin/categories"));
  EXPECT_EQ(list.at("enabled_count"), 1);
  EXPECT_EQ(list.at("total_count"), static_cast<std::int64_t>(categories_->list_all_blocking().size()));

  // Clearing the model of an enabled category is refused; nothing changes.
  EXPECT_EQ(json_of(put("/admin/categories/" + id, bj::object{{"model_main", ""}})), (bj::object{{"error", need}}));
  // Each wrong type is refused, and the model and priority stay as set.
  for (const bj::object& wrong : {bj::object{{"priority", "high"}}, bj::object{{"description", 5}},
                                  bj::object{{"enabled", "no"}}, bj::object{{"model_main", nullptr}}}) {
    EXPECT_EQ(put("/admin/categories/" + id, wrong).status, 400) << base::json::dump(wrong);
  }
  EXPECT_EQ(categories_->get_blocking(id)->model_main, "f-model");
  EXPECT_EQ(categories_->get_blocking(id)->priority, 7);

  // An enabled category is disabled even without its model.
  categories_->update_blocking(id, bj::object{{"model_main", ""}});
  auto off = json_of(send("POST", "/admin/categories/" + id + "/toggle"));
  EXPECT_EQ(off.at("category").at("enabled"), false);
  EXPECT_EQ(json_of(get("/admin/categories")).at("enabled_count"), 0);

  EXPECT_EQ(put("/admin/categories/ghost", bj::object{{"description", "x"}}).status, 404);
  EXPECT_EQ(send("POST", "/admin/categories/ghost/toggle").status, 404);
  auto builtin = send("DELETE", "/admin/categories/data_science");
  EXPECT_EQ(builtin.status, 400);
  EXPECT_EQ(json_of(builtin), (bj::object{{"error", "Cannot delete: not found or is built-in"}}));
  EXPECT_EQ(str(json_of(send("DELETE", "/admin/categories/" + id)).at("message")), "Category '" + id + "' deleted");
  EXPECT_EQ(get("/admin/categories/" + id).status, 404);
}

// A path parameter that is not UTF-8 comes back in a valid JSON answer, its
// bad bytes replaced.
TEST_F(CategoryRoutes, AnswersAreValidUtf8WhateverThePathHolds) {
  // The percent-escaped bytes decode to bytes that are not valid UTF-8, yet the answer must be 200
  // and valid UTF-8.
  auto answer = get("/admin/categories/%FF%FE/stats");
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(base::utf8::is_valid(answer.body)) << answer.body;
  EXPECT_EQ(json_of(answer).at("category_id"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(CategoryRoutes, StatisticsCountGeneralForRequestsWithoutACategory) {
  const double now = clock_.now();
  log_request("e", now - 60, "coding", "coding");
  log_request("e", now - 120, "coding", "coding", "error");
  log_request("e", now - 180, "simple", "");
  log_request("e", now - 3 * 3600, "coding", "coding");  // outside one hour
  // With hours=1, only the two coding records from the last hour count: one success and one error,
  // 2 × 10 = 20 input tokens and 2 × 5 = 10 output tokens.
  bj::object one = json_of(get("/admin/categories/coding/stats?hours=1"));
  EXPECT_EQ(one, (bj::object{{"category_id", "coding"},
                             {"hours", 1},
                             {"total_calls", 2},
                             {"success_calls", 1},
                             {"error_calls", 1},
                             {"total_input_tokens", 20},
                             {"total_output_tokens", 10},
                             {"avg_latency_ms", 101.0}}));
  EXPECT_EQ(json_of(get("/admin/categories/nothing/stats")).at("total_calls"), 0);
  // The summary defaults to 24 hours, so all three coding records count. The record with an empty
  // category is grouped under "general" with its 15 tokens.
  bj::object summary = json_of(get("/admin/categories/stats/summary"));
  EXPECT_EQ(summary.at("hours"), 24);
  const bj::array& rows = summary.at("categories").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("category_id"), "coding");
  EXPECT_EQ(rows[0].at("total_calls"), 3);
  EXPECT_EQ(rows[1].at("category_id"), "general");
  EXPECT_EQ(rows[1].at("total_tokens"), 15);
  // Hours must be an integer: a fraction or a word is refused with 400.
  EXPECT_EQ(get("/admin/categories/stats/summary?hours=1.5").status, 400);
  EXPECT_EQ(get("/admin/categories/coding/stats?hours=abc").status, 400);
}

// Two fake upstreams: up_ stands for the providers' addresses, and fallback_ for the default
// section's address, used by a model that belongs to no provider.
class PromptGeneration : public RoutesTest {
 protected:
  // pro on `pp` (no OpenAI address in some cases), flash on `ff`; the
  // default section points at `fallback_` with a key of its own.
  void configure(const std::string& pp_entry) {
    // Only pp's entry varies between tests. ff's address is given with a trailing slash, and the
    // requests are still expected on "/chat/completions".
    write_config(
        "models: {classifier: '', flash: f-model, medium: '', pro: p-model, pro_backup: nobody}\n"
        "volcano: {openai_url: '" +
            fallback_.url() +
            "', api_key: volcano-key}\n"
            "providers:\n"
            "  pp: " +
            pp_entry +
            "\n"
            "  ff: {openai_url: '" +
            up_.url() + "/', api_key: '', models: [f-model]}\n",
        "providers:\n  pp: {api_key: key-pp-secret}\n  ff: {api_key: key-ff}\n");
  }
  // Builds a chat-completions style reply whose first choice carries the given text.
  static fakes::ScriptedReply content(const std::string& text) {
    return fakes::ScriptedReply::with_json(
        200, bj::object{{"choices", bj::array{bj::object{{"message", bj::object{{"content", text}}}}}}});
  }
  // Looks for the secret in the Authorization header of every request the upstream recorded.
  bool any_request_carries(const fakes::FakeUpstream& up, const std::string& secret) {
    for (const auto& r : up.requests())
      if (r.header("Authorization").value_or("").find(secret) != std::string_view::npos) return true;
    return false;
  }
  fakes::FakeUpstream up_;
  fakes::FakeUpstream fallback_;
};

// Expected order of attempts: pro (p-model on pp) fails with 500, pro_backup ("nobody") goes to
// fallback_, and flash answers with JSON inside a code fence, which is unwrapped. model_used names
// the model that answered.
TEST_F(PromptGeneration, AFailingProModelGivesWayToFlashWithAFencedAnswer) {
  configure("{openai_url: '" + up_.url() + "', api_key: '', models: [p-model]}");
  up_.push(fakes::ScriptedReply::with_json(500, bj::object{{"error", "down"}}));
  up_.push(content("```json\n{\"compact_prompt\": \"短\", \"classification_prompt\": \"长\"}\n```"));
  auto r = post("/admin/categories/anything/generate-prompt", bj::object{{"display_name", "法律"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      json_of(r),
      (bj::object{
          {"status", "ok"}, {"compact_prompt", "短"}, {"classification_prompt", "长"}, {"model_used", "f-model"}}));
  auto requests = up_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json().at("model"), "p-model");
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer key-pp-secret");
  EXPECT_EQ(requests[1].path, "/chat/completions");
  EXPECT_EQ(requests[1].header("Authorization").value_or(""), "Bearer key-ff");
  bj::object body = requests[1].json();
  // The flash request is checked for the generation settings and for the category name placed in
  // both the system and the user message; the description is empty.
  EXPECT_EQ(body.at("max_tokens"), 800);
  EXPECT_EQ(body.at("temperature"), 0.3);
  EXPECT_EQ(body.at("messages").at(1).at("content"), "请为分类「法律」生成判定准则。");
  EXPECT_NE(str(body.at("messages").at(0).at("content")).find("分类名称: 法律\n分类描述: \n"), std::string::npos);
  // pro_backup is no provider's: the default section's address with its own key.
  ASSERT_EQ(fallback_.request_count(), 1u);
  EXPECT_EQ(fallback_.last_request().json().at("model"), "nobody");
  EXPECT_EQ(fallback_.last_request().header("Authorization").value_or(""), "Bearer volcano-key");
}

TEST_F(PromptGeneration, AProviderWithoutAnOpenAIAddressIsSkippedAndItsKeyReachesNoServer) {
  // pp has only an Anthropic address, so pro is skipped and flash answers. A missing
  // classification_prompt comes back as an empty string.
  configure("{anthropic_url: '" + up_.url() + "', api_key: '', models: [p-model]}");
  up_.push(content("{\"compact_prompt\": \"c\"}"));
  auto r = post("/admin/categories/x/generate-prompt", bj::object{});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r).at("model_used"), "f-model");
  EXPECT_EQ(json_of(r).at("classification_prompt"), "");
  EXPECT_FALSE(any_request_carries(up_, "key-pp-secret"));
  EXPECT_FALSE(any_request_carries(fallback_, "key-pp-secret"));
  EXPECT_EQ(fallback_.request_count(), 1u);  // pro_backup, with the default section's key
}

TEST_F(PromptGeneration, NoCallableModelAndEveryModelFailing) {
  configure("{anthropic_url: '" + up_.url() + "', api_key: '', models: [p-model]}");
  // Flash answers with text that is not JSON and pro_backup with no choices, so every model fails
  // and the error carries the last failure after its fixed prefix.
  up_.push(content("not json at all"));
  fallback_.push(fakes::ScriptedReply::with_json(200, bj::object{{"choices", bj::array{}}}));
  auto r = post("/admin/categories/x/generate-prompt", bj::object{});
  EXPECT_EQ(r.status, 500);
  const std::string error = str(json_of(r).at("error"));
  EXPECT_EQ(error.rfind("所有可用模型均调用失败，请检查模型配置。最后错误: ", 0), 0u) << error;
  EXPECT_EQ(up_.request_count(), 1u);
  EXPECT_EQ(fallback_.request_count(), 1u);

  // Without any key nothing is called at all.
  write_config(
      "models: {classifier: '', flash: f-model, medium: '', pro: ''}\n"
      "providers:\n  ff: {openai_url: '" +
          up_.url() + "', api_key: '', models: [f-model]}\n",
      "");
  // Clears up_'s recorded requests so the count below sees only this call.
  up_.reset();
  auto none = post("/admin/categories/x/generate-prompt", bj::object{});
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(up_.request_count(), 0u);
}

}  // namespace
}  // namespace lumaro::admin
