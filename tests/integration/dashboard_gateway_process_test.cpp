// The dashboard (in this process) and the gateway (a child) on one data
// directory: what the dashboard changes reaches the running gateway through
// the shared files and database alone.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "base/excerpt.h"
#include "base/files.h"
#include "base/json.h"
#include "base/resources.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "compress_turns.h"
#include "config/config.h"
#include "core/gateway_client.h"
#include "fakes/dashboard_under_test.h"
#include "fakes/eventually.h"
#include "fakes/fake_upstream.h"
#include "fakes/key_spellings.h"
#include "fakes/pool_teardown.h"
#include "fakes/run_coro.h"
#include "fakes/server_under_test.h"
#include "fakes/test_client.h"
#include "proxy_seed.h"
#include "stats/entry_auth_cache.h"
#include "stats/entry_service.h"
#include "stats/quota.h"
#include "stats/stats_store.h"

namespace lumaro::proxytest {
namespace {

namespace bj = boost::json;

constexpr const char* KEY = "lu-dash-000000000001";
constexpr const char* TOKEN = "svc-token";

class DashboardGatewayProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = fakes::free_port();
    fakes::DashboardUnderTestOptions options;
    options.service_token = TOKEN;
    options.gateway_port = port_;
    options.start = false;
    dash_ = std::make_unique<fakes::DashboardUnderTest>(options);
    const fs::path data = dash_->data_dir();
    std::ofstream(data / "default.yaml") << default_yaml();
    std::ofstream(data / "user_config.yaml") << "providers:\n  chat: {api_key: k-old}\n";
    {
      fs::path db_path = data / "stats.db";
      stats::StatsStore stats(db_path);
      stats.init_blocking();
      stats::EntryStore store(stats.db());
      store.init_table_blocking();
      auto entry = seed_entry("e-dash", KEY, "chat", "m-chat", "active", "openai");
      entry.compress_enabled = 1;  // compressed once compression is switched on (off in a fresh store)
      store.create_blocking(entry);
      stats.close_blocking();
    }
    fakes::ServerUnderTestOptions gw;
    gw.env = {{"ONDOVA_SERVER_DATA_DIR", data.string()},
              {"ONDOVA_SERVER_CONFIG_DIR", data.string()},
              {"LU_PORT", std::to_string(port_)},
              {"LU_LOG_LEVEL", "INFO"}};  // the test reads the start-up log
    gw_ = std::make_unique<fakes::ServerUnderTest>(LUMARO_GATEWAY_BINARY, gw);
    config::reload_config_blocking();
    auto [ok, message] = dash_->server().start_blocking();
    ASSERT_TRUE(ok) << message;
  }
  // The gateway's port and the chat provider, then extra_config_.
  virtual std::string default_yaml() const {
    return "server: {host: 127.0.0.1, port: " + std::to_string(port_) + "}\n" + "providers:\n  chat: {openai_url: '" +
           up_.url() + "', api_key: '', models: [m-chat]}\n" + extra_config_;
  }
  void TearDown() override {
    if (HasFailure() && gw_) std::cerr << "--- gateway output ---\n" << gw_->stderr_text();
    dash_.reset();
    gw_.reset();
  }

  int chat(const std::string& key = KEY, const std::string& model = "m-chat", const std::string& text = "hi") {
    bj::object body{{"model", model}, {"messages", {{{"role", "user"}, {"content", text}}}}};
    return fakes::call_local(static_cast<std::uint16_t>(port_), "POST", "/v1/chat/completions",
                             {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
                             base::json::dump(body))
        .status;
  }
  http::ClientResponse dashboard(const std::string& method, const std::string& path, const bj::object& body = {}) {
    return fakes::call_local(dash_->port(), method, path,
                             {{"X-Service-Token", TOKEN}, {"Content-Type", "application/json"}},
                             base::json::dump(body));
  }
  std::string upstream_key() { return std::string(up_.last_request().header("Authorization").value_or("")); }
  int dashboard_post(const std::string& path, const bj::object& body) {
    return fakes::call_local(dash_->port(), "POST", path,
                             {{"X-Service-Token", TOKEN}, {"Content-Type", "application/json"}}, base::json::dump(body))
        .status;
  }
  // Sends requests until the upstream sees `key`; false after `seconds`.
  bool eventually_key(const std::string& key, double seconds) {
    return fakes::eventually([&] { return chat() == 200 && upstream_key() == "Bearer " + key; }, seconds);
  }

  int port_ = 0;
  std::string extra_config_;  // more of default.yaml, after the chat provider
  fakes::FakeUpstream up_;
  std::unique_ptr<fakes::DashboardUnderTest> dash_;
  std::unique_ptr<fakes::ServerUnderTest> gw_;
};

TEST_F(DashboardGatewayProcess, ProviderKeysChangedInTheDashboardReachTheGateway) {
  ASSERT_EQ(chat(), 200);
  EXPECT_EQ(upstream_key(), "Bearer k-old");
  ASSERT_EQ(dashboard_post("/admin/providers/update", {{"old_name", "chat"}, {"api_key", "k-new"}}), 200);
  EXPECT_TRUE(eventually_key("k-new", 3.0));

  // Two saves 100 ms apart: the second is the one in force.
  // Once the gateway has reloaded the files after the second save, whatever
  // it reads of the first is gone.
  ASSERT_EQ(dashboard_post("/admin/providers/update", {{"old_name", "chat"}, {"api_key", "k-first"}}), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t before_second = gw_->stderr_text().size();
  ASSERT_EQ(dashboard_post("/admin/providers/update", {{"old_name", "chat"}, {"api_key", "k-second"}}), 200);
  EXPECT_TRUE(fakes::eventually(
      [&] { return gw_->stderr_text().find("Configuration reloaded", before_second) != std::string::npos; }));
  EXPECT_TRUE(eventually_key("k-second", 3.0));
  ASSERT_EQ(chat(), 200);
  EXPECT_EQ(upstream_key(), "Bearer k-second");
}

TEST_F(DashboardGatewayProcess, LimitLoweredThroughTheEntryServiceIsEnforced) {
  ASSERT_EQ(chat(), 200);
  ASSERT_EQ(chat(), 200);
  // Another process's entry service (the command-line tool's) on the same file.
  stats::StatsStore stats(dash_->data_dir() / "stats.db");
  stats.init_blocking();
  auto store = std::make_shared<stats::EntryStore>(stats.db());
  auto cache = std::make_shared<stats::EntryAuthCache>(store);
  cache->load_all_blocking();
  stats::EntryQuotaTracker quota(*store, *cache);
  stats::EntryServiceHooks hooks;
  hooks.notify_gateway = [] { return core::notify_main_entry_cache_reload(); };
  stats::EntryService service(*store, *cache, quota, std::move(hooks));
  bj::object updated = fakes::run_coro(service.update_entry(
      "e-dash", bj::object{{"quota_type", "calls"}, {"quota_call_limit", 1}}, stats::Caller{"cli", ""}));
  EXPECT_EQ(updated.at("quota_call_limit"), 1);

  EXPECT_TRUE(fakes::eventually([&] { return chat() == 403; }, 3));
  stats.close_blocking();
}

TEST_F(DashboardGatewayProcess, ACompressionSettingChangedThroughTheRouteAppliesWithinThreeSeconds) {
  ASSERT_TRUE(fakes::eventually(
      [&] { return gw_->stderr_text().find("Compression start-up finished") != std::string::npos; }, 30));
  const bj::object body = chat_tool_turn();
  auto forwarded = [&] {
    up_.reset();
    auto answer =
        fakes::call_local(static_cast<std::uint16_t>(port_), "POST", "/v1/chat/completions",
                          {{"Authorization", std::string("Bearer ") + KEY}, {"Content-Type", "application/json"}},
                          base::json::dump(body));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return up_.request_count() == 1 ? up_.last_request().json()["messages"] : bj::value();
  };
  ASSERT_EQ(forwarded(), body.at("messages")) << "compression is off";

  const auto edited = std::chrono::steady_clock::now();
  ASSERT_EQ(dashboard_post("/admin/compress/settings", {{"enabled", true}}), 200);
  std::this_thread::sleep_until(edited + std::chrono::seconds(3));
  const bj::value sent = forwarded();
  ASSERT_TRUE(sent.is_array());
  EXPECT_LT(base::json::dump(sent).size(), base::json::dump(body.at("messages")).size());
  EXPECT_EQ(sent.at(3).at("tool_call_id"), "call_build");
}

TEST_F(DashboardGatewayProcess, TokenCreatedThroughTheRouteAuthenticatesAtOnceAndAPausedOneIsRefused) {
  auto made = dashboard("POST", "/admin/entries",
                        {{"id", "fresh"},
                         {"routing_policy", "specific_model"},
                         {"routing_provider", "chat"},
                         {"routing_model", "m-chat"}});
  ASSERT_EQ(made.status, 200) << made.body;
  auto entry = base::json::parse_object(made.body)->at("entry").as_object();
  const std::string key(entry.at("api_key").as_string());
  EXPECT_EQ(chat(key), 200);

  ASSERT_EQ(dashboard("PUT", "/admin/entries/fresh", {{"status", "paused"}}).status, 200);
  EXPECT_EQ(chat(key), 403);
  EXPECT_EQ(chat(), 200);  // the other entry still passes
}

// Before an installer replaces the program the dashboard stops the gateway
// with its stop token and waits until it is gone.
TEST_F(DashboardGatewayProcess, StopBeforeInstallEndsTheGateway) {
  const fs::path token = dash_->data_dir() / ".stop_token";
  const fs::path aside = dash_->data_dir() / "stop_token.aside";
  fs::rename(token, aside);
  EXPECT_FALSE(core::stop_service_and_wait_blocking(dash_->data_dir(), 1.0));  // refused without the token
  EXPECT_EQ(chat(), 200);
  fs::rename(aside, token);
  EXPECT_TRUE(core::stop_service_and_wait_blocking(dash_->data_dir()));
  EXPECT_TRUE(gw_->wait_for_exit(10));
}

// What the two files hold of the providers: default.yaml's names in order
// and user_config.yaml's provider keys.
struct ProvidersOnDisk {
  std::vector<std::string> names;
  std::map<std::string, std::string> keys;
};

ProvidersOnDisk providers_on_disk(const fs::path& data) {
  ProvidersOnDisk out;
  bj::value main = base::yaml::load_file_blocking(data / "default.yaml");
  for (const auto& [name, e] : main.at("providers").as_object()) out.names.emplace_back(name);
  bj::value user = base::yaml::load_file_blocking(data / "user_config.yaml");
  if (const bj::value* p = user.as_object().if_contains("providers"))
    for (const auto& [name, e] : p->as_object()) out.keys[std::string(name)] = std::string(e.at("api_key").as_string());
  return out;
}

// Runs both calls on threads of their own, released at the same instant.
template <class A, class B>
void at_once(A a, B b) {
  std::latch start(2);
  std::thread first([&] {
    start.arrive_and_wait();
    a();
  });
  start.arrive_and_wait();
  b();
  first.join();
}

TEST_F(DashboardGatewayProcess, ProviderWritesAtTheSameInstantLoseNothingAndReviveNothing) {
  auto add = [&](const std::string& name) {
    return dashboard("POST", "/admin/providers/add",
                     {{"name", name},
                      {"api_key", "key-" + name + "-0123456789"},
                      {"openai_url", up_.url()},
                      {"models", {"m-" + name}}});
  };
  std::set<std::string> expected{"chat"};
  for (int round = 0; round < 20; ++round) {
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    http::ClientResponse ra, rb;
    at_once([&] { ra = add(a); }, [&] { rb = add(b); });
    ASSERT_EQ(ra.status, 200) << ra.body;
    ASSERT_EQ(rb.status, 200) << rb.body;
    expected.insert(a);
    expected.insert(b);

    // A delete racing an add: the deleted one stays gone, the added one stays.
    const std::string doomed = "d" + std::to_string(round), fresh = "n" + std::to_string(round);
    ASSERT_EQ(add(doomed).status, 200);
    http::ClientResponse rd, rn;
    at_once([&] { rd = dashboard("POST", "/admin/providers/delete", {{"name", doomed}}); }, [&] { rn = add(fresh); });
    ASSERT_EQ(rd.status, 200) << rd.body;
    ASSERT_EQ(rn.status, 200) << rn.body;
    expected.insert(fresh);

    // The same new name twice at once (every fourth round): one add, one refusal.
    if (round % 4 != 0) continue;
    const std::string twin = "t" + std::to_string(round);
    http::ClientResponse r1, r2;
    at_once([&] { r1 = add(twin); }, [&] { r2 = add(twin); });
    EXPECT_EQ(std::multiset<int>({r1.status, r2.status}), std::multiset<int>({200, 400})) << r1.body << r2.body;
    EXPECT_EQ(base::json::get_string(*base::json::parse_object(r1.status == 400 ? r1.body : r2.body), "message"),
              "Provider '" + twin + "' already exists");
    expected.insert(twin);
  }

  ProvidersOnDisk disk = providers_on_disk(dash_->data_dir());
  EXPECT_EQ(std::set<std::string>(disk.names.begin(), disk.names.end()), expected);
  EXPECT_EQ(disk.names.size(), expected.size());
  for (const auto& name : expected) {
    if (name != "chat") {
      EXPECT_EQ(disk.keys[name], "key-" + name + "-0123456789") << name;
    }
  }
  for (const auto& [name, key] : disk.keys) EXPECT_TRUE(expected.contains(name)) << "orphaned key of " << name;
  auto listed = base::json::parse_object(dashboard("GET", "/admin/providers").body)->at("providers").as_object();
  EXPECT_EQ(listed.size(), expected.size());

  // The gateway serves the last provider added, with its key.
  auto made = dashboard(
      "POST", "/admin/entries",
      {{"id", "late"}, {"routing_policy", "specific_model"}, {"routing_provider", "n19"}, {"routing_model", "m-n19"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string key(base::json::parse_object(made.body)->at("entry").at("api_key").as_string());
  EXPECT_TRUE(
      fakes::eventually([&] { return chat(key, "m-n19") == 200 && upstream_key() == "Bearer key-n19-0123456789"; }, 5));
}

// A configuration save of the wrong shape is refused by member name before
// anything is written, and the gateway goes on as it was.
TEST_F(DashboardGatewayProcess, AWrongTypedConfigurationSaveChangesNeitherFileNorRouting) {
  ASSERT_EQ(chat(), 200);
  const fs::path data = dash_->data_dir();
  const std::string main_before = *base::files::read_text_blocking(data / "default.yaml");
  const std::string user_before = *base::files::read_text_blocking(data / "user_config.yaml");
  const struct {
    bj::object body;
    const char* message;
  } cases[] = {
      {{{"models", {{"flash", 5}}}}, "models.flash 必须是文本"},
      {{{"providers", {{"msgs", "sk-live-0123456789"}}}}, "providers.msgs 必须是映射"},
      {{{"providers", bj::array{"chat"}}}, "providers 必须是映射"},
      {{{"concurrency", {{"per_model", "5"}}}}, "concurrency.per_model 必须是映射"},
      {{{"service_token", 7}}, "service_token 必须是文本"},
  };
  for (const auto& c : cases) {
    auto r = dashboard("POST", "/admin/config/update", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(*base::json::parse_object(r.body), (bj::object{{"status", "error"}, {"message", c.message}}));
  }
  EXPECT_EQ(*base::files::read_text_blocking(data / "default.yaml"), main_before);
  EXPECT_EQ(*base::files::read_text_blocking(data / "user_config.yaml"), user_before);
  ASSERT_EQ(chat(), 200);
  EXPECT_EQ(upstream_key(), "Bearer k-old");
  EXPECT_EQ(up_.last_request().json().at("model"), "m-chat");
}

// A new data directory's main models, which the one provider here does not
// list: the overview names each role and model, a request routed to one is
// told where to choose another (a client error, which no SDK retries), and
// choosing served models in the settings ends both.
TEST_F(DashboardGatewayProcess, MainModelsThatNoProviderServesAreAlertedAndAnsweredWithTheSetting) {
  auto alerts = [&] {
    auto overview = base::json::parse_object(dashboard("GET", "/admin/overview/data").body);
    return overview ? overview->at("alerts").as_array() : bj::array{};
  };
  const struct {
    const char* role;
    const char* model;
  } unserved[] = {{"classifier", "doubao-seed-2-0-lite-260428"},
                  {"flash", "deepseek-v4-flash-260425"},
                  {"pro", "deepseek-v4-pro-260425"}};
  bj::array expected;
  for (const auto& u : unserved)
    expected.push_back(bj::object{{"type", "main_model_unserved"},
                                  {"role", u.role},
                                  {"model", u.model},
                                  {"message", std::string("主模型 ") + u.model +
                                                  " 不在任何已配置的 Provider 中：在 设置 → 主模型与备用模型 中选择"},
                                  {"severity", "error"}});
  EXPECT_EQ(alerts(), expected);

  // Each protocol's client, with a token of its own that routes by the tiers.
  const struct {
    const char* protocol;
    const char* path;
    const char* shape_type;  // the body's own `type`, where the protocol has one
  } clients[] = {{"anthropic", "/v1/messages", "error"},
                 {"openai", "/v1/chat/completions", ""},
                 {"responses", "/v1/responses", "error"}};
  std::map<std::string, std::string> keys;
  auto ask = [&](const std::string& protocol, const std::string& path) {
    const std::string& key = keys[protocol];
    bj::object body{{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}};
    if (protocol == "responses") body["input"] = "Write a haiku about the sea.";
    else body["messages"] = bj::array{bj::object{{"role", "user"}, {"content", "Write a haiku about the sea."}}};
    http::Headers headers{{"Content-Type", "application/json"}};
    if (protocol == "anthropic") headers.emplace_back("x-api-key", key);
    else headers.emplace_back("Authorization", "Bearer " + key);
    return fakes::call_local(static_cast<std::uint16_t>(port_), "POST", path, headers, base::json::dump(body));
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.protocol);
    auto made =
        dashboard("POST", "/admin/entries", {{"id", std::string("agent-") + c.protocol}, {"protocol", c.protocol}});
    ASSERT_EQ(made.status, 200) << made.body;
    keys[c.protocol] = std::string(base::json::parse_object(made.body)->at("entry").at("api_key").as_string());
    const auto asked = std::chrono::steady_clock::now();
    auto refused = ask(c.protocol, c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    // The Anthropic and OpenAI SDKs retry 408, 409, 429 and every status from 500.
    EXPECT_EQ(refused.status, 400) << refused.body;
    auto error = base::json::parse_object(refused.body).value_or(bj::object());
    EXPECT_EQ(base::json::get_string(error, "type"), c.shape_type) << refused.body;
    ASSERT_TRUE(error.contains("error")) << refused.body;
    const auto& detail = error.at("error").as_object();
    EXPECT_EQ(base::json::get_string(detail, "type"), "invalid_request_error");
    const std::string message = base::json::get_string(detail, "message");
    EXPECT_TRUE(message.starts_with("主模型 deepseek-v4-")) << message;
    EXPECT_TRUE(message.ends_with(" 不在任何已配置的 Provider 中：在 设置 → 主模型与备用模型 中选择")) << message;
  }
  EXPECT_EQ(up_.request_count(), 0u);

  auto chose = dashboard("POST", "/admin/config/update",
                         {{"models", {{"classifier", "m-chat"}, {"flash", "m-chat"}, {"pro", "m-chat"}}}});
  ASSERT_EQ(chose.status, 200) << chose.body;
  EXPECT_EQ(alerts(), bj::array{});
  // The gateway's change check runs every 3 s.
  EXPECT_TRUE(fakes::eventually([&] { return ask("anthropic", "/v1/messages").status == 200; }, 10));
}

// The gateway classifies "ondova-auto" requests with m-cls (a fake of its
// own that names the new category) and routes a category's requests to its
// main model.
class DashboardGatewayCategories : public DashboardGatewayProcess {
 protected:
  void SetUp() override {
    extra_config_ = "  cls: {openai_url: '" + cls_.url() + "', api_key: k-cls, models: [m-cls]}\n" +
                    "  cat: {openai_url: '" + up_.url() + "', api_key: k-cat, models: [m-cat]}\n" +
                    "models: {classifier: m-cls, flash: m-chat, medium: m-chat, pro: m-chat}\n";
    DashboardGatewayProcess::SetUp();
  }
  fakes::FakeUpstream cls_;
};

TEST_F(DashboardGatewayCategories, CategoryCreatedAndEnabledThroughTheRoutesTakesMatchingRequests) {
  auto made = dashboard("POST", "/admin/categories", {{"display_name", "Legal Help"}, {"model_main", "m-cat"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id(base::json::parse_object(made.body)->at("category").at("id").as_string());
  ASSERT_EQ(id, "legal_help");
  ASSERT_EQ(dashboard("POST", "/admin/categories/" + id + "/toggle").status, 200);
  // An entry that routes by classification.
  auto entry = dashboard("POST", "/admin/entries", {{"id", "auto-router"}});
  ASSERT_EQ(entry.status, 200) << entry.body;
  const std::string key(base::json::parse_object(entry.body)->at("entry").at("api_key").as_string());

  // The gateway's change check runs every 3 s; a little more for a loaded machine.
  const auto start = std::chrono::steady_clock::now();
  bool routed = false;
  for (int i = 0; !routed && std::chrono::steady_clock::now() - start < std::chrono::seconds(5); ++i) {
    cls_.push(fakes::ScriptedReply::with_json(
        200, bj::object{{"choices", bj::array{bj::object{
                                        {"message", bj::object{{"content", "{\"category\": \"" + id +
                                                                               "\", \"confidence\": 0.95}"}}}}}}}));
    const std::string text = "Please review clause " + std::to_string(i) + " of this contract for liability risks.";
    ASSERT_EQ(chat(key, "ondova-auto", text), 200);
    routed = up_.last_request().json().at("model") == "m-cat";
    if (!routed) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(routed);
  EXPECT_EQ(up_.last_request().header("Authorization").value_or(""), "Bearer k-cat");
}

}  // namespace
}  // namespace lumaro::proxytest

namespace lumaro::proxytest {
namespace {

// The gateway's classifier (m-cls) fails.
class DashboardGatewayClassifierFailure : public DashboardGatewayProcess {
 protected:
  void SetUp() override {
    extra_config_ = "  cls: {openai_url: '" + cls_.url() + "', api_key: k-cls, models: [m-cls]}\n" +
                    "models: {classifier: m-cls, flash: m-chat, medium: m-chat, pro: m-chat}\n";
    DashboardGatewayProcess::SetUp();
  }
  fakes::FakeUpstream cls_;
};

// A failed classification leaves the request routed as general:simple, and
// the routing page lists the classifier's call as the error it was, with
// the time it took.
TEST_F(DashboardGatewayClassifierFailure, TheRoutingPageListsTheFailedCallAsAnError) {
  auto entry = dashboard("POST", "/admin/entries", {{"id", "auto-router"}});
  ASSERT_EQ(entry.status, 200) << entry.body;
  const std::string key(base::json::parse_object(entry.body)->at("entry").at("api_key").as_string());
  fakes::ScriptedReply refused;
  refused.status = 500;
  fakes::ScriptedReply dropped;
  dropped.drop_before_answer = true;
  const struct {
    fakes::ScriptedReply reply;
    const char* error_type;
  } cases[] = {{refused, "HTTPStatusError"}, {dropped, "RemoteProtocolError"}};
  std::size_t rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_type);
    cls_.push(c.reply);
    // A prompt of its own: a repeated one is routed from the cache, unasked.
    const std::string text = std::string("Please review clause ") + c.error_type + " of this contract for risks.";
    ASSERT_EQ(chat(key, "ondova-auto", text), 200);
    EXPECT_EQ(up_.last_request().json().at("model"), "m-chat");
    std::optional<bj::object> row;
    const bool listed = fakes::eventually([&] {
      auto data = base::json::parse_object(dashboard("GET", "/admin/routing/data").body);
      if (!data) return false;
      std::size_t seen = 0;  // the classifier's rows, newest first
      for (const auto& r : data->at("recent_requests").as_array())
        if (r.at("client") == "classifier" && ++seen == 1) row = r.as_object();
      return seen > rows;
    });
    ASSERT_TRUE(listed && row);
    ++rows;
    EXPECT_EQ(row->at("status").as_string(), "error");
    EXPECT_EQ(row->at("error_type").as_string(), c.error_type);
    EXPECT_EQ(row->at("model").as_string(), "m-cls");
    EXPECT_GT(row->at("latency_ms").to_number<double>(), 0.0);
  }
}

}  // namespace
}  // namespace lumaro::proxytest

namespace lumaro::proxytest {
namespace {

// Main models whose providers fail every call: m-ref's address refuses
// connections, m-den's provider refuses the key.
class DashboardGatewayFailingProviders : public DashboardGatewayProcess {
 protected:
  void SetUp() override {
    dead_ = "http://127.0.0.1:" + std::to_string(fakes::free_port());
    extra_config_ = "  refused: {openai_url: '" + dead_ + "', api_key: k-ref, models: [m-ref]}\n" +
                    "  denied: {openai_url: '" + den_.url() + "', api_key: k-den, models: [m-den]}\n" +
                    "models: {classifier: m-den, flash: m-ref, medium: m-ref, pro: m-ref}\n";
    DashboardGatewayProcess::SetUp();
  }
  std::string dead_;
  fakes::FakeUpstream den_;
};

// After a few failed calls the overview names each failing main model with
// its role, its provider and the cause; once the provider is mended and a
// call succeeds, nothing is alerted.
TEST_F(DashboardGatewayFailingProviders, TheOverviewNamesEachFailingMainModelWithItsCauseUntilACallSucceeds) {
  auto alerts = [&] {
    auto overview = base::json::parse_object(dashboard("GET", "/admin/overview/data").body);
    return overview ? overview->at("alerts").as_array() : bj::array{};
  };
  EXPECT_EQ(alerts(), bj::array{});
  auto entry = dashboard("POST", "/admin/entries", {{"id", "auto-router"}});
  ASSERT_EQ(entry.status, 200) << entry.body;
  const std::string key(base::json::parse_object(entry.body)->at("entry").at("api_key").as_string());
  // Prompts of their own: a repeated or similar one is routed from the
  // caches, and the classifier is not asked.
  const std::string prompts[] = {"Please review clause 4 of this contract for risks.",
                                 "Explain how a sourdough starter ferments flour and water overnight."};
  for (const auto& prompt : prompts) {
    fakes::ScriptedReply no_key;
    no_key.status = 401;
    no_key.json = bj::object{{"error", bj::object{{"message", "Incorrect API key provided"}}}};
    den_.push(no_key);
    EXPECT_NE(chat(key, "ondova-auto", prompt), 200);
  }
  bj::array expected;
  const std::string refused = "连接被拒绝 " + dead_;
  const struct {
    const char* role;
    const char* name;
    const char* model;
    const char* provider;
    std::string cause;
  } failing[] = {{"classifier", "分类器", "m-den", "denied", "Provider 拒绝了 API Key (401)"},
                 {"flash", "Flash", "m-ref", "refused", refused},
                 {"medium", "Medium", "m-ref", "refused", refused},
                 {"pro", "Pro", "m-ref", "refused", refused}};
  for (const auto& f : failing)
    expected.push_back(bj::object{{"type", "main_model_failing"},
                                  {"role", f.role},
                                  {"model", f.model},
                                  {"provider", f.provider},
                                  {"cause", f.cause},
                                  {"message", std::string(f.name) + " 主模型 " + f.model + "（Provider " + f.provider +
                                                  "）最近的调用全部失败：" + f.cause},
                                  {"severity", "error"}});
  EXPECT_EQ(alerts(), expected);

  // The address mended in the settings; the key provider now answers.
  const std::size_t before = gw_->stderr_text().size();
  ASSERT_EQ(dashboard_post("/admin/providers/update", {{"old_name", "refused"}, {"openai_url", up_.url()}}), 200);
  ASSERT_TRUE(fakes::eventually(
      [&] { return gw_->stderr_text().find("Configuration reloaded", before) != std::string::npos; }));
  EXPECT_EQ(chat(key, "ondova-auto", "Summarise the history of the Hanseatic League in three sentences."), 200);
  EXPECT_EQ(den_.request_count(), 3u);  // the classifier was asked each time
  EXPECT_EQ(alerts(), bj::array{});
}

}  // namespace
}  // namespace lumaro::proxytest

namespace lumaro::proxytest {
namespace {

// The settings users run with: the shipped default.yaml (only the gateway's
// port and the chat provider set), as a new data directory gets it, and as
// one made by an earlier version still holds it, with the statistics
// setting that once meant a flush every five minutes.
class DashboardGatewayShippedSettings : public DashboardGatewayProcess, public ::testing::WithParamInterface<bool> {
 protected:
  std::string default_yaml() const override {
    bj::value shipped = base::yaml::load_file_blocking(base::resource_root() / "config" / "default.yaml");
    bj::object& root = shipped.as_object();
    root["server"].as_object()["port"] = port_;
    root["providers"] =
        bj::object{{"chat", bj::object{{"openai_url", up_.url()}, {"api_key", ""}, {"models", bj::array{"m-chat"}}}}};
    if (GetParam()) root["stats"].as_object()["aggregate_interval"] = 300;
    return base::yaml::dump(shipped);
  }
  std::int64_t calls_today() {
    auto overview = base::json::parse_object(dashboard("GET", "/admin/overview/data").body);
    return overview ? overview->at("today").at("calls").to_number<std::int64_t>() : -1;
  }
};

// An answered request is counted on the overview within seconds, and its
// record survives a gateway killed a few seconds after it.
TEST_P(DashboardGatewayShippedSettings, AnAnsweredRequestIsCountedWithinSecondsAndOutlivesAKill) {
  ASSERT_EQ(calls_today(), 0);
  ASSERT_EQ(chat(), 200);
  EXPECT_TRUE(fakes::eventually([&] { return calls_today() == 1; }, 5));

  ASSERT_EQ(chat(), 200);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the crash comes a few seconds after the answer
  gw_->signal_child(SIGKILL);
  ASSERT_TRUE(gw_->wait_for_exit(10));
  EXPECT_EQ(calls_today(), 2);
}

INSTANTIATE_TEST_SUITE_P(DataDirectories, DashboardGatewayShippedSettings, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MadeByAnEarlierVersion" : "New"; });

// m-chat is every role's main model, so its failures reach the overview.
class DashboardGatewayLeakyProvider : public DashboardGatewayProcess {
 protected:
  void SetUp() override {
    extra_config_ = "models: {classifier: m-chat, flash: m-chat, medium: m-chat, pro: m-chat}\n";
    DashboardGatewayProcess::SetUp();
  }
};

// A provider that fails with a long message echoing the key it was sent:
// what the gateway keeps and serves of it (its live figures, open to every
// local user), the overview built from them and the log hold a few hundred
// characters of it, with the key masked.
TEST_F(DashboardGatewayLeakyProvider, AProvidersFailureTextIsKeptCutAndWithoutTheKey) {
  const std::string saved = "sk-live-0123456789abcdefXYZW";
  ASSERT_EQ(dashboard_post("/admin/providers/update", {{"old_name", "chat"}, {"api_key", saved}}), 200);
  ASSERT_TRUE(eventually_key(saved, 3.0));
  const std::string filler(900 * 1024, 'x');
  const bj::object said{{"error", bj::object{{"message", "Incorrect API key provided: " + saved + ". " + filler},
                                             {"type", "invalid_request_error"}}}};
  const struct {
    const char* name;
    fakes::ScriptedReply reply;
    bool stream;
  } cases[] = {
      {"an error status", fakes::ScriptedReply::with_json(401, said), false},
      {"an error inside an answer", fakes::ScriptedReply::with_json(200, said), false},
      {"an error event in a stream", fakes::ScriptedReply::with_events({"data: " + base::json::dump(said) + "\n\n"}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up_.push(c.reply);
    bj::object body{{"model", "m-chat"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    if (c.stream) body["stream"] = true;
    const auto answer = fakes::call_local(static_cast<std::uint16_t>(port_), "POST", "/v1/chat/completions",
                                          {{"Authorization", std::string("Bearer ") + KEY}}, base::json::dump(body));
    EXPECT_TRUE(c.stream || answer.status >= 400) << answer.status;
  }
  const std::string masked = "sk-l****XYZW";
  auto holds_no_more_than_the_cut = [&](const std::string& text) {
    EXPECT_EQ(text.find(saved), std::string::npos);
    EXPECT_EQ(text.find(std::string(base::text::OUTSIDE_TEXT_CHARS, 'x')), std::string::npos);
  };

  const auto stats = fakes::call_local(static_cast<std::uint16_t>(port_), "GET", "/_service/stats", {}, "");
  ASSERT_EQ(stats.status, 200);
  EXPECT_LT(stats.body.size(), 64u * 1024);
  holds_no_more_than_the_cut(stats.body);
  const auto figures = base::json::parse_object(stats.body);
  ASSERT_TRUE(figures);
  const bj::object* model = base::json::get_object(figures->at("models").as_object(), "chat:m-chat");
  ASSERT_NE(model, nullptr) << stats.body.substr(0, 2000);
  const std::string kept(model->at("last_failure").at("message").as_string());
  EXPECT_TRUE(kept.starts_with("Incorrect API key provided: " + masked + ". xxx")) << kept;
  EXPECT_LE(base::utf8::length(kept), base::text::OUTSIDE_TEXT_CHARS + 1);

  const auto overview = dashboard("GET", "/admin/overview/data");
  ASSERT_EQ(overview.status, 200);
  EXPECT_LT(overview.body.size(), 64u * 1024);
  holds_no_more_than_the_cut(overview.body);
  EXPECT_NE(overview.body.find(masked), std::string::npos) << overview.body.substr(0, 2000);

  gw_->stop();
  holds_no_more_than_the_cut(gw_->stderr_text());
  const auto log = base::files::read_text_blocking(dash_->data_dir() / "logs" / "app.log");
  ASSERT_TRUE(log);
  holds_no_more_than_the_cut(*log);
  EXPECT_NE(log->find(masked), std::string::npos);
}

// A self-hosted provider's short key holding "." and "/", echoed by the
// provider as sent, percent-encoded and JSON-escaped: the gateway's live
// figures (open to every local user), the overview, the edit form's check of
// the saved provider and the logs show nothing of it.
TEST_F(DashboardGatewayLeakyProvider, AShortKeyEchoedInAnySpellingShowsNowhere) {
  const std::string saved = "olla.k3y/9Qz";
  ASSERT_EQ(dashboard_post("/admin/providers/update", {{"old_name", "chat"}, {"api_key", saved}}), 200);
  ASSERT_TRUE(eventually_key(saved, 3.0));
  const std::string spellings[] = {saved, fakes::percent_encoded(saved, false, false),
                                   fakes::percent_encoded(saved, true, true), fakes::json_escaped(saved, false),
                                   fakes::json_escaped(saved, true)};
  auto refusal = [](const std::string& spelt, int status = 401) {
    fakes::ScriptedReply reply;
    reply.status = status;
    reply.body =
        R"({"error":{"message":"Incorrect API key provided: )" + spelt + R"(","type":"invalid_request_error"}})";
    reply.block = "text";
    return reply;
  };
  std::vector<std::string> shown;  // every answer read
  auto shows_key = [&](const std::string& text) { return fakes::part_of_key_in(text, saved); };

  // The page shows the saved key masked and checks with it as shown.
  const auto view = base::json::parse_object(dashboard("GET", "/admin/config").body);
  ASSERT_TRUE(view);
  const std::string as_shown(view->at("providers").at("chat").at("api_key").as_string());
  EXPECT_EQ(as_shown, "****");
  for (const std::string& spelt : spellings) {
    SCOPED_TRACE(spelt);
    up_.push(refusal(spelt, 200));  // an error inside an answer: its text is kept in the live figures
    EXPECT_GE(chat(), 400);
    up_.push(refusal(spelt));
    const auto probe = dashboard("POST", "/admin/providers/verify-probe",
                                 {{"old_name", "chat"},
                                  {"api_key", as_shown},
                                  {"openai_url", up_.url()},
                                  {"model", "m-chat"},
                                  {"protocol", "openai"},
                                  {"modality", ""}});
    ASSERT_EQ(probe.status, 200) << probe.body;
    EXPECT_NE(probe.body.find("auth_error"), std::string::npos) << probe.body;
    EXPECT_NE(probe.body.find("Incorrect API key provided: ****"), std::string::npos) << probe.body;
    shown.push_back(probe.body);
    up_.push(refusal(spelt));
    const auto checked = dashboard("POST", "/admin/providers/import-verify",
                                   {{"name", "chat"},
                                    {"old_name", "chat"},
                                    {"api_key", as_shown},
                                    {"openai_url", up_.url()},
                                    {"models", bj::array{"m-chat"}}});
    ASSERT_EQ(checked.status, 200) << checked.body;
    EXPECT_NE(checked.body.find("Incorrect API key provided: ****"), std::string::npos) << checked.body;
    shown.push_back(checked.body);
    EXPECT_EQ(up_.last_request().header("Authorization"), "Bearer " + saved);
  }
  shown.push_back(fakes::call_local(static_cast<std::uint16_t>(port_), "GET", "/_service/stats", {}, "").body);
  EXPECT_NE(shown.back().find("Incorrect API key provided: ****"), std::string::npos) << shown.back();
  shown.push_back(dashboard("GET", "/admin/overview/data").body);
  gw_->stop();
  shown.push_back(gw_->stderr_text());
  const auto log = base::files::read_text_blocking(dash_->data_dir() / "logs" / "app.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("Incorrect API key provided: ****"), std::string::npos);
  shown.push_back(*log);
  for (const std::string& text : shown) EXPECT_EQ(shows_key(text), "") << text.substr(0, 4000);
}

}  // namespace
}  // namespace lumaro::proxytest
