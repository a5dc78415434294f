// CategoryStore: persistence of routing categories in `categories` over a
// borrowed connection, with the built-ins imported and repaired at set-up.
// CategoryCache: the enabled categories of one process for the classifier
// and the router, reloaded on the process's own edits and, through a change
// check (row count and largest updated_at, at most every 3 s) run off the
// event loop, on edits made by other processes. Both may be used from any
// thread; the cache hands out immutable snapshots. The composition root owns
// both (the cache through a shared_ptr, which work it hands to the worker
// pool holds until it ends).
#pragma once

#include <boost/asio/awaitable.hpp>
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
#include "stats/tracked_snapshot.h"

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

class CategoryCache : public std::enable_shared_from_this<CategoryCache> {
 public:
  static constexpr double CHECK_INTERVAL = 3.0;
  using Snapshot = std::shared_ptr<const std::vector<Category>>;

  explicit CategoryCache(std::shared_ptr<CategoryStore> store, const base::Clock& clock = base::system_clock(),
                         CheckExecutor executor = worker_pool_executor());

  // Called after every load, outside the cache's locks (routing drops what
  // it derived from the old categories).
  void add_reload_listener(std::function<void()> listener);

  // Blocking: reads the enabled categories and swaps them in; errors
  // propagate and keep the previous snapshot.
  void load();
  void reload() { load(); }
  // The same on the worker pool, for an event loop.
  boost::asio::awaitable<void> reload_async();
  std::int64_t version() const { return snapshot_.version(); }

  // Event-loop safe: both read the snapshot and hand a due change check to
  // the worker pool without waiting for it.
  Snapshot enabled_categories();
  std::optional<Category> get_category(std::string_view id);

  // Blocking: at most every CHECK_INTERVAL, reloads when `categories` changed.
  bool refresh_if_changed() { return snapshot_.refresh_if_changed(); }

 private:
  void schedule_check();

  const std::shared_ptr<CategoryStore> store_;
  const CheckExecutor executor_;
  mutable std::mutex mutex_;  // listeners
  std::vector<std::function<void()>> listeners_;
  TrackedSnapshot<std::vector<Category>> snapshot_;
};

// The process's category cache, for code that cannot be handed it (the
// compression engine's default profile lookup). The composition root
// installs the cache it owns and uninstalls it (nullptr) before destroying it.
void install_category_cache(CategoryCache* cache);
// Throws std::runtime_error("CategoryCache not initialized") before install.
CategoryCache& get_category_cache();
CategoryCache* try_get_category_cache();

}  // namespace lumaro::stats
