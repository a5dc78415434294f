// The cooldown registry: endpoints (a provider's model) kept out of routing
// for a while after failures. Expiries are wall-clock seconds; a cooldown
// ends only by expiry, and expired keys are dropped lazily by the tests
// that meet them. Owned by the process's Dispatcher, borrows its clock; any
// thread (the event loop and the dashboard's status reads share it).
#pragma once

#include "base/clock.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace lumaro::router {

class CooldownRegistry {
 public:
  // The provider part of a cooldown set without a provider.
  static constexpr std::string_view DEFAULT_PROVIDER = "__default__";

  explicit CooldownRegistry(const base::Clock& clock) : clock_(clock) {}
  CooldownRegistry(const CooldownRegistry&) = delete;
  CooldownRegistry& operator=(const CooldownRegistry&) = delete;

  // Cools (provider or "__default__", model) for `seconds` from now (a
  // fraction kept), replacing any earlier expiry of that key, even a later
  // one. Nothing for an empty model or a duration of 0 or less.
  void activate_model_cooldown(std::string_view model, double seconds, std::string_view provider = {});
  // Cools (provider, model); nothing unless both names are set and seconds > 0.
  void activate_provider_cooldown(std::string_view provider, std::string_view model, double seconds);

  // With a provider: that key only. Without: the model under any provider,
  // "__default__" included.
  bool is_model_in_cooldown(std::string_view model, std::string_view provider = {});
  // Whole seconds left (fraction dropped); without a provider the largest
  // over every provider of the model. 0 when not cooled.
  int get_cooldown_remaining(std::string_view model, std::string_view provider = {});
  // The exact key, no scan over other providers.
  bool is_provider_in_cooldown(std::string_view provider, std::string_view model);

  // Keys held, expired ones not yet met included.
  std::size_t size() const;

 private:
  // (provider, model): kept apart rather than joined with ":" because local
  // model names often hold a colon themselves ("qwen3:8b").
  using Key = std::pair<std::string, std::string>;

  void set(Key key, double seconds, std::string_view what);
  // Seconds left on the key, erasing it when it has expired; 0 when absent.
  double left(const Key& key);
  // The largest time left over every provider of the model.
  double left_any(std::string_view model);

  const base::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<Key, double, std::less<>> expiry_;
};

}  // namespace lumaro::router
