// The concurrency limiter: per process (owned by the composition root and
// lent to the scheduler and routing), a table of slots that cap the
// requests in flight to each model of each provider (optionally within a
// routing category) and make the rest wait in arrival order. Limits come
// from `concurrency.per_model` and follow its changes by resizing slots in
// place; a local inference server's slots never exceed what it reports.
//
// The limiter and its slots live on the event loop that serves requests
// (the gateway's, or the dashboard's in the tray process): every method
// must be called from that loop's thread, so nothing here takes a lock.
// Debug builds check it (base/loop_affinity.h): the first call binds the
// limiter to its thread. Another thread's callback posts to the loop.
// Slots are never removed; ModelSlot references stay valid for the process.
#pragma once

#include "base/clock.h"
#include "base/loop_affinity.h"
#include "control/local_capacity.h"
#include "control/model_slot.h"
#include "control/slot_key.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaro::control {

inline constexpr int DEFAULT_MAX_CONCURRENT = 2;

// `concurrency.per_model` in file order: a key is "<provider>::<model>" (that
// provider's model only) or a model name (that model at every provider
// listing it).
using PerModelLimits = std::vector<std::pair<std::string, int>>;

// What the limiter reads of the configuration. The gateway fills it from
// the configuration snapshot; as a plain value it keeps this library free
// of the configuration loader.
struct LimiterConfig {
  PerModelLimits per_model;
  // Names of the providers whose `models` list the model, in configuration
  // order. May throw; a failing lookup counts as no provider.
  std::function<std::vector<std::string>(std::string_view model)> providers_for_model;
  // Providers with `local_llm` set, whose capacity is probed.
  std::vector<LocalProvider> local_providers;
  // models.classifier, models.flash, models.pro, then the set ones of the
  // single legacy backups classifier_backup, flash_backup, pro_backup.
  std::vector<std::string> role_models;
};

struct SlotStatus {
  SlotKey key;
  int max_concurrent = 0;
  int available = 0;
  int active = 0;
};

// get_all_status as JSON: key.str() -> {"max_concurrent", "available", "active"}.
boost::json::object status_to_json(const std::vector<SlotStatus>& status);

class ConcurrencyLimiter {
 public:
  explicit ConcurrencyLimiter(PropsFetch fetch = http_props_fetch(), const base::Clock& clock = base::system_clock());
  ConcurrencyLimiter(const ConcurrencyLimiter&) = delete;
  ConcurrencyLimiter& operator=(const ConcurrencyLimiter&) = delete;

  // Applies the mapping: probes local providers (without blocking the loop),
  // expands the keys, creates and resizes slots, and makes sure the role
  // models have slots. A configure that finishes after a newer one was
  // applied leaves the newer limits in place.
  boost::asio::awaitable<void> configure(LimiterConfig config);

  // Calls configure only when the mapping differs from the last one asked
  // for; otherwise costs one comparison and never suspends.
  boost::asio::awaitable<void> ensure_synced(const LimiterConfig& config);
  // The same for a mapping shared by every request of one configuration
  // snapshot: the mapping is compared once per snapshot, and the limiter
  // keeps it, so a later call with it (either form) costs a pointer test.
  boost::asio::awaitable<void> ensure_synced(std::shared_ptr<const LimiterConfig> config);

  // Creates the slot (named by the model) or resizes it when its cap differs.
  // Used for category limits.
  void set_slot(std::string_view model, std::string_view context, int max_concurrent, std::string_view provider = {});

  // Free permits for load balancing. With a provider: that exact slot's.
  // Without one: the sum over every provider's slot of the model in the
  // context (without a context: in any context, category slots included).
  // 2 when no slot matches.
  int available(std::string_view model, std::string_view context = {}, std::string_view provider = {}) const;

  // Every slot, in creation order.
  std::vector<SlotStatus> get_all_status() const;

  // The cap for a slot created on first use: the expanded limit of that
  // provider's model from the last configure, else the model's own
  // per_model entry, else 2.
  int lookup_limit(std::string_view model, std::string_view provider = {}) const;

  // The slot of the key; created on first use, named by the model, with
  // lookup_limit's cap.
  ModelSlot& slot_for(const SlotKey& key);
  ModelSlot* find(const SlotKey& key);

 private:
  using Capacities = std::map<std::string, int, std::less<>>;
  void apply(const LimiterConfig& config, const Capacities& capacities);
  ModelSlot& create(const SlotKey& key, std::string name, int max_concurrent);

  struct Row {
    SlotKey key;
    std::unique_ptr<ModelSlot> slot;
  };

  base::LoopAffinity loop_{"ConcurrencyLimiter"};
  CapacityCache capacities_;
  std::vector<Row> order_;  // creation order
  std::map<SlotKey, ModelSlot*> slots_;

  std::optional<PerModelLimits> applied_;    // the mapping last applied
  std::optional<PerModelLimits> requested_;  // the mapping of the latest configure
  std::map<SlotKey, int> expanded_;          // expanded limits of the last apply
  std::uint64_t started_generation_ = 0;
  std::uint64_t applied_generation_ = 0;
  std::shared_ptr<const LimiterConfig> synced_;  // the shared mapping last synced
};

}  // namespace lumaro::control
