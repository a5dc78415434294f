// The gateway and a fake provider for the client-library tests: starts a
// FakeUpstream and Ondova-Pro --server against it (providers and entries as in
// the process tests), prints one JSON line with their addresses, the
// gateway's port and data directory (for ondova-cli) and a control address,
// and serves until its standard input closes. The control server lets
// a test script the provider's next replies, read what the provider received
// and read the gateway's request records.
//
//   gateway_env <path/to/Ondova-Pro> [--no-default-provider]
//
// With --no-default-provider the volcano section has no address: the
// default main models are then served by no provider.
//
// Control routes (JSON): GET /requests, POST /reset, POST /push
// {status, json | events, delay, path}, POST /require-reasoning (Chat
// requests are refused as a thinking model refuses a tool turn without its
// reasoning, until the next reset), POST /require-signed-reasoning (the
// same, and refused too without the signed reasoning_details entry, see
// FakeUpstream::require_signed_reasoning), GET /records, GET /gateway-log,
// POST /dashboard {home}: starts the dashboard in this process (replacing
// the one before) over the gateway's database and port, configuring the
// applications of `home` with the script registry unreachable (the built-in
// scripts serve); answers {url, token}, the token admitted as X-Service-Token.

#include "base/blocking.h"
#include "base/json.h"
#include "base/text.h"
#include "fakes/dashboard_under_test.h"
#include "fakes/fake_upstream.h"
#include "fakes/server_under_test.h"
#include "fakes/test_server.h"
#include "integration/proxy_seed.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

namespace {

namespace bj = boost::json;
namespace net = boost::asio;
using namespace lumaro;

// The two single-slot models give the queue time-out.
constexpr const char* EXTRA_CONFIG =
    "concurrency: {per_model: {m-ds: 1, m-both: 1}, queue_timeout: {entry_specific: 1}}\n";

constexpr const char* DASHBOARD_TOKEN = "interop-dashboard-token";
constexpr const char* NOWHERE = "http://127.0.0.1:9";  // nothing listens there

bj::object recorded(const fakes::RecordedRequest& request) {
  bj::object headers;
  for (const auto& [name, value] : request.headers) {
    headers[base::text::ascii_lower(name)] = value;
  }
  bj::value body(bj::string(request.body));
  if (auto parsed = base::json::parse_object(request.body)) body = std::move(*parsed);
  return bj::object{
      {"method", request.method}, {"path", request.path}, {"headers", std::move(headers)}, {"body", std::move(body)}};
}

fakes::ScriptedReply scripted(const bj::object& spec) {
  fakes::ScriptedReply reply;
  reply.status = static_cast<int>(base::json::get_int(spec, "status", 200));
  if (const auto* json = spec.if_contains("json")) reply.json = *json;
  if (const auto* events = base::json::get_array(spec, "events")) {
    for (const auto& event : *events) {
      if (event.is_string()) reply.events.emplace_back(event.as_string());
    }
  }
  reply.delay = base::json::get_number(spec, "delay", 0);
  reply.path = base::json::get_string(spec, "path", "");
  return reply;
}

bj::array read_records(const std::filesystem::path& db_path) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db,
                      "SELECT status, error_type, target_model, provider, entry_id, protocol, input_tokens, "
                      "output_tokens FROM request_log ORDER BY id");
  bj::array rows;
  while (q.executeStep()) {
    rows.push_back(bj::object{{"status", q.getColumn(0).getString()},
                              {"error_type", q.getColumn(1).getString()},
                              {"target_model", q.getColumn(2).getString()},
                              {"provider", q.getColumn(3).getString()},
                              {"entry_id", q.getColumn(4).getString()},
                              {"protocol", q.getColumn(5).getString()},
                              {"input_tokens", q.getColumn(6).getInt64()},
                              {"output_tokens", q.getColumn(7).getInt64()}});
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const bool default_provider = argc == 2;
  if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "--no-default-provider")) {
    std::cerr << "usage: gateway_env <path/to/Ondova-Pro> [--no-default-provider]\n";
    return 2;
  }
  try {
    // Fixes the dashboard's folders (environment variables) before any thread runs.
    fakes::dashboard_test_data_dir();
    fakes::FakeUpstream upstream;
    fakes::ServerUnderTestOptions options;
    options.env = {{"LU_LOG_LEVEL", "INFO"}};
    options.prepare = [&](const std::filesystem::path& data) {
      proxytest::seed_gateway(data, upstream.url(), EXTRA_CONFIG, default_provider);
    };
    fakes::ServerUnderTest gateway(argv[1], options);
    const auto db_path = gateway.data_dir() / "stats.db";

    http::Router control;
    control.add("GET", "/requests", [&](http::Request&) -> net::awaitable<http::Reply> {
      bj::array all;
      for (const auto& request : upstream.requests()) all.push_back(recorded(request));
      co_return http::Response::json(200, all);
    });
    control.add("POST", "/reset", [&](http::Request&) -> net::awaitable<http::Reply> {
      upstream.reset();
      co_return http::Response::empty(204);
    });
    control.add("POST", "/push", [&](http::Request& request) -> net::awaitable<http::Reply> {
      auto spec = base::json::parse_object(request.body);
      if (!spec) co_return http::Response::json(400, bj::object{{"error", "a JSON object is expected"}});
      upstream.push(scripted(*spec));
      co_return http::Response::empty(204);
    });
    control.add("POST", "/require-reasoning", [&](http::Request&) -> net::awaitable<http::Reply> {
      upstream.require_reasoning(true);
      co_return http::Response::empty(204);
    });
    control.add("POST", "/require-signed-reasoning", [&](http::Request&) -> net::awaitable<http::Reply> {
      upstream.require_signed_reasoning(true);
      co_return http::Response::empty(204);
    });
    control.add("GET", "/records", [&](http::Request&) -> net::awaitable<http::Reply> {
      auto rows = co_await base::run_blocking([&] { return read_records(db_path); });
      co_return http::Response::json(200, rows);
    });
    control.add("GET", "/gateway-log", [&](http::Request&) -> net::awaitable<http::Reply> {
      co_return http::Response::text(200, gateway.stderr_text());
    });
    // One dashboard at a time: every one of this process uses the same data directory.
    std::mutex dashboard_mutex;
    std::unique_ptr<fakes::DashboardUnderTest> dashboard;
    control.add("POST", "/dashboard", [&](http::Request& request) -> net::awaitable<http::Reply> {
      auto spec = base::json::parse_object(request.body);
      const std::filesystem::path home = spec ? base::json::get_string(*spec, "home") : "";
      if (!home.is_absolute()) {
        co_return http::Response::json(400, bj::object{{"error", "home: an absolute folder is expected"}});
      }
      auto start = [&, home] {
        std::lock_guard lock(dashboard_mutex);
        dashboard.reset();
        fakes::DashboardUnderTestOptions options;
        options.service_token = DASHBOARD_TOKEN;
        options.web_url = NOWHERE;
        options.gateway_port = gateway.port();
        options.stats_db_path = db_path.string();
        options.home = home;
        dashboard = std::make_unique<fakes::DashboardUnderTest>(options);
        return dashboard->url();
      };
      const std::string url = co_await base::run_blocking(start);
      co_return http::Response::json(200, bj::object{{"url", url}, {"token", DASHBOARD_TOKEN}});
    });
    fakes::TestServer control_server(std::move(control));

    std::cout << base::json::dump(bj::object{{"gateway", gateway.base_url()},
                                             {"port", gateway.port()},
                                             {"dataDir", gateway.data_dir().string()},
                                             {"upstream", upstream.url()},
                                             {"control", control_server.url()}})
              << std::endl;
    // Serve until the test runner closes our standard input (or dies).
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    control_server.stop();
    {
      std::lock_guard lock(dashboard_mutex);
      dashboard.reset();
    }
    const bool stopped = gateway.stop();
    if (!stopped) std::cerr << gateway.stderr_text();
    // Joined before the exit handlers run: a worker that ends after them
    // leaves its thread state to the leak checker.
    base::shutdown_worker_pool_blocking();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "gateway_env: " << e.what() << '\n';
    return 1;
  }
}
