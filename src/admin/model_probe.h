// The capability probe of the provider page: a tiny real request to an
// upstream for one model, one protocol and one input kind (text alone, or
// text with an image, audio, document or video sample), and the sorting of
// its answer into outcomes. Only an explicit refusal counts against a model;
// authentication, rate limits, network trouble and rejected samples are
// inconclusive. Nothing is stored.
// The two routes run on the dashboard's loop and call upstreams through its
// client and connection pool; a batch keeps at most MAX_IN_FLIGHT probes open.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "admin/admin_context.h"
#include "admin/probe_samples.h"
#include "http/client.h"
#include "http/server.h"

namespace lumaro::config {
struct AppConfig;
}

namespace lumaro::admin::probe {

inline constexpr std::size_t MAX_IN_FLIGHT = 16;

// Outcomes (`status` of a probe result).
namespace outcome {
inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view MODEL_NOT_FOUND = "model_not_found";
inline constexpr std::string_view UNSUPPORTED = "unsupported";
inline constexpr std::string_view AUTH_ERROR = "auth_error";
inline constexpr std::string_view RATE_LIMITED = "rate_limited";
inline constexpr std::string_view UPSTREAM_ERROR = "upstream_error";
inline constexpr std::string_view ERROR = "error";
inline constexpr std::string_view INCONCLUSIVE = "inconclusive";
inline constexpr std::string_view SKIPPED = "skipped";
}  // namespace outcome

struct Outcome {
  std::string status;
  std::string detail;
  bool operator==(const Outcome&) const = default;
};

// "image", "audio", "video" or "document"; the text probe has none ("").
bool is_modality(std::string_view modality);

// The request body: `model`, one user message, `max_tokens` 5. The text
// probe's content is "hi"; an input-kind probe's is a text block and the
// sample's block in the protocol's form ("openai" or "anthropic").
boost::json::object build_probe(std::string_view model, std::string_view protocol, std::string_view modality,
                                const Samples& samples);
http::Headers probe_headers(std::string_view protocol, std::string_view key);
// The base URL without its trailing "/" and the protocol's path.
std::string probe_endpoint(std::string_view protocol, std::string_view base_url);

// First match wins: below 400 ok; for the text probe a model-not-found
// keyword of the lower-cased body or a 404 (model not found), then a refused
// kind's keyword (error for the text probe, unsupported for the others);
// 401/403, 429, 500 and above; else error (text) or inconclusive. The detail
// (empty for ok) is the body's first 200 characters with `sent_key` masked
// in every spelling and key-like runs masked (base::text::masked_excerpt).
Outcome classify_probe_response(int status, std::string_view body, bool text_probe, std::string_view sent_key);

// The key to probe with. A sent key that is neither empty nor masked is
// used as it is. Otherwise the stored key of the configured provider
// `old_name` (as written): the edit form of a saved provider leaves the key
// field empty to keep it, and 保存 would send it to the form's addresses
// too, so the check may try them with it. The callers send it only to the
// addresses being checked, and follow no redirect. Else empty (no key).
std::string resolve_verify_api_key(const config::AppConfig& cfg, std::string_view old_name, std::string_view sent_key);

struct Target {
  std::string protocol;
  std::string base_url;
  std::string key;
  std::string model;
  std::string modality;  // "" for the text probe
};

struct Answer {
  Outcome outcome;
  std::optional<int> http_status;  // none when the request failed
  std::string body;
  std::optional<http::ClientError> failure;  // why the request failed, when it did
};

// Why a probe did not pass, in the user's words: the refused connection or
// the timeout at the probe's address, the refused key, or the upstream's
// status with the start of its answer, the key sent masked. Empty for ok.
std::string failure_cause(const Target& target, const Answer& answer, double timeout_seconds);

// Sends one probe and classifies its answer; a timeout is upstream_error
// "timeout", another failure upstream_error with the error's text.
boost::asio::awaitable<Answer> run_probe(http::Client& client, const Target& target, double timeout_seconds,
                                         const Samples& samples);

// POST /admin/providers/verify-probe and /admin/providers/import-verify.
boost::asio::awaitable<http::Reply> verify_probe_route(AdminContext& ctx, http::Request& request);
boost::asio::awaitable<http::Reply> import_verify_route(AdminContext& ctx, http::Request& request);

}  // namespace lumaro::admin::probe
