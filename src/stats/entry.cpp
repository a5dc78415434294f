#include "stats/entry.h"

#include <algorithm>

#include <boost/json/value_from.hpp>

#include "base/crypto.h"
#include "base/utf8.h"

namespace lumaro::stats {
namespace bj = boost::json;

bj::object Entry::to_dict() const {
  bj::object o;
  o["id"] = id;
  o["name"] = name;
  o["type"] = type;
  o["protocol"] = protocol;
  o["api_key_prefix"] = api_key_prefix;
  o["api_key"] = api_key;
  o["routing_policy"] = routing_policy;
  o["routing_provider"] = routing_provider;
  o["routing_model"] = routing_model;
  o["status"] = status;
  o["description"] = description;
  o["tags"] = bj::value_from(tags);
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  o["metadata"] = metadata;
  o["agent_instance_id"] = agent_instance_id ? bj::value(*agent_instance_id) : bj::value(nullptr);
  o["company_id"] = company_id ? bj::value(*company_id) : bj::value(nullptr);
  o["compress_enabled"] = compress_enabled;
  o["quota_type"] = quota_type;
  o["quota_period"] = quota_period;
  o["quota_token_limit"] = quota_token_limit;
  o["quota_call_limit"] = quota_call_limit;
  o["quota_paused_at"] = quota_paused_at;
  o["exclusive"] = exclusive;
  o["owner_agent"] = owner_agent;
  o["additional"] = additional;
  return o;
}

bool is_valid_entry_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string generate_api_key(std::string_view entry_id) {
  return std::string(API_KEY_PREFIX) + "-" + std::string(entry_id) + "-" + base::crypto::token_hex(6);
}

std::string hash_api_key(std::string_view key) { return base::crypto::sha256_hex(key); }

std::string prefix_api_key(std::string_view key) {
  const std::size_t length = base::utf8::length(key);
  const std::size_t shown = length > 8 ? std::min<std::size_t>(16, length - 8) : 0;
  std::string prefix(base::utf8::cut(key, shown));
  if (length < 16) prefix += "****";
  return prefix;
}

std::string entry_status_message(const Entry& entry) {
  const std::string id = entry.id.empty() ? "unknown" : entry.id;
  if (entry.status == "paused") {
    if (entry.quota_paused_at > 0)
      return "⚠️ 令牌 [" + id + "] 因超出配额已被自动暂停，当前无法处理请求。 / Token [" + id +
             "] has been auto-paused due to quota exceeded. Please contact your administrator to resume it or "
             "adjust the quota.";
    return "⚠️ 令牌 [" + id + "] 已被暂停，当前无法处理请求。 / Token [" + id +
           "] has been paused and cannot process requests. Please contact your administrator to re-enable it.";
  }
  if (entry.status == "disabled")
    return "⛔ 令牌 [" + id + "] 已被停用，当前无法处理请求。 / Token [" + id +
           "] has been disabled and cannot process requests. Please contact your administrator.";
  return "⚠️ 令牌 [" + id + "] 当前状态不可用 (status: " + entry.status + ")。 / Token [" + id +
         "] is not active (status: " + entry.status + ").";
}

std::string entry_error_type(const Entry& entry) {
  if (entry.status == "paused") return "token_paused";
  if (entry.status == "disabled") return "token_disabled";
  return "token_inactive";
}

int entry_http_status(const Entry& entry) { return entry.status == "paused" || entry.status == "disabled" ? 403 : 401; }

}  // namespace lumaro::stats
