// Entry: a forwarding token, the identity under which one agent calls the
// gateway; plus the key format (make, hash, display prefix) and the refusal
// a client sees for an entry that exists but is not active. Plain values
// and stateless functions; any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::stats {

// The product's two-letter key prefix.
inline constexpr std::string_view API_KEY_PREFIX = "lu";

struct Entry {
  std::string id;
  std::string name;
  std::string type;      // "custom", "system", ...
  std::string protocol;  // "anthropic", "openai" or "responses"
  std::string api_key_hash;
  std::string api_key_prefix;
  std::string routing_policy = "auto";
  std::string routing_provider;
  std::string routing_model;
  std::string status = "active";  // "active", "paused" or "disabled"
  std::string description;
  std::vector<std::string> tags;
  double created_at = 0.0;
  double updated_at = 0.0;
  std::string api_key;
  boost::json::object metadata;
  std::optional<std::string> agent_instance_id;
  std::optional<std::string> company_id;
  std::int64_t compress_enabled = -1;
  std::string quota_type = "unlimited";
  std::string quota_period = "daily";
  std::int64_t quota_token_limit = -1;
  std::int64_t quota_call_limit = -1;
  double quota_paused_at = 0.0;
  std::int64_t exclusive = 0;
  std::string owner_agent;
  std::string additional;

  bool is_active() const { return status == "active"; }
  bool is_quota_paused() const { return status == "paused" && quota_paused_at > 0; }

  // Every field but api_key_hash, in the order the dashboard and the
  // command-line tool show them (the plain key included).
  boost::json::object to_dict() const;

  bool operator==(const Entry&) const = default;
};

// "<prefix>-<entry id>-<12 hex digits from 6 random bytes>".
std::string generate_api_key(std::string_view entry_id);
// Lower-case hex SHA-256 of the key's bytes.
std::string hash_api_key(std::string_view key);
// The first min(16, length - 8) code points, so at most 4 of a key's 12
// random digits show; keys shorter than 16 also get "****" appended.
std::string prefix_api_key(std::string_view key);

// An id a front end may give a new entry: 1 to 64 of A-Z a-z 0-9 . _ -
// (it goes into the key, headers and paths).
bool is_valid_entry_id(std::string_view id);

// Refusal of an entry that exists but is not active.
std::string entry_status_message(const Entry& entry);
std::string entry_error_type(const Entry& entry);  // token_paused / token_disabled / token_inactive
int entry_http_status(const Entry& entry);         // 403 paused/disabled, else 401

}  // namespace lumaro::stats
