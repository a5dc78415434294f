// The entry rows tests store, built one way: a custom entry named after its
// id, of `protocol`, holding `key` with the hash and prefix the store keeps
// (an empty key: a fresh one, as the dashboard would make). A test sets what
// else its case needs on the result.
#pragma once

#include <string>
#include <utility>

#include "stats/entry.h"

namespace lumaro::fakes {

inline stats::Entry entry_row(const std::string& id, std::string key = "", std::string protocol = "anthropic") {
  stats::Entry e;
  e.id = id;
  e.name = id;
  e.type = "custom";
  e.protocol = std::move(protocol);
  e.api_key = key.empty() ? stats::generate_api_key(id) : std::move(key);
  e.api_key_hash = stats::hash_api_key(e.api_key);
  e.api_key_prefix = stats::prefix_api_key(e.api_key);
  return e;
}

}  // namespace lumaro::fakes
