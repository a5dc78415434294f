// A fake of the maker's web platform on 127.0.0.1 (plain HTTP), for the
// account client and the dashboard's sign-in: answers are scripted per method
// and path (one-shot replies first, then a standing one), may set one or
// several Set-Cookie fields, any status, non-JSON bodies and slow starts.
// Accounts registered with add_account make GET /api/user answer per
// session cookie; the script registry (GET /api/admin/config-scripts/all)
// answers each session its own rows (the rows of session "" answer a caller
// without one), signed with the fake's registry key, in the mode a test
// sets; the prompt registry (GET /api/admin/prompts/<app id>) answers every
// caller the prompts a test sets, in the same mode. Every request is recorded. Runs its own server thread;
// every method is safe from any thread.
#pragma once

#include "fakes/fake_upstream.h"
#include "fakes/signing_key.h"
#include "fakes/test_server.h"

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaro::fakes {

struct PlatformReply {
  int status = 200;
  std::optional<boost::json::value> json;  // sent as application/json
  std::optional<std::string> body;         // raw body (text/plain) when json is absent
  std::vector<std::string> set_cookies;    // one Set-Cookie field each
  http::Headers headers;                   // further header fields
  double delay = 0;                        // seconds before the answer
  // X-Signature: the base64 Ed25519 signature of the body by this key (of
  // other bytes when sign_other_bytes).
  const SigningKey* sign_with = nullptr;
  bool sign_other_bytes = false;

  static PlatformReply with_json(int status, boost::json::value body, std::vector<std::string> cookies = {}) {
    PlatformReply r;
    r.status = status;
    r.json = std::move(body);
    r.set_cookies = std::move(cookies);
    return r;
  }
  static PlatformReply with_text(int status, std::string body) {
    PlatformReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

// How the script registry answers a session that has rows.
enum class RegistryMode {
  ok,                 // 200 {"apps": rows}, X-Signature over the exact body
  empty_list,         // 200 {"apps": []}, signed
  unauthorized,       // 401
  forbidden,          // 403
  redirect_to_login,  // 302 to <url>/login?next=...
  bad_signature,      // 200 {"apps": rows}, signed over other bytes
  missing_signature,  // 200 {"apps": rows}, no X-Signature
  not_json,           // 200 text/html, signed
  stall,              // nothing for registry_stall seconds, then as ok
};

inline constexpr const char* REGISTRY_PATH = "/api/admin/config-scripts/all";
inline constexpr const char* REGISTRY_PROMPT_PREFIX = "/api/admin/prompts/";

// How POST /api/feedback and POST /api/usage/report answer.
enum class IntakeMode {
  ok,            // 200 {"status": "ok", ...} (feedback_id, or upserted: the reports sent)
  not_ok,        // 200 {"status": "error", "message": "rejected"}
  unauthorized,  // 401
  unavailable,   // 503
  fail_then_ok,  // 503 for the next `failures` requests, then as ok
  not_json,      // 200 text/html
  drop,          // the connection cut before any answer
  slow,          // as ok after `delay` seconds
};

struct IntakeBehaviour {
  IntakeMode mode = IntakeMode::ok;
  int failures = 0;
  double delay = 0;
};

inline constexpr const char* FEEDBACK_PATH = "/api/feedback";
inline constexpr const char* USAGE_REPORT_PATH = "/api/usage/report";

class FakeWebPlatform {
 public:
  FakeWebPlatform();
  ~FakeWebPlatform();
  FakeWebPlatform(const FakeWebPlatform&) = delete;
  FakeWebPlatform& operator=(const FakeWebPlatform&) = delete;

  std::string url() const { return server_->url(); }
  std::uint16_t port() const { return server_->port(); }

  // The standing answer of `method` `path` (path without query).
  void on(const std::string& method, const std::string& path, PlatformReply reply);
  // A one-shot answer, used before the standing one (first in, first out).
  void once(const std::string& method, const std::string& path, PlatformReply reply);
  // GET /api/user with cookie lu_session=<token> answers {user}; other
  // tokens get 401 (unless a reply for GET /api/user is scripted).
  void add_account(const std::string& token, boost::json::object user);

  // The registry's rows for GET /api/admin/config-scripts/all with cookie
  // lu_session=<token>; other sessions get 401.
  void set_registry_apps(const std::string& token, boost::json::array rows);
  // GET /api/admin/prompts/<app_id> answers {"prompt": text} (the empty
  // list mode: an empty text); an app without one gets 404.
  void set_registry_prompt(const std::string& app_id, std::string text);
  // How both registry paths answer.
  void set_registry_mode(RegistryMode mode, double stall_seconds = 16);

  // GET /api/api-keys ({"keys": ...}) and GET /api/categories
  // ({"categories": ...}) for cookie lu_session=<token>; other sessions get 401.
  void set_api_keys(const std::string& token, boost::json::array keys);
  void set_categories(const std::string& token, boost::json::array categories);
  // The answers of POST /api/feedback and POST /api/usage/report (both ok
  // until set).
  void set_feedback_mode(IntakeBehaviour behaviour);
  void set_usage_mode(IntakeBehaviour behaviour);
  // The key the registry signs with; its public half is what a client trusts.
  const SigningKey& registry_key() const;

  std::vector<RecordedRequest> requests() const;
  // Those of one method and path.
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
  bool wait_for_requests(const std::string& method, const std::string& path, std::size_t count,
                         double timeout_seconds = 30) const;
  void stop() { server_->stop(); }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<TestServer> server_;
};

// {"id": id, "phone": "13800000000", "nickname": nickname, "avatar_url": ""}
boost::json::object platform_user(const std::string& id, const std::string& nickname = "测试用户");

}  // namespace lumaro::fakes
