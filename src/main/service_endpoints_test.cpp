#include "main/service_endpoints.h"

#include "base/json.h"
#include "base/temp_dir.h"
#include "config/config.h"
#include "fakes/run_coro.h"
#include "proxy/call_harness.h"
#include "stats/entry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

namespace lumaro::main {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The endpoints' services, answering what the test sets.
struct FakeServices final : LiveFigures, EntryStatus, RoutingStatus, GatewayProcess {
  double uptime_seconds() override { return uptime; }
  boost::asio::awaitable<bj::object> live_models() override { co_return models; }
  void reload_cache_blocking() override { reloaded_on = std::this_thread::get_id(); }
  bj::object activity() override { return {}; }
  bj::object failover_status() override { return failover; }
  long context_window(const std::string& model, const std::string&) override {
    return model == "gpt-4o" ? 128000 : 131072;
  }
  long max_context_window() override { return 1048576; }
  bj::array download_tasks() override { return {}; }
  void request_shutdown() override { ++shutdowns; }

  double uptime = 0;
  bj::object models, failover;
  std::thread::id reloaded_on;
  int shutdowns = 0;
};

class ServiceEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    ::setenv("ONDOVA_SERVER_DATA_DIR", (dir_ / "data").c_str(), 1);
    std::ofstream(dir_ / "default.yaml") << R"(
server: {host: 127.0.0.1, port: 8788}
models: {classifier_backup: '', flash_backup: fb}
providers:
  first: {models: [gpt-4o, shared]}
  second: {models: [shared, only-second]}
)";
    config::set_config_blocking(config::load_config_blocking(dir_ / "default.yaml"));
    state_.clock = &clock_;
    state_.server_start_time = clock_.now() - 12.5;
    add_service_endpoints(router_, state_, services_);
  }

  struct Answer {
    int status;
    bj::value body;
  };

  Answer call(std::string method, std::string path, std::string peer = "127.0.0.1", std::string host = "127.0.0.1:8788",
              http::Headers headers = {}) {
    http::Request req;
    req.method = std::move(method);
    req.path = path;
    req.target = path;
    req.peer_address = std::move(peer);
    req.host = std::move(host);
    req.headers = std::move(headers);
    auto guard = service_endpoint_whitelist();
    auto blocked = fakes::run_coro(guard(req));
    if (blocked) return {blocked->status, bj::parse(blocked->body)};
    auto reply = fakes::run_coro(router_.dispatch(req));
    auto& resp = std::get<http::Response>(reply);
    return {resp.status, bj::parse(resp.body)};
  }

  base::TempDir temp_{"lumaro-endpoints"};
  fs::path dir_ = temp_.path();
  base::FakeClock clock_;
  GatewayState state_;
  FakeServices fake_;
  GatewayServices services_{.figures = fake_, .entries = fake_, .routing = fake_, .process = fake_};
  http::Router router_;
};

TEST_F(ServiceEndpointsTest, LoopbackGuard) {
  struct Case {
    const char* path;
    const char* peer;
    const char* host;
    int status;
  };
  const Case cases[] = {
      {"/_service/status", "10.0.0.7", "127.0.0.1:8788", 403},
      {"/_service/status", "127.0.0.1", "127.0.0.1:8788", 200},
      {"/_service/status", "::1", "[::1]:8788", 200},
      {"/_service/status", "127.0.0.1", "rebound.example:8788", 403},
      {"/_service/status", "127.0.0.1", "localhost:rebound.example", 403},
      {"/_service/status", "", "127.0.0.1", 403},
      {"/health", "10.0.0.7", "gateway.lan", 200},
  };
  for (const auto& c : cases) {
    auto a = call("GET", c.path, c.peer, c.host);
    EXPECT_EQ(a.status, c.status) << c.path << " from " << c.peer << " Host " << c.host;
    if (c.status == 403) {
      EXPECT_EQ(a.body.at("error"), "Internal endpoint — localhost only");
    }
  }
}

TEST_F(ServiceEndpointsTest, StateChangingCallsFromAnotherSiteAreRefused) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<const char*> origin;
    int status;
  };
  const Case cases[] = {
      {"POST", "/_service/ping", std::nullopt, 200},
      {"POST", "/_service/ping", "http://127.0.0.1:8788", 200},
      {"POST", "/_service/ping", "https://attacker.example", 403},
      {"POST", "/_service/ping", "null", 403},
      {"POST", "/_service/entry-cache-reload", std::nullopt, 200},
      {"POST", "/_service/entry-cache-reload", "http://attacker.example", 403},
      {"GET", "/_service/status", "http://attacker.example", 200},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    auto a = call(c.method, c.path, "127.0.0.1", "127.0.0.1:8788", headers);
    EXPECT_EQ(a.status, c.status) << c.path << " from " << c.origin.value_or("(no origin)");
  }
}

TEST_F(ServiceEndpointsTest, StopNeedsTheCurrentToken) {
  struct Case {
    const char* held;
    std::optional<std::string> sent;
    int status;
  };
  const std::string token = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"", std::nullopt, 403},
      {"", token, 403},  // the gateway holds no token
      {token.c_str(), std::nullopt, 403},
      {token.c_str(), "0123456789abcdef0123456789abcdeX", 403},
      {token.c_str(), "", 403},
  };
  for (const auto& c : cases) {
    state_.stop_token = c.held;
    http::Headers h;
    if (c.sent) h.emplace_back("X-Stop-Token", *c.sent);
    auto a = call("POST", "/_service/stop", "127.0.0.1", "127.0.0.1:8788", h);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body.at("error"), "Invalid stop token");
  }
  EXPECT_EQ(fake_.shutdowns, 0);

  // The right token answers at once, is not ready from then on, and shuts
  // down half a second later. Asking again answers the same but signals no
  // second time (a second signal would cut the graceful stop short).
  state_.stop_token = token;
  state_.main_server_ready = true;
  boost::asio::io_context io;
  http::Request req;
  req.method = "POST";
  req.path = req.target = "/_service/stop";
  req.peer_address = "127.0.0.1";
  req.headers.emplace_back("X-Stop-Token", token);
  for (int round = 0; round < 2; ++round) {
    io.restart();
    std::optional<int> status;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto reply = co_await router_.dispatch(req);
          status = std::get<http::Response>(reply).status;
        },
        boost::asio::detached);
    while (!status && io.run_one()) {
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(call("GET", "/ready").status, 503);
    EXPECT_EQ(fake_.shutdowns, round);  // not yet: the answer goes first
    io.run();                           // the delayed signal, if any
    EXPECT_EQ(fake_.shutdowns, 1);
  }
}

TEST_F(ServiceEndpointsTest, ModelListOwnsEachModelOnce) {
  auto a = call("GET", "/v1/models");
  ASSERT_EQ(a.status, 200);
  const auto& data = a.body.at("data").as_array();
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[0].at("id"), VIRTUAL_MODEL_AUTO);
  EXPECT_EQ(data[0].at("owned_by"), "ondova");
  EXPECT_EQ(data[0].at("context_window"), 1048576);
  EXPECT_EQ(data[1].at("id"), "gpt-4o");
  EXPECT_EQ(data[1].at("context_length"), 128000);
  EXPECT_EQ(data[2].at("id"), "shared");
  EXPECT_EQ(data[2].at("owned_by"), "first");
  EXPECT_EQ(data[3].at("owned_by"), "second");
  EXPECT_EQ(data[3].at("created"), static_cast<std::int64_t>(clock_.now()));

  EXPECT_EQ(call("GET", "/v1/models/shared").body.at("owned_by"), "first");
  EXPECT_EQ(call("GET", "/v1/models/ondova-auto").body.at("owned_by"), "ondova");
  auto missing = call("GET", "/v1/models/GPT-4O");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body.at("error").at("message"), "Model 'GPT-4O' not found");
  EXPECT_EQ(missing.body.at("error").at("type"), "invalid_request_error");
}

// A Messages client (its anthropic-version header, or a key whose entry
// speaks Messages) gets the Messages API's model list; any other client
// the OpenAI one.
TEST_F(ServiceEndpointsTest, ModelListInTheShapeOfTheClientsProtocol) {
  proxy::harness::Harness front_ends;  // whose entry gate answers the two keys
  front_ends.authenticate = [](std::string key) -> boost::asio::awaitable<proxy::EntryPtr> {
    if (key != "k-anth" && key != "k-chat") co_return nullptr;
    auto entry = std::make_shared<stats::Entry>();
    entry->protocol = key == "k-anth" ? "anthropic" : "openai";
    co_return entry;
  };
  services_.proxy = &front_ends.s;
  const bj::value messages_list = bj::parse(R"({"data":[
      {"type":"model","id":"ondova-auto","display_name":"ondova-auto","created_at":"2023-11-14T22:13:20Z"},
      {"type":"model","id":"gpt-4o","display_name":"gpt-4o","created_at":"2023-11-14T22:13:20Z"},
      {"type":"model","id":"shared","display_name":"shared","created_at":"2023-11-14T22:13:20Z"},
      {"type":"model","id":"only-second","display_name":"only-second","created_at":"2023-11-14T22:13:20Z"}],
      "has_more":false,"first_id":"ondova-auto","last_id":"only-second"})");
  struct Case {
    const char* name;
    http::Headers headers;
    bool messages_shape;
  } cases[] = {
      {"anthropic-version", {{"anthropic-version", "2023-06-01"}}, true},
      {"a Messages entry's key", {{"x-api-key", "k-anth"}}, true},
      {"a Chat entry's key", {{"authorization", "Bearer k-chat"}}, false},
      {"a key of no entry", {{"x-api-key", "nobody"}}, false},
      {"no key", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = call("GET", "/v1/models", "127.0.0.1", "127.0.0.1:8788", c.headers);
    auto one = call("GET", "/v1/models/shared", "127.0.0.1", "127.0.0.1:8788", c.headers);
    auto missing = call("GET", "/v1/models/none", "127.0.0.1", "127.0.0.1:8788", c.headers);
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(missing.status, 404);
    if (c.messages_shape) {
      EXPECT_EQ(list.body, messages_list);
      EXPECT_EQ(one.body, messages_list.at("data").at(2));
      EXPECT_EQ(missing.body.at("type"), "error");
      EXPECT_EQ(missing.body.at("error").at("type"), "not_found_error");
    } else {
      EXPECT_EQ(list.body.at("object"), "list");
      EXPECT_EQ(one.body.at("owned_by"), "first");
      EXPECT_EQ(missing.body.at("error").at("type"), "invalid_request_error");
    }
  }
}

TEST_F(ServiceEndpointsTest, ReadinessHealthAndStatus) {
  auto not_ready = call("GET", "/ready");
  EXPECT_EQ(not_ready.status, 503);
  EXPECT_EQ(not_ready.body.at("reason"), "startup_or_shutdown_in_progress");
  state_.main_server_ready = true;
  EXPECT_EQ(call("GET", "/ready").body.at("status"), "ready");

  auto health = call("GET", "/health", "10.0.0.7", "x");
  EXPECT_EQ(health.body.at("version"), "1.0.0");
  EXPECT_TRUE(health.body.at("models").at("classifier_backup").is_null());
  EXPECT_EQ(health.body.at("models").at("flash_backup"), "fb");
  EXPECT_EQ(health.body.at("providers"), bj::parse(R"(["first","second"])"));
  EXPECT_TRUE(health.body.at("failover").is_object());
  EXPECT_EQ(health.body.at("uptime_seconds"), 0.0);

  // A new configuration snapshot shows at once with a fresh fail-over
  // status; the uptime is read on every request.
  auto changed = std::make_shared<config::AppConfig>(*config::get_config());
  changed->models.flash_backup = "";
  changed->providers = config::Providers::from_json(bj::object{{"first", bj::object{}}});
  config::set_config_blocking(changed);
  fake_.uptime = 42.5;
  fake_.failover = bj::object{{"flash", bj::object{{"active", true}}}};
  health = call("GET", "/health");
  EXPECT_EQ(health.body.at("providers"), bj::parse(R"(["first"])"));
  EXPECT_TRUE(health.body.at("models").at("flash_backup").is_null());
  EXPECT_EQ(health.body.at("uptime_seconds"), 42.5);
  EXPECT_EQ(health.body.at("failover").at("flash").at("active"), true);
  EXPECT_EQ(bj::serialize(health.body).find("\"status\":\"ok\",\"version\""), 1u);

  // Otherwise the fail-over status is a snapshot of at most a quarter second.
  fake_.failover = bj::object{{"flash", bj::object{{"active", false}}}};
  EXPECT_EQ(call("GET", "/health").body.at("failover").at("flash").at("active"), true);
  clock_.advance(0.25);
  EXPECT_EQ(call("GET", "/health").body.at("failover").at("flash").at("active"), false);

  state_.data_dir = "/home/u/.local/share/Lumaro";
  auto status = call("GET", "/_service/status");
  EXPECT_EQ(status.body.at("status"), "running");
  EXPECT_EQ(status.body.at("data_dir"), "/home/u/.local/share/Lumaro");  // a tray adopts only its own
  EXPECT_EQ(status.body.at("port"), 8788);
  EXPECT_EQ(status.body.at("lan_enabled"), false);
  EXPECT_DOUBLE_EQ(status.body.at("uptime_seconds").as_double(), 12.75);  // started 12.5 s ago, then 0.25 s on
}

// Both records that show the host show the address really bound: with an
// empty configured host the server listens on loopback, and says so.
TEST_F(ServiceEndpointsTest, HostShownIsTheOneBound) {
  struct Case {
    const char* configured;
    const char* bound;
    const char* shown;
    const char* browser;
    bool lan;
  };
  const Case cases[] = {
      {"", "127.0.0.1", "127.0.0.1", "127.0.0.1", false},
      {"0.0.0.0", "0.0.0.0", "0.0.0.0", "127.0.0.1", true},
      {"127.0.0.1", "", "127.0.0.1", "127.0.0.1", false},  // before binding: the configuration
  };
  for (const auto& c : cases) {
    auto cfg = std::make_shared<config::AppConfig>(*config::get_config());
    cfg->server.host = c.configured;
    config::set_config_blocking(cfg);
    state_.bound_host = c.bound;
    state_.bound_port = *c.bound ? 40123 : 0;
    auto status = call("GET", "/_service/status").body;
    auto network = call("GET", "/_service/network").body;
    EXPECT_EQ(status.at("host"), c.shown) << c.configured;
    EXPECT_EQ(network.at("bound_host"), c.shown) << c.configured;
    for (const auto* record : {&status, &network}) {
      EXPECT_EQ(record->at("browser_host"), c.browser) << c.configured;
      EXPECT_EQ(record->at("lan_enabled"), c.lan) << c.configured;
    }
    EXPECT_EQ(status.at("port"), *c.bound ? 40123 : 8788);
    EXPECT_EQ(network.at("bound_port"), *c.bound ? 40123 : 8788);
  }
}

// The reload reads the database: it runs on a worker, never on the loop.
TEST_F(ServiceEndpointsTest, EntryCacheReloadRunsOffTheLoop) {
  auto a = call("POST", "/_service/entry-cache-reload");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.at("reloaded"), true);
  EXPECT_NE(fake_.reloaded_on, std::thread::id{});
  EXPECT_NE(fake_.reloaded_on, std::this_thread::get_id());
}

TEST_F(ServiceEndpointsTest, LiveFiguresSumTokens) {
  fake_.models =
      bj::parse(R"({"p:m":{"total_input_tokens":10,"total_output_tokens":4},"q::n":{"total_input_tokens":5}})")
          .as_object();
  auto a = call("GET", "/_service/stats");
  EXPECT_EQ(a.body.at("total_tokens").at("input"), 15);
  EXPECT_EQ(a.body.at("total_tokens").at("output"), 4);
  EXPECT_EQ(a.body.at("models").as_object().size(), 2u);
}

}  // namespace
}  // namespace lumaro::main
