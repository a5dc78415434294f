#include "stats/entry_auth_cache.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "base/blocking.h"
#include "base/log.h"

namespace lumaro::stats {

namespace {

base::Logger entry_auth_cache_log() { return base::logger("lumaro.stats.entries"); }

}  // namespace

EntryAuthCache::EntryAuthCache(std::shared_ptr<EntryStore> store, const base::Clock& clock)
    : store_(std::move(store)),
      clock_(clock),
      snapshot_(
          "EntryAuthCache", [s = store_] { return s->change_marker_blocking(); },
          // The loader hands every entry to the listeners through the Known it
          // builds; the listeners run in on_loaded below.
          [this] {
            Known known;
            for (auto& e : store_->list_all_blocking(false)) {
              auto hash = e.api_key_hash;
              known.by_hash[hash] = std::make_shared<const Entry>(std::move(e));
            }
            return known;
          },
          [this](const TrackedSnapshot<Known>::Ptr& fresh) {
            std::vector<ReloadListener> listeners;
            {
              std::lock_guard lock(mutex_);
              refused_.clear();
              listeners = listeners_;
            }
            std::size_t active = 0;
            std::vector<Entry> entries;
            entries.reserve(fresh->by_hash.size());
            for (const auto& [hash, e] : fresh->by_hash) {
              if (e->is_active()) ++active;
              entries.push_back(*e);
            }
            entry_auth_cache_log()->info("Entry auth cache loaded: {} active entries", active);
            // Listeners see the store's order (system entries first, then by type and name).
            std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
              auto rank = [](const Entry& e) { return e.type == "system" ? 0 : 1; };
              return std::tuple(rank(a), a.type, a.name) < std::tuple(rank(b), b.type, b.name);
            });
            call_listeners(listeners, "Entry", entry_auth_cache_log(), entries);
          },
          clock, CHECK_INTERVAL) {}

void EntryAuthCache::load_all_blocking() { snapshot_.load_blocking(); }

boost::asio::awaitable<void> EntryAuthCache::reload() {
  auto work = [self = shared_from_this()] { self->load_all_blocking(); };
  co_await base::run_blocking(std::move(work));
}

std::optional<std::shared_ptr<const Entry>> EntryAuthCache::known(const std::string& key_hash) {
  auto snapshot = snapshot_.get();
  if (auto it = snapshot->by_hash.find(key_hash); it != snapshot->by_hash.end()) return it->second;
  std::lock_guard lock(mutex_);
  auto it = refused_.find(key_hash);
  if (it == refused_.end()) return std::nullopt;
  if (it->second > clock_.monotonic()) return nullptr;
  refused_.erase(it);
  return std::nullopt;
}

std::shared_ptr<const Entry> EntryAuthCache::remember(const std::string& key_hash, std::optional<Entry> stored) {
  if (!stored) {
    std::lock_guard lock(mutex_);
    // A flood of distinct bad keys must not grow without bound.
    if (refused_.size() >= NEGATIVE_LIMIT) refused_.clear();
    refused_[key_hash] = clock_.monotonic() + NEGATIVE_TTL;
    return nullptr;
  }
  auto entry = std::make_shared<const Entry>(std::move(*stored));
  snapshot_.modify([&](const TrackedSnapshot<Known>::Ptr& current) {
    auto grown = std::make_shared<Known>(*current);
    grown->by_hash[key_hash] = entry;
    return grown;
  });
  return entry;
}

boost::asio::awaitable<std::shared_ptr<const Entry>> EntryAuthCache::lookup(std::string key) {
  if (key.empty()) co_return nullptr;
  const std::string key_hash = hash_api_key(key);
  if (auto cached = known(key_hash)) co_return *cached;
  // A named lambda: GCC 12 destroys a capturing temporary inside co_await twice.
  auto fetch = [store = store_, key_hash] { return store->get_by_api_key_hash_blocking(key_hash); };
  std::optional<Entry> stored = co_await base::run_blocking(std::move(fetch));
  co_return remember(key_hash, std::move(stored));
}

boost::asio::awaitable<std::shared_ptr<const Entry>> EntryAuthCache::authenticate(std::string key) {
  auto entry = co_await lookup(std::move(key));
  co_return entry && entry->is_active() ? entry : nullptr;
}

std::shared_ptr<const Entry> EntryAuthCache::lookup_blocking(std::string_view key) {
  if (key.empty()) return nullptr;
  snapshot_.refresh_if_changed_blocking();
  const std::string key_hash = hash_api_key(key);
  if (auto cached = known(key_hash)) return *cached;
  return remember(key_hash, store_->get_by_api_key_hash_blocking(key_hash));
}

std::shared_ptr<const Entry> EntryAuthCache::authenticate_blocking(std::string_view key) {
  auto entry = lookup_blocking(key);
  return entry && entry->is_active() ? entry : nullptr;
}

void EntryAuthCache::add_reload_listener(ReloadListener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

std::size_t EntryAuthCache::size() const {
  auto known = snapshot_.get();
  return static_cast<std::size_t>(std::count_if(known->by_hash.begin(), known->by_hash.end(),
                                                [](const auto& kv) { return kv.second->is_active(); }));
}

void EntryActivityTracker::inc_active(std::string_view entry_id) {
  if (entry_id.empty()) return;
  std::lock_guard lock(mutex_);
  auto it = active_.find(entry_id);
  if (it == active_.end()) active_.emplace(std::string(entry_id), 1);
  else ++it->second;
}

void EntryActivityTracker::dec_active(std::string_view entry_id) {
  if (entry_id.empty()) return;
  std::lock_guard lock(mutex_);
  auto it = active_.find(entry_id);
  if (it == active_.end()) return;
  if (it->second > 1) --it->second;
  else active_.erase(it);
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

}  // namespace lumaro::stats
