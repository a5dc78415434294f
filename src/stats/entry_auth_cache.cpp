#include "stats/entry_auth_cache.h"

#include <stdexcept>

#include "base/log.h"
#include "stats/quota.h"

namespace lumaro::stats {

namespace {

base::Logger log() { return base::logger("lumaro.stats.entries"); }

}  // namespace

EntryAuthCache::EntryAuthCache(std::shared_ptr<EntryStore> store, const base::Clock& clock)
    : store_(std::move(store)), clock_(clock), map_(std::make_shared<const Map>()) {}

void EntryAuthCache::load_all() {
  std::lock_guard reload_lock(reload_mutex_);
  // The marker is read before the rows: a write landing in between makes the
  // next check reload once more instead of being missed.
  const ChangeMarker marker = store_->change_marker().value_or(ChangeMarker{});
  std::vector<Entry> entries = store_->list_all(false);

  auto fresh = std::make_shared<Map>();
  for (const auto& e : entries)
    if (e.is_active()) (*fresh)[e.api_key_hash] = std::make_shared<const Entry>(e);
  const std::size_t active = fresh->size();

  std::vector<ReloadListener> listeners;
  {
    std::lock_guard lock(mutex_);
    map_ = std::move(fresh);
    loaded_ = true;
    last_check_ = clock_.monotonic();
    seen_ = marker;
    listeners = listeners_;
  }
  log()->info("Entry auth cache loaded: {} active entries", active);
  for (const auto& listener : listeners) {
    try {
      listener(entries);
    } catch (const std::exception& e) {
      log()->warn("Entry reload listener failed: {}", e.what());
    }
  }
}

void EntryAuthCache::check_for_changes() {
  ChangeMarker seen;
  {
    std::lock_guard lock(mutex_);
    if (!loaded_) return;
    const double now = clock_.monotonic();
    if (now - last_check_ < CHECK_INTERVAL) return;
    last_check_ = now;
    seen = seen_;
  }
  auto current = store_->change_marker();
  if (!current) return;
  if (current->max_updated_at > seen.max_updated_at) {
    log()->info("EntryAuthCache: detected DB change (max_updated={:.1f} > cached={:.1f}), auto-reloading",
                current->max_updated_at, seen.max_updated_at);
  } else if (current->count != seen.count) {
    // A deletion elsewhere leaves the largest updated_at as it was.
    log()->info("EntryAuthCache: detected DB change (count={} != cached={}), auto-reloading", current->count,
                seen.count);
  } else {
    return;
  }
  reload();
}

std::shared_ptr<const Entry> EntryAuthCache::find_cached(const std::string& key_hash) const {
  std::shared_ptr<const Map> map;
  {
    std::lock_guard lock(mutex_);
    map = map_;
  }
  auto it = map->find(key_hash);
  return it == map->end() ? nullptr : it->second;
}

std::shared_ptr<const Entry> EntryAuthCache::authenticate(std::string_view key) {
  if (key.empty()) return nullptr;
  check_for_changes();
  const std::string key_hash = hash_api_key(key);
  if (auto hit = find_cached(key_hash)) return hit;

  auto stored = store_->get_by_api_key_hash(key_hash);
  if (!stored || !stored->is_active()) return nullptr;
  auto entry = std::make_shared<const Entry>(std::move(*stored));
  std::lock_guard lock(mutex_);
  auto grown = std::make_shared<Map>(*map_);
  (*grown)[key_hash] = entry;
  map_ = std::move(grown);
  return entry;
}

std::shared_ptr<const Entry> EntryAuthCache::lookup(std::string_view key) {
  if (key.empty()) return nullptr;
  check_for_changes();
  const std::string key_hash = hash_api_key(key);
  if (auto hit = find_cached(key_hash)) return hit;
  auto stored = store_->get_by_api_key_hash(key_hash);
  if (!stored) return nullptr;
  return std::make_shared<const Entry>(std::move(*stored));
}

void EntryAuthCache::add_reload_listener(ReloadListener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

std::size_t EntryAuthCache::size() const {
  std::lock_guard lock(mutex_);
  return map_->size();
}

bool EntryAuthCache::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

void EntryActivityTracker::inc_active(std::string_view entry_id) {
  if (entry_id.empty()) return;
  std::lock_guard lock(mutex_);
  auto it = active_.find(entry_id);
  if (it == active_.end())
    active_.emplace(std::string(entry_id), 1);
  else
    ++it->second;
}

void EntryActivityTracker::dec_active(std::string_view entry_id) {
  if (entry_id.empty()) return;
  std::lock_guard lock(mutex_);
  auto it = active_.find(entry_id);
  if (it == active_.end()) return;
  if (it->second > 1)
    --it->second;
  else
    active_.erase(it);
}

std::map<std::string, int> EntryActivityTracker::get_all_active() const {
  std::lock_guard lock(mutex_);
  return {active_.begin(), active_.end()};
}

boost::json::object EntryActivityTracker::to_json() const {
  boost::json::object out;
  for (const auto& [id, count] : get_all_active()) out[id] = count;
  return out;
}

namespace {

struct EntryInstances {
  std::mutex mutex;
  std::shared_ptr<EntryStore> store;
  std::shared_ptr<EntryAuthCache> cache;
};

EntryInstances& instances() {
  static EntryInstances inst;
  return inst;
}

}  // namespace

void init_entries(std::shared_ptr<Connection> db, const base::Clock& clock) {
  auto store = std::make_shared<EntryStore>(std::move(db), clock);
  store->init_table();
  auto cache = std::make_shared<EntryAuthCache>(store, clock);
  // Limits edited or entries created by another process reach this
  // process's quota tracker with the entries themselves.
  cache->add_reload_listener([](const std::vector<Entry>& entries) { get_quota_tracker()->sync_from_entries(entries); });
  cache->load_all();
  auto& inst = instances();
  std::lock_guard lock(inst.mutex);
  inst.store = std::move(store);
  inst.cache = std::move(cache);
}

std::shared_ptr<EntryStore> get_entry_store() {
  auto& inst = instances();
  std::lock_guard lock(inst.mutex);
  if (!inst.store) throw std::runtime_error("EntryStore not initialized");
  return inst.store;
}

std::shared_ptr<EntryAuthCache> get_entry_auth_cache() {
  auto& inst = instances();
  std::lock_guard lock(inst.mutex);
  if (!inst.cache) throw std::runtime_error("EntryAuthCache not initialized");
  return inst.cache;
}

EntryActivityTracker& get_entry_activity_tracker() {
  static EntryActivityTracker tracker;
  return tracker;
}

void reset_entries_for_tests() {
  auto& inst = instances();
  std::lock_guard lock(inst.mutex);
  inst.store.reset();
  inst.cache.reset();
}

}  // namespace lumaro::stats
