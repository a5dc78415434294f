/*
 * Serves scripted HTTP answers from a TestServer whose only route, the fallback, logs each request
 * and then picks its answer under one mutex. It tries a queued one-shot reply for the method and
 * path, then a standing one, then the built-in script registry, prompt registry or account lookup,
 * and otherwise sends a 404 naming the unscripted key. Scripts, accounts, registry data and the
 * log all live in a State shared between the handler and the public setters, which may run on
 * other threads. The chosen reply's delay is waited out after the lock is released. The reply is
 * then turned into a response with its cookies, headers and optional signature.
 */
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

// Everything the handler and the setters share. mu guards every field except registry_key, which
// is const once generated. arrived wakes wait_for_requests each time a request is logged.
struct FakeWebPlatform::State {
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<std::string, std::deque<PlatformReply>> once;
  std::map<std::string, PlatformReply> standing;
  std::map<std::string, bj::object> accounts;
  std::map<std::string, bj::array> registry_rows;
  std::map<std::string, std::string> registry_prompts;
  RegistryMode registry_mode = RegistryMode::ok;
  // Seconds a stalled registry answer waits. set_registry_mode overwrites this on every call.
  double registry_stall = 16;
  const SigningKey registry_key = SigningKey::generate();
  std::vector<RecordedRequest> requests;

  // Scripts are keyed by method and path joined with a space, e.g. "GET /api/user". The path
  // carries no query, because the handler keys on request.path.
  static std::string key(const std::string& method, const std::string& path) { return method + " " + path; }
};

namespace {

// The lu_session cookie, or an empty token when the request has none, so a request without the
// cookie is looked up under that token.
std::string session_cookie(const http::Request& request) {
  return http::find_cookie(request.headers, "lu_session").value_or("");
}

// Trims any trailing CR and LF so the base64 signature fits on a single header line.
std::string strip_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// json wins over body when both are set; a reply with neither sends an empty text body.
http::Response to_response(const PlatformReply& reply) {
  http::Response response;
  if (reply.json) {
    response = http::Response::json(reply.status, *reply.json);
  } else {
    response = http::Response::text(reply.status, reply.body.value_or(""));
  }
  // Each cookie goes out as its own Set-Cookie field rather than being joined into one.
  for (const auto& cookie : reply.set_cookies) response.headers.emplace_back("Set-Cookie", cookie);
  for (const auto& header : reply.headers) response.headers.push_back(header);
  if (reply.sign_with) {
    // With sign_other_bytes the signature covers the body plus one space. It is well formed but
    // fails to verify against the bytes actually sent.
    const std::string signed_bytes = reply.sign_other_bytes ? response.body + " " : response.body;
    response.headers.emplace_back("X-Signature", strip_line_end(reply.sign_with->sign_base64(signed_bytes)));
  }
  return response;
}

// A registry answer of `payload` in the current mode (state locked); the
// empty_list mode answers `empty` instead.
PlatformReply registry_mode_reply(const FakeWebPlatform::State& state, const http::Request& request, bj::object payload,
                                  bj::object empty) {
  PlatformReply reply;
  switch (state.registry_mode) {
    case RegistryMode::unauthorized: return PlatformReply::with_json(401, bj::object{{"error", "unauthorized"}});
    case RegistryMode::forbidden: return PlatformReply::with_json(403, bj::object{{"error", "forbidden"}});
    case RegistryMode::redirect_to_login:
      reply = PlatformReply::with_text(302, "");
      reply.headers.emplace_back("Location", "http://" + request.host + "/login?next=" + request.path);
      return reply;
    case RegistryMode::not_json: reply = PlatformReply::with_text(200, "<html>维护中</html>"); break;
    case RegistryMode::empty_list: reply = PlatformReply::with_json(200, std::move(empty)); break;
    // ok, stall, bad_signature and missing_signature all answer the payload; they differ only in
    // the steps after the switch.
    default: reply = PlatformReply::with_json(200, std::move(payload)); break;
  }
  if (state.registry_mode == RegistryMode::stall) reply.delay = state.registry_stall;
  // The reply points at the State's key. That stays valid because the handler using the reply
  // holds the State's shared_ptr.
  if (state.registry_mode != RegistryMode::missing_signature) reply.sign_with = &state.registry_key;
  reply.sign_other_bytes = state.registry_mode == RegistryMode::bad_signature;
  return reply;
}

// The script registry's answer to `token` in the current mode (state locked).
PlatformReply registry_reply(const FakeWebPlatform::State& state, const http::Request& request,
                             const std::string& token) {
  auto rows = state.registry_rows.find(token);
  // A session without rows gets 401 whatever the mode, so modes only shape the answers to known
  // sessions.
  if (rows == state.registry_rows.end()) return PlatformReply::with_json(401, bj::object{{"error", "unauthorized"}});
  return registry_mode_reply(state, request, bj::object{{"apps", rows->second}}, bj::object{{"apps", bj::array{}}});
}

// One app's agent prompt in the current mode (state locked); 404 without one.
PlatformReply prompt_reply(const FakeWebPlatform::State& state, const http::Request& request) {
  // The app id is the rest of the path, e.g. /api/admin/prompts/app7 gives app7. The handler calls
  // this only once the path starts with the prefix, so substr stays in range.
  const std::string app_id = request.path.substr(std::string_view(REGISTRY_PROMPT_PREFIX).size());
  auto prompt = state.registry_prompts.find(app_id);
  // An unknown app gets 404 in every mode, before the mode is consulted.
  if (prompt == state.registry_prompts.end()) return PlatformReply::with_json(404, bj::object{{"detail", "Not Found"}});
  return registry_mode_reply(state, request, bj::object{{"prompt", prompt->second}}, bj::object{{"prompt", ""}});
}

}  // namespace

FakeWebPlatform::FakeWebPlatform() : state_(std::make_shared<State>()) {
  // The handler captures its own copy of the shared_ptr, so State lives as long as the route does.
  auto state = state_;
  // A fallback route, not middleware: middleware runs before the body is read.
  http::Router router;
  router.set_fallback([state](http::Request& request) -> net::awaitable<http::Reply> {
    std::optional<PlatformReply> reply;
    {
      std::lock_guard lock(state->mu);
      // Each request is logged before matching, so unscripted ones that get the 404 also appear in
      // requests().
      state->requests.push_back({request.method, request.path, request.query, request.headers, request.body});
      const std::string key = State::key(request.method, request.path);
      // An emptied one-shot queue stays in the map; the emptiness check lets the standing reply
      // take over.
      if (auto it = state->once.find(key); it != state->once.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
      } else if (auto st = state->standing.find(key); st != state->standing.end()) {
        // A standing reply is copied, so it stays for later requests.
        reply = st->second;
      } else if (key == std::string("GET ") + REGISTRY_PATH) {
        reply = registry_reply(*state, request, session_cookie(request));
      } else if (request.method == "GET" && request.path.starts_with(REGISTRY_PROMPT_PREFIX)) {
        reply = prompt_reply(*state, request);
      } else if (key == "GET /api/user") {
        auto account = state->accounts.find(session_cookie(request));
        reply = account == state->accounts.end() ? PlatformReply::with_json(401, bj::object{{"error", "unauthorized"}})
                                                 : PlatformReply::with_json(200, bj::object{{"user", account->second}});
      } else {
        reply = PlatformReply::with_json(404, bj::object{{"error", "not scripted: " + key}});
      }
      // Notifies while still holding the lock and after the request is in the log, so a waiter's
      // predicate sees it.
      state->arrived.notify_all();
    }
    // The delay runs outside the lock, so a slow answer does not block other requests or the
    // setters. For example, a delay of 0.3 becomes a 300 ms timer.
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
  // No middleware is passed; the fallback route handles every request.
  server_ = std::make_unique<TestServer>(std::move(router), std::vector<http::Middleware>{}, std::move(options));
}

FakeWebPlatform::~FakeWebPlatform() = default;

// Replaces any earlier standing reply for the same method and path.
void FakeWebPlatform::on(const std::string& method, const std::string& path, PlatformReply reply) {
  std::lock_guard lock(state_->mu);
  state_->standing[State::key(method, path)] = std::move(reply);
}

// Appends, so several one-shot replies for one key are served first in, first out.
void FakeWebPlatform::once(const std::string& method, const std::string& path, PlatformReply reply) {
  std::lock_guard lock(state_->mu);
  state_->once[State::key(method, path)].push_back(std::move(reply));
}

// A later call for the same token replaces the user.
void FakeWebPlatform::add_account(const std::string& token, bj::object user) {
  std::lock_guard lock(state_->mu);
  state_->accounts[token] = std::move(user);
}

// Returns a copy, so callers read it without holding the lock.
std::vector<RecordedRequest> FakeWebPlatform::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// Filters one snapshot taken under the lock; requests logged after it are not included.
std::vector<RecordedRequest> FakeWebPlatform::requests_to(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

// Returns false if fewer than `count` matching requests are logged when the timeout passes. The
// predicate recounts the whole log on each notification.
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

void FakeWebPlatform::set_registry_prompt(const std::string& app_id, std::string text) {
  std::lock_guard lock(state_->mu);
  state_->registry_prompts[app_id] = std::move(text);
}

// Both registry paths read the mode at request time, so a change applies from the next request.
// stall_seconds is stored whatever the mode.
void FakeWebPlatform::set_registry_mode(RegistryMode mode, double stall_seconds) {
  std::lock_guard lock(state_->mu);
  state_->registry_mode = mode;
  state_->registry_stall = stall_seconds;
}

// A reference into State that stays valid as long as the fake does.
const SigningKey& FakeWebPlatform::registry_key() const { return state_->registry_key; }

// The phone is fixed and the avatar empty; only id and nickname vary.
bj::object platform_user(const std::string& id, const std::string& nickname) {
  return {{"id", id}, {"phone", "13800000000"}, {"nickname", nickname}, {"avatar_url", ""}};
}

}  // namespace lumaro::fakes
