/*
 * Pulls platform-managed API keys and categories into the local stores. Each sync fetches a list
 * with the account's session token, then applies it through a blocking store call via
 * base::run_blocking. A missing token, a failed request or an answer without the expected list is
 * logged as a warning and counts 0. Items are matched by id: existing ones get only the managed
 * fields, and unknown ones are created whole. full_startup_sync runs the connectivity check, keys
 * and categories in that order, each regardless of the others' outcome.
 */
#include "sync/sync_manager.h"

#include "base/blocking.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <stdexcept>

namespace lumaro::sync {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

base::Logger sync_manager_log() { return base::logger("lumaro.sync"); }

// `entry_id`, or `id` when `entry_id` is absent; "" when neither is a text.
std::string key_entry_id(const bj::object& key) {
  // When "entry_id" is present, "id" is not consulted even if "entry_id" is not a text.
  if (key.contains("entry_id")) return base::json::get_string(key, "entry_id");
  return base::json::get_string(key, "id");
}

// The words each platform-managed field of an entry may hold.
struct ManagedWords {
  const char* field;
  const char* fallback;
  std::initializer_list<std::string_view> known;
};
// An absent field takes its fallback, which is always one of its known words. A value outside the
// list, such as a protocol of "grpc", is refused and logged.
const ManagedWords MANAGED_WORDS[] = {
    {"protocol", "openai", {"openai", "anthropic", "responses"}},
    {"routing_policy", "auto", {"auto", "flash_only", "mid_only", "pro_only", "specific_model"}},
    {"status", "active", {"active", "paused", "disabled"}},
};

// The platform-managed fields of an entry, with their defaults. A field
// whose value is not one of its known words is left out (the local value
// stays, a new entry takes the default) and logged.
bj::object managed_entry_fields(const bj::object& key, const std::string& id) {
  // "name" is always present, defaulting to the id, so every update rewrites the name.
  bj::object fields{{"name", base::json::get_string(key, "name", id)}};
  for (const ManagedWords& m : MANAGED_WORDS) {
    // Because the fallback is a known word, a key that omits a field also resets it on update; for
    // example a missing "status" sets an existing entry to "active".
    const std::string value = base::json::get_string(key, m.field, m.fallback);
    if (std::find(m.known.begin(), m.known.end(), value) != m.known.end()) {
      fields[m.field] = value;
    } else {
      sync_manager_log()->warn("Pulled key {}: refused {} '{}'", id, m.field, value);
    }
  }
  return fields;
}

stats::Entry pulled_entry(const bj::object& key, const std::string& id) {
  const bj::object fields = managed_entry_fields(key, id);
  stats::Entry entry;
  entry.id = id;
  entry.name = base::json::get_string(fields, "name");
  entry.type = "custom";
  // These defaults only take effect when managed_entry_fields refused the field.
  entry.protocol = base::json::get_string(fields, "protocol", "openai");
  entry.routing_policy = base::json::get_string(fields, "routing_policy", "auto");
  entry.status = base::json::get_string(fields, "status", "active");
  // The platform never sends the plain key: the hash is of a value nobody
  // knows, so no key a client presents matches this entry.
  entry.api_key_hash = stats::hash_api_key(base::crypto::token_hex(PULLED_KEY_RANDOM_BYTES));
  entry.api_key_prefix = base::json::get_string(key, "api_key_prefix");
  if (entry.api_key_prefix.empty()) {
    // Built as API_KEY_PREFIX, "-", the id and "-server-managed", then cut to 16 by
    // base::utf8::cut.
    const std::string fallback = std::string(stats::API_KEY_PREFIX) + "-" + id + "-server-managed";
    entry.api_key_prefix = std::string(base::utf8::cut(fallback, 16));
  }
  entry.metadata = {{"source", "server"}, {"entry_id", id}};
  return entry;
}

const char* const CATEGORY_TEXT_FIELDS[] = {"display_name",          "description", "compact_prompt",
                                            "classification_prompt", "model_main",  "model_backup"};

// Values for a new category. Absent texts become "", "enabled" defaults to false, "priority" to 50
// and "is_builtin" to false.
stats::Category pulled_category(const bj::object& item, const std::string& id) {
  stats::Category category;
  category.id = id;
  category.display_name = base::json::get_string(item, "display_name");
  category.description = base::json::get_string(item, "description");
  category.compact_prompt = base::json::get_string(item, "compact_prompt");
  category.classification_prompt = base::json::get_string(item, "classification_prompt");
  category.model_main = base::json::get_string(item, "model_main");
  category.model_backup = base::json::get_string(item, "model_backup");
  category.enabled = base::json::get_bool(item, "enabled", false);
  category.priority = base::json::get_int(item, "priority", 50);
  category.is_builtin = base::json::get_bool(item, "is_builtin", false);
  return category;
}

// The members the platform sent of those it manages; a missing one keeps
// the local value.
bj::object category_changes(const bj::object& item) {
  // Values are copied as sent, with no type check. "is_builtin" is never among the changes, so an
  // existing category keeps its local value.
  bj::object changes;
  for (const char* field : CATEGORY_TEXT_FIELDS)
    if (const auto* v = item.if_contains(field)) changes[field] = *v;
  for (const char* field : {"enabled", "priority"})
    if (const auto* v = item.if_contains(field)) changes[field] = *v;
  return changes;
}

const bj::array& list_member(const bj::object& answer, std::string_view name) {
  const bj::array* list = base::json::get_array(answer, name);
  // The exception reaches the sync's catch, which logs it as a sync failure and counts 0.
  if (!list) throw std::runtime_error("answer has no '" + std::string(name) + "' list");
  return *list;
}

}  // namespace

// Returns the platform info, or an empty object after logging the failure. full_startup_sync reads
// an empty object as the platform being unreachable, even when one arrived empty.
asio::awaitable<bj::object> check_connectivity(auth::PermissionClient& client) {
  std::string failure;
  try {
    bj::object info = co_await client.get_platform_info();
    std::string name = "unknown";
    if (const auto* platform = base::json::get_object(info, "platform"))
      name = base::json::get_string(*platform, "name", "unknown");
    sync_manager_log()->info("Platform info: {}", name);
    co_return info;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  sync_manager_log()->warn("Network connectivity check failed: {}", failure);
  co_return bj::object{};
}

int apply_pulled_keys_blocking(stats::EntryStore& entries, const bj::array& keys) {
  std::set<std::string> local;
  // Ids are loaded once; inserting each created id makes a repeated id later in the same list
  // update rather than create again.
  for (const auto& entry : entries.list_all_blocking()) local.insert(entry.id);
  int count = 0;
  for (const auto& value : keys) {
    // Items that are not objects or have no id are skipped and not counted.
    if (!value.is_object()) continue;
    const bj::object& key = value.get_object();
    const std::string id = key_entry_id(key);
    if (id.empty()) continue;
    if (local.contains(id)) {
      entries.update_blocking(id, managed_entry_fields(key, id));
    } else {
      entries.create_blocking(pulled_entry(key, id));
      local.insert(id);
    }
    // Counts updates and creations alike.
    ++count;
  }
  return count;
}

int apply_pulled_categories_blocking(stats::CategoryStore& categories, const bj::array& list) {
  int count = 0;
  for (const auto& value : list) {
    if (!value.is_object()) continue;
    const bj::object& item = value.get_object();
    const std::string id = base::json::get_string(item, "id");
    if (id.empty()) continue;
    // Looked up in the store per item, so a repeated id in the list updates the category its first
    // occurrence created.
    if (categories.get_blocking(id)) {
      categories.update_blocking(id, category_changes(item));
    } else {
      categories.create_blocking(pulled_category(item, id));
    }
    ++count;
  }
  return count;
}

asio::awaitable<int> SyncManager::sync_api_keys(stats::EntryStore& entries) {
  // Read at each call, so a sign-in after startup is used by the next sync.
  const std::string token = account_.session_token();
  if (token.empty()) {
    sync_manager_log()->warn("Cannot sync API keys: no session token");
    co_return 0;
  }
  std::string failure;
  try {
    bj::object answer = co_await client_.list_api_keys(token);
    // A copy held in the coroutine frame, which outlives the blocking call that reads it by
    // reference.
    const bj::array keys = list_member(answer, "keys");
    auto apply = [&entries, &keys] { return apply_pulled_keys_blocking(entries, keys); };
    const int count = co_await base::run_blocking(std::move(apply));
    sync_manager_log()->info("API keys synced: {} keys from server", count);
    co_return count;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  sync_manager_log()->warn("API key sync failed: {}", failure);
  co_return 0;
}

asio::awaitable<int> SyncManager::sync_categories(stats::CategoryStore& categories) {
  const std::string token = account_.session_token();
  if (token.empty()) {
    sync_manager_log()->warn("Cannot sync categories: no session token");
    co_return 0;
  }
  std::string failure;
  try {
    bj::object answer = co_await client_.list_categories(token);
    const bj::array list = list_member(answer, "categories");
    auto apply = [&categories, &list] { return apply_pulled_categories_blocking(categories, list); };
    const int count = co_await base::run_blocking(std::move(apply));
    sync_manager_log()->info("Categories synced: {} from server", count);
    co_return count;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  sync_manager_log()->warn("Category sync failed: {}", failure);
  co_return 0;
}

asio::awaitable<SyncManager::StartupResult> SyncManager::full_startup_sync(stats::EntryStore& entries,
                                                                           stats::CategoryStore& categories) {
  StartupResult result;
  // True only when the connectivity check returned a non-empty object.
  result.platform = !(co_await check_connectivity()).empty();
  result.api_keys = co_await sync_api_keys(entries);
  result.categories = co_await sync_categories(categories);
  co_return result;
}

}  // namespace lumaro::sync
