#include "control/limiter.h"

#include "base/log.h"

#include <exception>

namespace lumaro::control {

namespace {

const base::Logger& limiter_log() {
  static const base::Logger logger = base::logger("lumaro.limiter");
  return logger;
}

std::optional<int> entry_of(const PerModelLimits& per_model, std::string_view model) {
  for (const auto& [key, limit] : per_model)
    if (key == model) return limit;
  return std::nullopt;
}

}  // namespace

boost::json::object status_to_json(const std::vector<SlotStatus>& status) {
  boost::json::object out;
  for (const auto& s : status) {
    out[s.key.str()] = {{"max_concurrent", s.max_concurrent}, {"available", s.available}, {"active", s.active}};
  }
  return out;
}

ConcurrencyLimiter::ConcurrencyLimiter(PropsFetch fetch, const base::Clock& clock)
    : capacities_(std::move(fetch), clock) {}

boost::asio::awaitable<void> ConcurrencyLimiter::ensure_synced(const LimiterConfig& config) {
  loop_.check();
  // The mapping held last is alive, so no other one can share its address.
  if (&config == synced_.get()) co_return;
  if (requested_ && *requested_ == config.per_model) co_return;
  co_await configure(config);
}

boost::asio::awaitable<void> ConcurrencyLimiter::ensure_synced(std::shared_ptr<const LimiterConfig> config) {
  if (!config || config == synced_) co_return;
  co_await ensure_synced(*config);
  synced_ = std::move(config);
}

boost::asio::awaitable<void> ConcurrencyLimiter::configure(LimiterConfig config) {
  loop_.check();
  const auto generation = ++started_generation_;
  requested_ = config.per_model;
  synced_.reset();  // whatever the shared mapping said, this one is asked for now

  // Probing is network I/O and may take seconds per server; the loop keeps
  // serving meanwhile, and the result is applied below, back on the loop.
  Capacities capacities;
  try {
    for (const auto& provider : config.local_providers) {
      if (auto capacity = co_await capacities_.capacity(provider)) capacities[provider.name] = *capacity;
    }
  } catch (...) {
    // The caller went away mid-probe: forget the request so that the next
    // ensure_synced tries again instead of thinking it is done.
    if (started_generation_ == generation) requested_ = applied_;
    throw;
  }
  loop_.check();
  if (generation < applied_generation_) co_return;  // a newer mapping is already in place
  apply(config, capacities);
  applied_generation_ = generation;
  applied_ = config.per_model;
}

void ConcurrencyLimiter::apply(const LimiterConfig& config, const Capacities& capacities) {
  auto clamp = [&](const std::string& provider, int requested, bool warn) {
    auto it = capacities.find(provider);
    if (it == capacities.end() || it->second >= requested) return requested;
    if (warn) {
      limiter_log()->warn("Local LLM '{}' 仅支持 {} 个并发槽位，用户配置 {} 超出，自动钳位为 {}", provider, it->second,
                          requested, it->second);
    }
    return it->second;
  };
  auto providers_of = [&](std::string_view model) -> std::vector<std::string> {
    if (!config.providers_for_model) return {};
    try {
      return config.providers_for_model(model);
    } catch (const std::exception& e) {
      limiter_log()->debug("Provider lookup for {} failed: {}", model, e.what());
      return {};
    }
  };

  // Expansion, in mapping order; a later entry overwrites an earlier one
  // that lands on the same key but keeps the earlier position.
  std::vector<std::pair<SlotKey, int>> expansion;
  auto put = [&](SlotKey key, int limit) {
    for (auto& [k, v] : expansion)
      if (k == key) {
        v = limit;
        return;
      }
    expansion.emplace_back(std::move(key), limit);
  };
  for (const auto& [entry, limit] : config.per_model) {
    if (auto sep = entry.find("::"); sep != std::string::npos) {
      std::string provider = entry.substr(0, sep);
      const int clamped = clamp(provider, limit, true);
      put(SlotKey{std::move(provider), "", entry.substr(sep + 2)}, clamped);
      continue;
    }
    auto providers = providers_of(entry);
    if (providers.empty()) put(SlotKey{"", "", entry}, limit);
    for (auto& provider : providers) {
      const int clamped = clamp(provider, limit, true);
      put(SlotKey{std::move(provider), "", entry}, clamped);
    }
  }

  expanded_.clear();
  for (const auto& [key, limit] : expansion) {
    expanded_[key] = limit;
    if (auto* slot = find(key)) {
      if (slot->max_concurrent() != limit) {
        limiter_log()->info("Update {}: {} → {} concurrent", key.str(), slot->max_concurrent(), limit);
        slot->resize(limit);
      }
    } else {
      limiter_log()->info("Register {}: max {} concurrent", key.str(), limit);
      create(key, key.str(), limit);
    }
  }

  // The role models get their slots up front even when the mapping does not
  // name them, so the status shows them before the first request.
  for (const auto& model : config.role_models) {
    if (model.empty()) continue;
    const int own = entry_of(config.per_model, model).value_or(DEFAULT_MAX_CONCURRENT);
    auto providers = providers_of(model);
    if (providers.empty()) {
      SlotKey key{"", "", model};
      if (!find(key)) create(key, key.str(), own);
    }
    for (auto& provider : providers) {
      SlotKey key{std::move(provider), "", model};
      if (find(key)) continue;
      auto it = expanded_.find(key);
      const int limit = clamp(key.provider, it != expanded_.end() ? it->second : own, false);
      create(key, key.str(), limit);
    }
  }
}

void ConcurrencyLimiter::set_slot(std::string_view model, std::string_view context, int max_concurrent,
                                  std::string_view provider) {
  loop_.check();
  const SlotKey key = make_slot_key(model, context, provider);
  if (auto* slot = find(key)) {
    if (slot->max_concurrent() != max_concurrent) slot->resize(max_concurrent);
    return;
  }
  create(key, std::string(model), max_concurrent);
}

int ConcurrencyLimiter::available(std::string_view model, std::string_view context, std::string_view provider) const {
  loop_.check();
  if (!provider.empty()) {
    auto it = slots_.find(make_slot_key(model, context, provider));
    return it != slots_.end() ? it->second->available() : DEFAULT_MAX_CONCURRENT;
  }
  int sum = 0;
  bool matched = false;
  for (const auto& [key, slot] : slots_) {
    if (key.model != model || (!context.empty() && key.context != context)) continue;
    sum += slot->available();
    matched = true;
  }
  return matched ? sum : DEFAULT_MAX_CONCURRENT;
}

std::vector<SlotStatus> ConcurrencyLimiter::get_all_status() const {
  loop_.check();
  std::vector<SlotStatus> out;
  out.reserve(order_.size());
  for (const auto& row : order_) {
    out.push_back(SlotStatus{row.key, row.slot->max_concurrent(), row.slot->available(), row.slot->active()});
  }
  return out;
}

int ConcurrencyLimiter::lookup_limit(std::string_view model, std::string_view provider) const {
  loop_.check();
  if (!provider.empty()) {
    if (auto it = expanded_.find(make_slot_key(model, {}, provider)); it != expanded_.end()) return it->second;
  }
  if (applied_) {
    if (auto own = entry_of(*applied_, model)) return *own;
  }
  return DEFAULT_MAX_CONCURRENT;
}

ModelSlot& ConcurrencyLimiter::slot_for(const SlotKey& key) {
  loop_.check();
  if (auto* slot = find(key)) return *slot;
  return create(key, key.model, lookup_limit(key.model, key.provider));
}

ModelSlot* ConcurrencyLimiter::find(const SlotKey& key) {
  loop_.check();
  auto it = slots_.find(key);
  return it != slots_.end() ? it->second : nullptr;
}

ModelSlot& ConcurrencyLimiter::create(const SlotKey& key, std::string name, int max_concurrent) {
  auto& row = order_.emplace_back(Row{key, std::make_unique<ModelSlot>(std::move(name), max_concurrent)});
  slots_.emplace(key, row.slot.get());
  return *row.slot;
}

}  // namespace lumaro::control
