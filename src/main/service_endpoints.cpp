/*
 * Serves the model list, the health and readiness probes and the /_service/ control routes from
 * one table of method, path and handler. add_service_endpoints registers every entry over a single
 * shared Endpoints record that holds the gateway state, the service interfaces and the /health
 * cache. The model routes answer in the OpenAI shape or the Messages shape, chosen per request by
 * asks_in_messages_shape. service_endpoint_whitelist is a middleware that, for /_service/ paths
 * only, refuses peers or Host headers that are not loopback and refuses cross-origin writes. The
 * stop route marks the gateway not ready through GatewayState::accept_stop and requests shutdown
 * after a delay.
 */
#include "main/service_endpoints.h"

#include "base/blocking.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/utf8.h"
#include "config/config.h"
#include "core/network.h"
#include "http/host.h"
#include "protocol/errors.h"
#include "proxy/messages_frontend.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>

namespace lumaro::main {

namespace network = core::network;
namespace {

namespace bj = boost::json;
namespace asio = boost::asio;

const char* const MODEL_DESCRIPTION = "智能模型调度 — 自动分类并路由到最优后端模型";

base::Logger service_endpoints_log() { return base::logger("lumaro.server"); }

http::Reply json(int status, bj::value body) { return http::Response::json(status, body); }

// An empty string becomes JSON null, so an unset model or provider reads as null in /health.
bj::value nullable(const std::string& s) { return s.empty() ? bj::value(nullptr) : bj::value(s); }

// Floors instead of truncating: 1700.9 gives 1700, and -0.5 gives -1.
long whole_seconds(double t) { return static_cast<long>(std::floor(t)); }

// context_window and context_length carry the same value, so a client reading either field gets
// the window.
bj::object model_item(const std::string& id, const std::string& owner, long created, long context) {
  bj::object o;
  o["id"] = id;
  o["object"] = "model";
  o["created"] = created;
  o["owned_by"] = owner;
  o["context_window"] = context;
  o["context_length"] = context;
  return o;
}

// The virtual auto model reports routing's largest context window as its own.
bj::object virtual_item(const GatewayServices& s, long created) {
  long ctx = s.routing.max_context_window();
  bj::object o;
  o["id"] = VIRTUAL_MODEL_AUTO;
  o["object"] = "model";
  o["created"] = created;
  o["owned_by"] = "ondova";
  o["description"] = MODEL_DESCRIPTION;
  o["context_window"] = ctx;
  o["context_length"] = ctx;
  return o;
}

// What the server really listens on: the configured host unless it was empty.
std::string shown_host(const GatewayState& st, const config::AppConfig& cfg) {
  return st.bound_host.empty() ? cfg.server.host : st.bound_host;
}
// A bound port of 0 means the server is not bound yet, so the configured port is shown.
int shown_port(const GatewayState& st, const config::AppConfig& cfg) {
  return st.bound_port ? st.bound_port : cfg.server.port;
}

// How long one serialised fail-over status serves /health. Probes call it
// thousands of times a second; the status changes on an upstream failure
// or a cooldown's whole second, so a quarter second old is still current.
constexpr double FAILOVER_SNAPSHOT_SECONDS = 0.25;

// Cache for /health. text is rebuilt only when the configuration snapshot pointer changes;
// failover is serialised again once it is older than FAILOVER_SNAPSHOT_SECONDS, and failover_taken
// is a monotonic time.
struct HealthHead {
  std::shared_ptr<const config::AppConfig> cfg;
  std::string text;  // the report up to "providers", without its closing brace
  std::string failover;
  double failover_taken = 0;
  bool has_failover = false;
};

// Dumps the report as a JSON object and removes its final character, the closing brace, so health
// can append more fields to the text.
std::string health_head(const config::AppConfig& cfg) {
  const auto& m = cfg.models;
  bj::object endpoints;
  endpoints["claude"] = "POST /v1/messages";
  endpoints["hermes"] = "POST /v1/chat/completions";
  bj::object models;
  models["classifier"] = nullable(m.classifier);
  models["flash"] = nullable(m.flash);
  models["pro"] = nullable(m.pro);
  models["classifier_backup"] = nullable(m.classifier_backup);
  models["flash_backup"] = nullable(m.flash_backup);
  models["pro_backup"] = nullable(m.pro_backup);
  models["classifier_provider"] = nullable(m.classifier_provider);
  models["flash_provider"] = nullable(m.flash_provider);
  models["pro_provider"] = nullable(m.pro_provider);
  bj::array providers;
  // Only the provider names, in configuration order.
  for (const auto& p : cfg.providers) providers.emplace_back(p.name);
  bj::object body;
  body["status"] = "ok";
  body["version"] = base::version();
  body["endpoints"] = std::move(endpoints);
  body["models"] = std::move(models);
  body["providers"] = std::move(providers);
  std::string text = base::json::dump(body);
  text.pop_back();
  return text;
}

long context_for(const GatewayServices& s, const std::string& model, const std::string& provider) {
  return s.routing.context_window(model, provider);
}

// What every handler borrows; the health cache is owned here and touched
// only on the server's loop.
struct Endpoints {
  GatewayState& st;
  const GatewayServices& sv;
  HealthHead health;
};

using EndpointHandler = asio::awaitable<http::Reply> (*)(Endpoints&, http::Request&);

// A Messages client names its protocol version, or uses a key whose entry
// speaks Messages; every other client is an OpenAI one.
asio::awaitable<bool> asks_in_messages_shape(const Endpoints& e, const http::Request& req) {
  // The header's presence is enough; its value is not read.
  if (req.header("anthropic-version")) co_return true;
  const std::string key = proxy::forwarding_key(req);
  // Without a key, or without proxy services mounted, the answer is the OpenAI shape.
  if (key.empty() || !e.sv.proxy) co_return false;
  proxy::EntryPtr entry = co_await e.sv.proxy->entries.authenticate(key);
  // A key that authenticates to no entry gives a null pointer and so the OpenAI shape.
  co_return entry && entry->protocol == "anthropic";
}

// A time as the Messages API writes it: RFC 3339 in UTC.
std::string rfc3339(long seconds) {
  std::time_t t = seconds;
  std::tm utc{};
  // Zero seconds gives 1970-01-01T00:00:00Z, 20 characters, which fits the 32-byte buffer.
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// A model as the Messages API lists it.
bj::object messages_model_item(const std::string& id, long created) {
  return bj::object{{"type", "model"}, {"id", id}, {"display_name", id}, {"created_at", rfc3339(created)}};
}

asio::awaitable<http::Reply> list_models(Endpoints& e, http::Request& req) {
  // The shape is settled first, because authentication may suspend this coroutine.
  const bool messages_shape = co_await asks_in_messages_shape(e, req);
  auto cfg = config::get_config();
  // All items share one created time: the current wall clock, floored.
  long created = whole_seconds(e.st.clock->now());
  bj::array data;
  data.push_back(messages_shape ? messages_model_item(VIRTUAL_MODEL_AUTO, created) : virtual_item(e.sv, created));
  std::vector<std::string> listed;
  for (const auto& p : cfg->providers) {
    for (const auto& model : p.models) {
      // A model offered by several providers is listed once, under the first provider in
      // configuration order: p1 [a, b] and p2 [b, c] give auto, a, b under p1, then c.
      if (std::find(listed.begin(), listed.end(), model) != listed.end()) continue;
      listed.push_back(model);
      data.push_back(messages_shape ? messages_model_item(model, created)
                                    : model_item(model, p.name, created, context_for(e.sv, model, p.name)));
    }
  }
  bj::object body;
  if (messages_shape) {
    // One page holds every model.
    body["data"] = std::move(data);
    body["has_more"] = false;
    body["first_id"] = VIRTUAL_MODEL_AUTO;
    // With no provider model the page holds only auto, so first_id and last_id are both auto.
    body["last_id"] = listed.empty() ? std::string(VIRTUAL_MODEL_AUTO) : listed.back();
    co_return json(200, std::move(body));
  }
  body["object"] = "list";
  body["data"] = std::move(data);
  co_return json(200, std::move(body));
}

asio::awaitable<http::Reply> get_model(Endpoints& e, http::Request& req) {
  const bool messages_shape = co_await asks_in_messages_shape(e, req);
  std::string id(req.path_param("model_id"));
  long created = whole_seconds(e.st.clock->now());
  // auto is answered without reading the configuration.
  if (id == VIRTUAL_MODEL_AUTO)
    co_return json(200, messages_shape ? messages_model_item(id, created) : virtual_item(e.sv, created));
  auto cfg = config::get_config();
  for (const auto& p : cfg->providers) {
    for (const auto& model : p.models) {
      // As in the list, the first provider offering the id is the owner reported.
      if (model != id) continue;
      co_return json(200, messages_shape ? messages_model_item(id, created)
                                         : model_item(id, p.name, created, context_for(e.sv, id, p.name)));
    }
  }
  // The id comes from the path as it was sent: its text is made valid UTF-8.
  const std::string message = "Model '" + base::utf8::sanitize(id) + "' not found";
  // A Messages client gets a not_found_error body; every other client gets the OpenAI error object
  // below.
  if (messages_shape) co_return json(404, protocol::messages_error_body("not_found_error", message));
  bj::object err;
  err["message"] = message;
  err["type"] = "invalid_request_error";
  bj::object body;
  body["error"] = std::move(err);
  co_return json(404, std::move(body));
}

// Probes call /health often: what changes only with the configuration is
// serialised once per snapshot, the fail-over status at most every
// FAILOVER_SNAPSHOT_SECONDS.
asio::awaitable<http::Reply> health(Endpoints& e, http::Request&) {
  HealthHead& head = e.health;
  auto cfg = config::get_config();
  const double now = e.st.clock->monotonic();
  // Compares snapshot pointers, not contents: any newly set configuration rebuilds the text and
  // also forces a fresh fail-over status.
  if (head.cfg != cfg) {
    head.text = health_head(*cfg);
    head.cfg = std::move(cfg);
    head.has_failover = false;
  }
  // Refreshes when none is held, when 0.25 s have passed, or when the monotonic reading is earlier
  // than the last snapshot. Taken at 10.0, a request at 10.2 reuses it and one at 10.25 refreshes
  // it.
  if (!head.has_failover || now - head.failover_taken >= FAILOVER_SNAPSHOT_SECONDS || now < head.failover_taken) {
    head.failover = base::json::dump(e.sv.routing.failover_status());
    head.failover_taken = now;
    head.has_failover = true;
  }
  // Joins the strings directly, so per request only the uptime is serialised.
  std::string body = head.text;
  body += R"(,"failover":)";
  body += head.failover;
  body += R"(,"uptime_seconds":)";
  body += base::json::dump(bj::value(e.sv.figures.uptime_seconds()));
  body += '}';
  co_return http::Response{200, {{"content-type", "application/json"}}, std::move(body)};
}

asio::awaitable<http::Reply> ready(Endpoints& e, http::Request&) {
  bj::object body;
  // Cleared for good by accept_stop once a stop is accepted.
  if (e.st.main_server_ready.load()) {
    body["status"] = "ready";
    co_return json(200, std::move(body));
  }
  body["status"] = "not_ready";
  body["reason"] = "startup_or_shutdown_in_progress";
  co_return json(503, std::move(body));
}

asio::awaitable<http::Reply> service_status(Endpoints& e, http::Request&) {
  auto cfg = config::get_config();
  bj::object body;
  body["status"] = "running";
  body["pid"] = static_cast<long>(::getpid());
  const std::string host = shown_host(e.st, *cfg);
  body["port"] = shown_port(e.st, *cfg);
  body["host"] = host;
  body["browser_host"] = network::get_browser_host(host);
  body["lan_enabled"] = network::is_lan_enabled(host);
  // Wall-clock time since server_start_time, while /health and /_service/stats report the figures'
  // uptime.
  body["uptime_seconds"] = e.st.clock->now() - e.st.server_start_time;
  body["health"] = "ok";
  body["data_dir"] = e.st.data_dir;
  co_return json(200, std::move(body));
}

asio::awaitable<http::Reply> service_stop(Endpoints& e, http::Request& req) {
  // Pointers are copied out for the timer's handler; the state and process object must still exist
  // when it fires, half a second after this coroutine has returned.
  GatewayState* st = &e.st;
  GatewayProcess* process = &e.sv.process;
  auto provided = req.header("X-Stop-Token");
  std::string client = req.peer_address.empty() ? "?" : req.peer_address;
  // The User-Agent passes through log_safe before it is logged; a missing one is logged as "?".
  std::string agent = req.header("User-Agent") ? base::log_safe(*req.header("User-Agent")) : "?";
  service_endpoints_log()->warn("[kill] /_service/stop invoked from {} (pid={}) | UA={} has_token={}", client,
                                static_cast<long>(::getpid()), agent, provided ? "True" : "False");
  // Valid only when a token is sent, one was written at start-up, and the two compare equal in
  // constant time; while stop_token is empty, every request is rejected.
  bool valid = provided && !st->stop_token.empty() && base::crypto::constant_time_equals(*provided, st->stop_token);
  if (!valid) {
    // Only the presence and length of a rejected token are logged: a token
    // of the right length with a wrong tail must not leak its head either.
    service_endpoints_log()->warn("[kill] /_service/stop REJECTED: invalid/missing token (provided={}, client={})",
                                  provided ? "<" + std::to_string(provided->size()) + " chars>" : std::string("None"),
                                  client);
    bj::object body;
    body["error"] = "Invalid stop token";
    co_return json(403, std::move(body));
  }
  // Not ready from now on. The signal that starts the graceful shutdown
  // comes half a second later, after the answer, and only once: a repeated
  // request must not count as the second signal that cuts the grace short.
  if (st->accept_stop()) {
    auto executor = co_await asio::this_coro::executor;
    // The timer is captured in its own handler, so it lives until it fires; a wait that ends with
    // an error code skips the shutdown.
    auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::milliseconds(500));
    timer->async_wait([timer, process](boost::system::error_code ec) {
      if (!ec) process->request_shutdown();
    });
  }
  // A repeated valid request also gets 200 and stopping, without a second signal.
  bj::object body;
  body["status"] = "stopping";
  co_return json(200, std::move(body));
}

asio::awaitable<http::Reply> service_ping(Endpoints& e, http::Request&) {
  bj::object body;
  body["status"] = "ok";
  body["timestamp"] = e.st.clock->now();
  co_return json(200, std::move(body));
}

asio::awaitable<http::Reply> service_network(Endpoints& e, http::Request&) {
  auto cfg = config::get_config();
  const std::string host = shown_host(e.st, *cfg);
  bj::object body;
  body["bound_host"] = host;
  body["bound_port"] = shown_port(e.st, *cfg);
  body["browser_host"] = network::get_browser_host(host);
  body["lan_enabled"] = network::is_lan_enabled(host);
  // The address lookup may ask the resolver for the host name.
  auto ip = co_await base::run_blocking([] { return network::get_local_ip_blocking(); });
  // When no address is found, local_ip is null.
  body["local_ip"] = ip ? bj::value(*ip) : bj::value(nullptr);
  co_return json(200, std::move(body));
}

asio::awaitable<http::Reply> service_stats(Endpoints& e, http::Request&) {
  bj::object models = co_await e.sv.figures.live_models();
  double input = 0, output = 0;
  // Adds up token counts over every record that is an object, skipping other records and any count
  // that is not a number. {a: {total_input_tokens: 10}, b: {total_input_tokens: 5,
  // total_output_tokens: 3}} gives input 15 and output 3.
  for (const auto& kv : models) {
    if (!kv.value().is_object()) continue;
    const auto& rec = kv.value().get_object();
    if (auto it = rec.find("total_input_tokens"); it != rec.end() && it->value().is_number())
      input += it->value().to_number<double>();
    if (auto it = rec.find("total_output_tokens"); it != rec.end() && it->value().is_number())
      output += it->value().to_number<double>();
  }
  bj::object totals;
  // The sums are kept as double and truncated to whole numbers here.
  totals["input"] = static_cast<std::int64_t>(input);
  totals["output"] = static_cast<std::int64_t>(output);
  bj::object body;
  body["uptime_seconds"] = e.sv.figures.uptime_seconds();
  body["models"] = std::move(models);
  body["total_tokens"] = std::move(totals);
  co_return json(200, std::move(body));
}

asio::awaitable<http::Reply> service_downloads(Endpoints& e, http::Request&) {
  bj::object body;
  body["downloads"] = e.sv.process.download_tasks();
  co_return json(200, std::move(body));
}

asio::awaitable<http::Reply> service_entry_cache_reload(Endpoints& e, http::Request&) {
  // The reload reads the database, so it runs on the worker pool while this coroutine waits.
  co_await base::run_blocking([&entries = e.sv.entries] { entries.reload_cache_blocking(); });
  bj::object body;
  body["status"] = "ok";
  body["reloaded"] = true;
  co_return json(200, std::move(body));
}

asio::awaitable<http::Reply> service_entry_activity(Endpoints& e, http::Request&) {
  bj::object body;
  body["activity"] = e.sv.entries.activity();
  co_return json(200, std::move(body));
}

struct Endpoint {
  const char* method;
  const char* path;
  EndpointHandler handler;
};

// Each entry is registered with the router in this order.
constexpr Endpoint ENDPOINTS[] = {
    {"GET", "/v1/models", list_models},
    {"GET", "/v1/models/{model_id}", get_model},
    {"GET", "/health", health},
    {"GET", "/ready", ready},
    {"GET", "/_service/status", service_status},
    {"POST", "/_service/stop", service_stop},
    {"POST", "/_service/ping", service_ping},
    {"GET", "/_service/network", service_network},
    {"GET", "/_service/stats", service_stats},
    {"GET", "/_service/downloads", service_downloads},
    {"POST", "/_service/entry-cache-reload", service_entry_cache_reload},
    {"GET", "/_service/entry-activity", service_entry_activity},
};

}  // namespace

http::Middleware service_endpoint_whitelist() {
  return [](http::Request& req) -> asio::awaitable<std::optional<http::Response>> {
    // Other paths are not checked here; nullopt lets the request go on.
    if (!req.path.starts_with("/_service/")) co_return std::nullopt;
    bj::object body;
    // Both the peer address and the Host header must be loopback, so a loopback peer that names
    // another host is refused as well.
    if (!network::is_localhost(req.peer_address) || !http::host_is_loopback(req.host)) {
      body["error"] = "Internal endpoint — localhost only";
      co_return http::Response::json(403, body);
    }
    // A page of any site can make the browser post here; only pages of this
    // very origin, or programs (which send no Origin), may change anything.
    auto origin = req.header("origin");
    if (req.method != "GET" && req.method != "HEAD" && origin && *origin != "http://" + req.host) {
      body["error"] = "cross-origin request refused";
      co_return http::Response::json(403, body);
    }
    co_return std::nullopt;
  };
}

void add_service_endpoints(http::Router& router, GatewayState& state, const GatewayServices& services) {
  // Shared by the routes, which live as long as the router.
  auto endpoints = std::make_shared<Endpoints>(Endpoints{state, services, {}});
  for (const Endpoint& e : ENDPOINTS) {
    router.add(e.method, e.path,
               [endpoints, handler = e.handler](http::Request& req) { return handler(*endpoints, req); });
  }
}

}  // namespace lumaro::main
