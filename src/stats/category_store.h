// CategoryStore: persistence of routing categories in `categories` over a
// borrowed connection, with the built-ins imported and repaired at set-up.
// CategoryCache: the enabled categories of one process for the classifier
// and the router, reloaded on the process's own edits and, through a change
// check (row count and largest updated_at, at most every 3 s), on edits made
// by other processes. Both may be used from any thread; the cache hands out
// immutable snapshots. The process-wide instances are set by init_categories.
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "stats/category.h"
#include "stats/connection.h"
#include "stats/schema.h"

namespace lumaro::stats {

class CategoryStore {
 public:
  explicit CategoryStore(std::shared_ptr<Connection> db, const base::Clock& clock = base::system_clock());

  // Creates, indexes and migrates the table; imports missing built-ins
  // (disabled) and repairs built-ins with a runaway priority or cooldown.
  void init_table();

  // Stamps both times; an empty model_backups takes [model_backup]. A taken
  // id throws the database's primary-key error.
  Category create(Category category);
  std::optional<Category> get(std::string_view id);
  std::vector<Category> list_all();      // by priority, then id
  std::vector<Category> list_enabled();  // the same, enabled only
  // Writes only the named writable columns plus updated_at (and
  // model_backups when the backup rule fills it); ill-typed values are
  // dropped with a warning. The category as stored afterwards, or nullopt.
  std::optional<Category> update(std::string_view id, const boost::json::object& changes);
  // False for an absent or built-in category.
  bool delete_category(std::string_view id);
  std::optional<Category> toggle(std::string_view id);
  std::int64_t count();
  std::optional<ChangeMarker> change_marker();

 private:
  std::shared_ptr<Connection> db_;
  const base::Clock& clock_;
};

class CategoryCache {
 public:
  static constexpr double CHECK_INTERVAL = 3.0;
  using Snapshot = std::shared_ptr<const std::vector<Category>>;

  explicit CategoryCache(std::shared_ptr<CategoryStore> store, const base::Clock& clock = base::system_clock());

  // Called after every load, outside the cache's locks (routing drops what
  // it derived from the old categories).
  void add_reload_listener(std::function<void()> listener);

  // Reads the enabled categories and swaps them in; errors propagate and
  // keep the previous snapshot.
  void load();
  void reload() { load(); }
  std::int64_t version() const;

  // Both run the change check first.
  Snapshot enabled_categories();
  std::optional<Category> get_category(std::string_view id);

 private:
  void check_for_changes();

  const std::shared_ptr<CategoryStore> store_;
  const base::Clock& clock_;
  std::mutex reload_mutex_;
  mutable std::mutex mutex_;
  Snapshot enabled_;
  std::int64_t version_ = 0;
  bool loaded_ = false;
  double last_check_ = 0.0;  // monotonic seconds
  ChangeMarker seen_;
  std::vector<std::function<void()>> listeners_;
};

// Builds the process's store on `db`, sets up the table, builds and loads the
// cache; both become the process-wide instances. Returns the cache.
std::shared_ptr<CategoryCache> init_categories(std::shared_ptr<Connection> db,
                                               const base::Clock& clock = base::system_clock());
// Throw std::runtime_error("CategoryStore not initialized") /
// ("CategoryCache not initialized") before init_categories.
std::shared_ptr<CategoryStore> get_category_store();
std::shared_ptr<CategoryCache> get_category_cache();
void reset_categories_for_tests();

}  // namespace lumaro::stats
