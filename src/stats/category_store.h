// CategoryStore: persistence of routing categories in `categories` over a
// borrowed connection, with the built-ins imported and repaired at set-up.
// CategoryCache: the enabled categories of one process for the classifier
// and the router, reloaded on the process's own edits and, through a change
// check (row count and largest updated_at) that the process's change-check
// thread runs every 3 s, on edits made by other processes. Both may be used
// from any thread; the cache hands out immutable snapshots, and reload
// listeners run on the reloading thread unless they name their loop. The
// composition root owns both (the cache through a shared_ptr, which work it
// hands to the worker pool holds until it ends).
#pragma once

#include <boost/asio/any_io_executor.hpp>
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
  void init_table_blocking();

  // Stamps both times; an empty model_backups takes [model_backup]. A taken
  // id throws the database's primary-key error.
  Category create_blocking(Category category);
  std::optional<Category> get_blocking(std::string_view id);
  std::vector<Category> list_all_blocking();      // by priority, then id
  std::vector<Category> list_enabled_blocking();  // the same, enabled only
  // Writes only the named writable columns plus updated_at (and
  // model_backups when the backup rule fills it); ill-typed values are
  // dropped with a warning. The category as stored afterwards, or nullopt.
  std::optional<Category> update_blocking(std::string_view id, const boost::json::object& changes);
  // False for an absent or built-in category.
  bool delete_category_blocking(std::string_view id);
  std::optional<Category> toggle_blocking(std::string_view id);
  std::int64_t count_blocking();
  std::optional<ChangeMarker> change_marker_blocking();

 private:
  std::shared_ptr<Connection> db_;
  const base::Clock& clock_;
};

// Keeps a reload listener that runs on a loop registered: once the handle is
// destroyed nothing more is posted to that loop, so the loop may end after
// it. Move-only.
class LoopListenerHandle {
 public:
  struct Gate {
    std::mutex mutex;
    bool open = true;
  };
  LoopListenerHandle() = default;
  explicit LoopListenerHandle(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  LoopListenerHandle(LoopListenerHandle&&) noexcept = default;
  LoopListenerHandle& operator=(LoopListenerHandle&& other) noexcept {
    if (this != &other) {
      close();
      gate_ = std::move(other.gate_);
    }
    return *this;
  }
  ~LoopListenerHandle() { close(); }
  // Stops posting; a post under way finishes first.
  void close();

 private:
  std::shared_ptr<Gate> gate_;
};

class CategoryCache : public std::enable_shared_from_this<CategoryCache> {
 public:
  static constexpr double CHECK_INTERVAL = 3.0;
  using Snapshot = std::shared_ptr<const std::vector<Category>>;

  explicit CategoryCache(std::shared_ptr<CategoryStore> store, const base::Clock& clock = base::system_clock());

  // Called after every load, outside the cache's locks, on the thread that
  // loaded (a worker, the change-check thread): only for listeners that may
  // run on any thread.
  void add_reload_listener(std::function<void()> listener);
  // The same for a listener that touches loop-only state (routing drops
  // what it derived from the old categories and resizes the limiter's
  // category slots): each load posts it to `loop`. The loop must outlive
  // the returned handle.
  [[nodiscard]] LoopListenerHandle add_reload_listener(boost::asio::any_io_executor loop,
                                                       std::function<void()> listener);

  // Blocking: reads the enabled categories and swaps them in; errors
  // propagate and keep the previous snapshot.
  void load_blocking();
  void reload_blocking() { load_blocking(); }
  // The same on the worker pool, for an event loop.
  boost::asio::awaitable<void> reload();
  // Raised by every load; a classification made from enabled_categories()
  // belongs to the version read before them.
  std::int64_t version() const { return snapshot_.version(); }

  // Event-loop safe: both read the snapshot only.
  Snapshot enabled_categories() const { return snapshot_.get(); }
  std::optional<Category> get_category(std::string_view id) const;

  // Blocking: at most every CHECK_INTERVAL, reloads when `categories` changed.
  bool refresh_if_changed_blocking() { return snapshot_.refresh_if_changed_blocking(); }
  // Blocking: reloads when `categories` changed since the last check, and
  // calls the listeners. The change-check thread calls it every
  // CHECK_INTERVAL. Never throws.
  bool check_for_changes_blocking() { return snapshot_.check_now_blocking(); }

 private:
  const std::shared_ptr<CategoryStore> store_;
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
