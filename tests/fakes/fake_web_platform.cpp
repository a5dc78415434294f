#include "fakes/fake_web_platform.h"

#include "base/json.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace lumaro::fakes {

namespace net = boost::asio;
namespace bj = boost::json;

struct FakeWebPlatform::State {
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<std::string, std::deque<PlatformReply>> once;
  std::map<std::string, PlatformReply> standing;
  std::map<std::string, bj::object> accounts;
  std::map<std::string, bj::array> registry_rows;
  std::map<std::string, bj::array> api_keys;
  std::map<std::string, bj::array> categories;
  IntakeBehaviour feedback;
  IntakeBehaviour usage;
  int feedback_ids = 0;
  RegistryMode registry_mode = RegistryMode::ok;
  double registry_stall = 16;
  const SigningKey registry_key = SigningKey::generate();
  std::vector<RecordedRequest> requests;

  static std::string key(const std::string& method, const std::string& path) { return method + " " + path; }
};

namespace {

std::string session_cookie(const http::Request& request) {
  return http::find_cookie(request.headers, "lu_session").value_or("");
}

std::string strip_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

http::Response to_response(const PlatformReply& reply) {
  http::Response response;
  if (reply.json) {
    response = http::Response::json(reply.status, *reply.json);
  } else {
    response = http::Response::text(reply.status, reply.body.value_or(""));
  }
  for (const auto& cookie : reply.set_cookies) response.headers.emplace_back("Set-Cookie", cookie);
  for (const auto& header : reply.headers) response.headers.push_back(header);
  if (reply.sign_with) {
    const std::string signed_bytes = reply.sign_other_bytes ? response.body + " " : response.body;
    response.headers.emplace_back("X-Signature", strip_line_end(reply.sign_with->sign_base64(signed_bytes)));
  }
  return response;
}

// The script registry's answer to `token` in the current mode (state locked).
PlatformReply registry_reply(const FakeWebPlatform::State& state, const http::Request& request,
                             const std::string& token) {
  auto rows = state.registry_rows.find(token);
  if (rows == state.registry_rows.end()) return PlatformReply::with_json(401, bj::object{{"error", "unauthorized"}});
  PlatformReply reply;
  switch (state.registry_mode) {
    case RegistryMode::unauthorized: return PlatformReply::with_json(401, bj::object{{"error", "unauthorized"}});
    case RegistryMode::forbidden: return PlatformReply::with_json(403, bj::object{{"error", "forbidden"}});
    case RegistryMode::redirect_to_login:
      reply = PlatformReply::with_text(302, "");
      reply.headers.emplace_back("Location", "http://" + request.host + "/login?next=" + REGISTRY_PATH);
      return reply;
    case RegistryMode::not_json: reply = PlatformReply::with_text(200, "<html>维护中</html>"); break;
    case RegistryMode::empty_list: reply = PlatformReply::with_json(200, bj::object{{"apps", bj::array{}}}); break;
    default: reply = PlatformReply::with_json(200, bj::object{{"apps", rows->second}}); break;
  }
  if (state.registry_mode == RegistryMode::stall) reply.delay = state.registry_stall;
  if (state.registry_mode != RegistryMode::missing_signature) reply.sign_with = &state.registry_key;
  reply.sign_other_bytes = state.registry_mode == RegistryMode::bad_signature;
  return reply;
}

// GET of a per-session list: {member: list}, or 401 for an unknown session.
PlatformReply session_list(const std::map<std::string, bj::array>& lists, const std::string& token,
                           const char* member) {
  auto found = lists.find(token);
  if (found == lists.end()) return PlatformReply::with_json(401, bj::object{{"error", "unauthorized"}});
  return PlatformReply::with_json(200, bj::object{{member, found->second}});
}

// The intake's answer under `behaviour`; `accepted` is the body of an ok.
// Returns std::nullopt for a dropped connection (state locked).
std::optional<PlatformReply> intake_reply(IntakeBehaviour& behaviour, bj::object accepted) {
  switch (behaviour.mode) {
    case IntakeMode::not_ok:
      return PlatformReply::with_json(200, bj::object{{"status", "error"}, {"message", "rejected"}});
    case IntakeMode::unauthorized:
      return PlatformReply::with_json(401, bj::object{{"detail", "invalid service token"}});
    case IntakeMode::unavailable: return PlatformReply::with_json(503, bj::object{{"detail", "unavailable"}});
    case IntakeMode::fail_then_ok:
      if (behaviour.failures > 0) {
        --behaviour.failures;
        return PlatformReply::with_json(503, bj::object{{"detail", "unavailable"}});
      }
      break;
    case IntakeMode::not_json: return PlatformReply::with_text(200, "<html>维护中</html>");
    case IntakeMode::drop: return std::nullopt;
    default: break;
  }
  PlatformReply reply = PlatformReply::with_json(200, std::move(accepted));
  if (behaviour.mode == IntakeMode::slow) reply.delay = behaviour.delay;
  return reply;
}

std::size_t reports_in(const std::string& body) {
  auto parsed = base::json::parse_object(body);
  const bj::array* reports = parsed ? base::json::get_array(*parsed, "reports") : nullptr;
  return reports ? reports->size() : 0;
}

}  // namespace

FakeWebPlatform::FakeWebPlatform() : state_(std::make_shared<State>()) {
  auto state = state_;
  // A fallback route, not middleware: middleware runs before the body is read.
  http::Router router;
  router.set_fallback([state](http::Request& request) -> net::awaitable<http::Reply> {
    std::optional<PlatformReply> reply;
    {
      std::lock_guard lock(state->mu);
      state->requests.push_back({request.method, request.path, request.query, request.headers, request.body});
      const std::string key = State::key(request.method, request.path);
      if (auto it = state->once.find(key); it != state->once.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
      } else if (auto st = state->standing.find(key); st != state->standing.end()) {
        reply = st->second;
      } else if (key == std::string("GET ") + REGISTRY_PATH) {
        reply = registry_reply(*state, request, session_cookie(request));
      } else if (key == "GET /api/api-keys") {
        reply = session_list(state->api_keys, session_cookie(request), "keys");
      } else if (key == "GET /api/categories") {
        reply = session_list(state->categories, session_cookie(request), "categories");
      } else if (key == std::string("POST ") + FEEDBACK_PATH) {
        const std::string id = "fb-" + std::to_string(++state->feedback_ids);
        reply = intake_reply(state->feedback, bj::object{{"status", "ok"}, {"feedback_id", id}});
      } else if (key == std::string("POST ") + USAGE_REPORT_PATH) {
        reply = intake_reply(state->usage, bj::object{{"status", "ok"}, {"upserted", reports_in(request.body)}});
      } else if (key == "GET /api/user") {
        auto account = state->accounts.find(session_cookie(request));
        reply = account == state->accounts.end() ? PlatformReply::with_json(401, bj::object{{"error", "unauthorized"}})
                                                 : PlatformReply::with_json(200, bj::object{{"user", account->second}});
      } else {
        reply = PlatformReply::with_json(404, bj::object{{"error", "not scripted: " + key}});
      }
      state->arrived.notify_all();
    }
    if (!reply) throw http::AbortConnection();
    if (reply->delay > 0) {
      net::steady_timer timer(co_await net::this_coro::executor,
                              std::chrono::milliseconds(static_cast<long>(reply->delay * 1000)));
      co_await timer.async_wait(net::use_awaitable);
    }
    co_return to_response(*reply);
  });
  // A stalled answer must not hold up the fake's destruction for long.
  http::ServerOptions options;
  options.shutdown_grace = 0.5;
  server_ = std::make_unique<TestServer>(std::move(router), std::vector<http::Middleware>{}, std::move(options));
}

FakeWebPlatform::~FakeWebPlatform() = default;

void FakeWebPlatform::on(const std::string& method, const std::string& path, PlatformReply reply) {
  std::lock_guard lock(state_->mu);
  state_->standing[State::key(method, path)] = std::move(reply);
}

void FakeWebPlatform::once(const std::string& method, const std::string& path, PlatformReply reply) {
  std::lock_guard lock(state_->mu);
  state_->once[State::key(method, path)].push_back(std::move(reply));
}

void FakeWebPlatform::add_account(const std::string& token, bj::object user) {
  std::lock_guard lock(state_->mu);
  state_->accounts[token] = std::move(user);
}

std::vector<RecordedRequest> FakeWebPlatform::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<RecordedRequest> FakeWebPlatform::requests_to(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

bool FakeWebPlatform::wait_for_requests(const std::string& method, const std::string& path, std::size_t count,
                                        double timeout_seconds) const {
  std::unique_lock lock(state_->mu);
  return state_->arrived.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] {
    std::size_t n = 0;
    for (const auto& r : state_->requests) n += r.method == method && r.path == path;
    return n >= count;
  });
}

void FakeWebPlatform::set_registry_apps(const std::string& token, bj::array rows) {
  std::lock_guard lock(state_->mu);
  state_->registry_rows[token] = std::move(rows);
}

void FakeWebPlatform::set_registry_mode(RegistryMode mode, double stall_seconds) {
  std::lock_guard lock(state_->mu);
  state_->registry_mode = mode;
  state_->registry_stall = stall_seconds;
}

void FakeWebPlatform::set_api_keys(const std::string& token, bj::array keys) {
  std::lock_guard lock(state_->mu);
  state_->api_keys[token] = std::move(keys);
}

void FakeWebPlatform::set_categories(const std::string& token, bj::array categories) {
  std::lock_guard lock(state_->mu);
  state_->categories[token] = std::move(categories);
}

void FakeWebPlatform::set_feedback_mode(IntakeBehaviour behaviour) {
  std::lock_guard lock(state_->mu);
  state_->feedback = behaviour;
}

void FakeWebPlatform::set_usage_mode(IntakeBehaviour behaviour) {
  std::lock_guard lock(state_->mu);
  state_->usage = behaviour;
}

const SigningKey& FakeWebPlatform::registry_key() const { return state_->registry_key; }

bj::object platform_user(const std::string& id, const std::string& nickname) {
  return {{"id", id}, {"phone", "13800000000"}, {"nickname", nickname}, {"avatar_url", ""}};
}

}  // namespace lumaro::fakes
