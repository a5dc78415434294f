// TrackedSnapshot: an immutable value built from one table (the entries or
// the enabled categories) and rebuilt when the table's change marker moves.
// Owned by its cache; any thread. Readers take the current value under a
// short lock that no SQL runs under; loads and checks run on the caller's
// thread, which must not be an event loop: the process's change-check thread
// calls check_now_blocking every few seconds, blocking readers refresh_if_changed_blocking.
// One error policy: a failed reload keeps the previous value, logs, and is
// retried at the next check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "stats/schema.h"

namespace lumaro::stats {

// Calls every reload listener with `args`. One that throws is logged as
// "<what> reload listener failed" and the others still run.
template <class Listener, class... Args>
void call_listeners(const std::vector<Listener>& listeners, std::string_view what, const base::Logger& log,
                    const Args&... args) {
  for (const auto& listener : listeners) {
    try {
      listener(args...);
    } catch (const std::exception& e) {
      log->warn("{} reload listener failed: {}", what, e.what());
    }
  }
}

template <class T>
class TrackedSnapshot {
 public:
  using Ptr = std::shared_ptr<const T>;
  using Loader = std::function<T()>;
  using MarkerReader = std::function<std::optional<ChangeMarker>()>;
  // Called after every successful load with the new value, outside the lock.
  using Loaded = std::function<void(const Ptr&)>;

  TrackedSnapshot(std::string what, MarkerReader marker, Loader load, Loaded on_loaded, const base::Clock& clock,
                  double interval)
      : state_(std::make_shared<State>(std::move(what), std::move(marker), std::move(load), std::move(on_loaded), clock,
                                       interval)) {}

  Ptr get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool loaded() const {
    std::lock_guard lock(state_->mutex);
    return state_->loaded;
  }
  std::int64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // Blocking: reads the marker, then the rows, and swaps. Throws on failure
  // and keeps the previous value (start-up and explicit reloads report it).
  void load_blocking() { state_->load_blocking(); }

  // Blocking: at most once per interval, reloads when the marker moved.
  // Never throws. True when it reloaded.
  bool refresh_if_changed_blocking() { return state_->refresh_if_changed_blocking(); }

  // Blocking: reloads when the marker moved, whenever the last check was.
  // Never throws. True when it reloaded. What the change-check thread calls.
  bool check_now_blocking() { return state_->refresh_if_changed_blocking(true); }

  // Copy-on-write change of the current value (a row found by key).
  void modify(const std::function<Ptr(const Ptr&)>& change) {
    std::lock_guard lock(state_->mutex);
    state_->value = change(state_->value);
  }

 private:
  struct State {
    State(std::string what_, MarkerReader marker_, Loader load_, Loaded on_loaded_, const base::Clock& clock_,
          double interval_)
        : what(std::move(what_)),
          read_marker(std::move(marker_)),
          loader(std::move(load_)),
          on_loaded(std::move(on_loaded_)),
          clock(clock_),
          interval(interval_),
          value(std::make_shared<const T>()) {}

    void load_blocking() {
      std::lock_guard reload_lock(reload_mutex);
      // The marker is read before the rows: a write landing in between makes
      // the next check reload once more instead of being missed.
      const ChangeMarker marker = read_marker().value_or(ChangeMarker{});
      auto fresh = std::make_shared<const T>(loader());
      {
        std::lock_guard lock(mutex);
        value = fresh;
        loaded = true;
        ++version;
        last_check = clock.monotonic();
        seen = marker;
      }
      if (on_loaded) on_loaded(fresh);
    }

    bool refresh_if_changed_blocking(bool now_due = false) {
      ChangeMarker previous;
      {
        std::lock_guard lock(mutex);
        if (!loaded) return false;
        const double now = clock.monotonic();
        if (!now_due && now - last_check < interval) return false;
        last_check = now;
        previous = seen;
      }
      std::optional<ChangeMarker> current;
      try {
        current = read_marker();
      } catch (const std::exception& e) {
        base::logger("lumaro.stats")->warn("{} change check failed: {}", what, e.what());
        return false;
      }
      if (!current || *current == previous) return false;
      base::logger("lumaro.stats")
          ->info("{}: detected DB change (count={}, max_updated={:.1f}), auto-reloading", what, current->count,
                 current->max_updated_at);
      try {
        load_blocking();
        return true;
      } catch (const std::exception& e) {
        base::logger("lumaro.stats")->warn("{} reload failed, keeping the previous snapshot: {}", what, e.what());
        std::lock_guard lock(mutex);
        seen = ChangeMarker{-1, 0.0};  // retried at the next check
        return false;
      }
    }

    const std::string what;
    const MarkerReader read_marker;
    const Loader loader;
    const Loaded on_loaded;
    const base::Clock& clock;
    const double interval;
    std::mutex reload_mutex;  // one load at a time, so an older read never replaces a newer one
    mutable std::mutex mutex;
    Ptr value;
    bool loaded = false;
    std::int64_t version = 0;
    double last_check = 0.0;
    ChangeMarker seen;
  };

  std::shared_ptr<State> state_;
};

}  // namespace lumaro::stats
