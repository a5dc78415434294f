#include "router/exact_cache.h"

#include "base/json_digest.h"
#include "router/dispatcher.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace lumaro::router {
namespace bj = boost::json;

std::string exact_cache_key(const bj::array& messages) { return base::json::sorted_sha256_hex(messages).substr(0, 32); }

ExactCache::ExactCache(Dispatcher& dispatcher) : dispatcher_(dispatcher) {
  dispatcher_.set_exact_cache_clear([this] { clear(); });
}

ExactCache::~ExactCache() { dispatcher_.set_exact_cache_clear(nullptr); }

std::optional<ExactCacheEntry> ExactCache::lookup(std::string_view key) const {
  const double now = dispatcher_.clock().now();
  const std::int64_t category_version = dispatcher_.category_version();
  std::lock_guard lock(dispatcher_.state_lock());
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  const ExactCacheEntry& e = it->second.entry;
  if (now - e.ts >= CACHE_TTL || e.cache_version != dispatcher_.cache_version() ||
      e.category_version != category_version)
    return std::nullopt;
  return e;
}

void ExactCache::put(const std::string& key, std::string_view result, std::string_view domain,
                     std::string_view category_id, std::optional<std::int64_t> classified_at) {
  const double now = dispatcher_.clock().now();
  const std::int64_t category_version = dispatcher_.category_version();
  if (classified_at && *classified_at != category_version) return;  // classified against other categories
  std::lock_guard lock(dispatcher_.state_lock());
  if (entries_.size() >= CACHE_MAX_SIZE) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      const Slot& x = a.second;
      const Slot& y = b.second;
      return x.entry.ts < y.entry.ts || (x.entry.ts == y.entry.ts && x.order < y.order);
    });
    entries_.erase(oldest);
  }
  entries_[key] = Slot{ExactCacheEntry{std::string(result), now, std::string(domain),
                                       std::string(category_id.empty() ? domain : category_id),
                                       dispatcher_.cache_version(), category_version},
                       ++puts_};
}

std::size_t ExactCache::size() const {
  std::lock_guard lock(dispatcher_.state_lock());
  return entries_.size();
}

void ExactCache::clear() {
  std::lock_guard lock(dispatcher_.state_lock());
  entries_.clear();
}

}  // namespace lumaro::router
