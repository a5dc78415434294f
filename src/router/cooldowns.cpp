#include "router/cooldowns.h"

#include "base/log.h"
#include "router/routing_context.h"

#include <algorithm>
#include <cmath>

namespace lumaro::router {
namespace {

const base::Logger& cooldowns_log() {
  static const base::Logger logger = base::logger("lumaro.cooldowns");
  return logger;
}

}  // namespace

void CooldownRegistry::activate_model_cooldown(std::string_view model, double seconds, std::string_view provider) {
  if (model.empty() || seconds <= 0) return;
  std::string p = provider.empty() ? std::string(DEFAULT_PROVIDER) : lower_name(provider);
  set({std::move(p), std::string(model)}, seconds, "Model cooldown");
}

void CooldownRegistry::activate_provider_cooldown(std::string_view provider, std::string_view model, double seconds) {
  if (provider.empty() || model.empty() || seconds <= 0) return;
  set({lower_name(provider), std::string(model)}, seconds, "Provider cooldown");
}

void CooldownRegistry::set(Key key, double seconds, std::string_view what) {
  cooldowns_log()->warn("{} [{}:{}]: {}s", what, key.first, key.second, seconds);
  std::lock_guard lock(mutex_);
  expiry_[std::move(key)] = clock_.now() + seconds;
}

double CooldownRegistry::left(const Key& key) {
  auto it = expiry_.find(key);
  if (it == expiry_.end()) return 0;
  double rest = it->second - clock_.now();
  if (rest > 0) return rest;
  expiry_.erase(it);
  return 0;
}

double CooldownRegistry::left_any(std::string_view model) {
  double now = clock_.now();
  double best = 0;
  for (auto it = expiry_.begin(); it != expiry_.end();) {
    if (it->first.second != model) {
      ++it;
      continue;
    }
    double rest = it->second - now;
    if (rest > 0) {
      best = std::max(best, rest);
      ++it;
    } else {
      it = expiry_.erase(it);
    }
  }
  return best;
}

bool CooldownRegistry::is_model_in_cooldown(std::string_view model, std::string_view provider) {
  std::lock_guard lock(mutex_);
  if (provider.empty()) return left_any(model) > 0;
  return left({lower_name(provider), std::string(model)}) > 0;
}

int CooldownRegistry::get_cooldown_remaining(std::string_view model, std::string_view provider) {
  std::lock_guard lock(mutex_);
  double rest = provider.empty() ? left_any(model) : left({lower_name(provider), std::string(model)});
  return static_cast<int>(std::floor(rest));
}

bool CooldownRegistry::is_provider_in_cooldown(std::string_view provider, std::string_view model) {
  std::lock_guard lock(mutex_);
  return left({lower_name(provider), std::string(model)}) > 0;
}

std::size_t CooldownRegistry::size() const {
  std::lock_guard lock(mutex_);
  return expiry_.size();
}

}  // namespace lumaro::router
