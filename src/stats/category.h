// Category: a routing category (a domain of requests with a model of its
// own), the eleven built-ins, and the id made from a display name. Plain
// values and stateless functions; any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace lumaro::stats {

struct Category {
  std::string id;
  std::string display_name;
  std::string description;
  std::string compact_prompt;
  std::string classification_prompt;
  std::string model_main;
  std::string model_main_provider;
  boost::json::array model_backups;  // model names or {model, provider?} objects
  std::string model_backup;          // single backup of older files
  std::int64_t main_max_concurrent = 2;
  std::int64_t backup_max_concurrent = 2;
  std::int64_t queue_timeout = 300;
  std::string scheduling_mode = "failover";
  bool enabled = false;
  bool is_builtin = false;
  std::int64_t priority = 50;
  std::int64_t cooldown = 600;
  std::string compress_profile;
  double created_at = 0.0;
  double updated_at = 0.0;

  // All twenty fields in table order.
  boost::json::object to_dict() const;
  bool operator==(const Category&) const = default;
};

struct BuiltinCategory {
  const char* id;
  const char* display_name;
  int priority;
  const char* description;
  const char* compact_prompt;
};

std::span<const BuiltinCategory> builtin_categories();

// Lower-cased, trimmed, [a-z0-9_] with runs of "_" folded and ends stripped,
// when the name is ASCII and the result starts with a letter; otherwise
// "cat_" and 8 hex digits of the name's MD5 (of the current time for an
// empty name).
std::string generate_category_id(std::string_view display_name, const base::Clock& clock = base::system_clock());

// First 8 lower-case hex digits of MD5(text); also the dashboard's suffix source.
std::string md5_hex8(std::string_view text);

}  // namespace lumaro::stats
