// The exact classification cache: the classification of a message list
// seen in the last 300 s, keyed by a hash of the whole list. At most 500
// entries, the oldest put evicted first; emptied, and its version raised,
// whenever the categories change. Entries also carry the version of the
// categories they were classified against and answer only while it is
// current, so a reload is obeyed before its invalidation reaches the loop. Owned by the routing pipeline; borrows
// the process's Dispatcher, whose state lock guards the entries and whose
// category invalidation empties them (registered for this cache's life, so
// a dispatcher serves one exact cache at a time).
#pragma once

#include <boost/json/array.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumaro::router {

class Dispatcher;

inline constexpr double CACHE_TTL = 300;
inline constexpr std::size_t CACHE_MAX_SIZE = 500;

struct ExactCacheEntry {
  std::string result;  // "simple", "medium", "complex" or "custom"
  double ts = 0.0;     // wall clock of the put
  std::string domain;
  std::string category_id;
  std::uint64_t cache_version = 0;
  std::int64_t category_version = 0;
};

// 32 lower-case hex digits of the SHA-256 of the list as JSON with sorted
// object keys, ", " and ": " separators and non-ASCII text as is.
std::string exact_cache_key(const boost::json::array& messages);

class ExactCache {
 public:
  explicit ExactCache(Dispatcher& dispatcher);
  ~ExactCache();
  ExactCache(const ExactCache&) = delete;
  ExactCache& operator=(const ExactCache&) = delete;

  // The entry when it is younger than CACHE_TTL and of the current versions.
  // A hit does not refresh its age; entries that miss stay until replaced
  // or evicted.
  std::optional<ExactCacheEntry> lookup(std::string_view key) const;
  // Stores under `key` with the current time and versions; a full cache
  // first drops the entry put earliest. An empty category id takes the domain.
  // `classified_at`: the category version the result was computed against;
  // a result from other categories than the current ones is not stored.
  // Unset: the current one.
  void put(const std::string& key, std::string_view result, std::string_view domain, std::string_view category_id = {},
           std::optional<std::int64_t> classified_at = std::nullopt);

  std::size_t size() const;

 private:
  void clear();

  struct Slot {
    ExactCacheEntry entry;
    std::uint64_t order;  // puts made in the same instant evict in put order
  };

  Dispatcher& dispatcher_;
  std::unordered_map<std::string, Slot> entries_;
  std::uint64_t puts_ = 0;
};

}  // namespace lumaro::router
