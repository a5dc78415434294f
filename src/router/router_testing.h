// Test support for the router's unit tests: a configuration built in code,
// a slot load read from tables, and local calendar times on a FakeClock.
#pragma once

#include "base/clock.h"
#include "base/json.h"
#include "config/config.h"
#include "router/slot_load.h"

#include <boost/json.hpp>

#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace lumaro::router::testing {

// A configuration with the given providers (a JSON object, in order) and
// otherwise the built-in defaults; tests then set models and concurrency.
inline config::AppConfig make_config(std::string_view providers_json = "{}") {
  config::AppConfig cfg;
  auto providers = base::json::parse_object(providers_json);
  if (!providers) throw std::invalid_argument("providers are not a JSON object");
  cfg.providers = config::Providers::from_json(*providers);
  return cfg;
}

// Free permits and queues by (model, context, provider);
// anything not in the tables answers as the limiter and metrics do (2 free,
// 0 queued). Registered category slots are recorded.
class TableSlotLoad final : public SlotLoad {
 public:
  using Key = std::tuple<std::string, std::string, std::string>;
  struct Registered {
    std::string model, context;
    int max_concurrent;
    std::string provider;
    bool operator==(const Registered&) const = default;
  };

  std::map<Key, int, std::less<>> free;
  std::map<Key, int, std::less<>> queues;
  std::vector<Registered> registered;

  int available(std::string_view model, std::string_view context, std::string_view provider) const override {
    auto it = free.find(Key{model, context, provider});
    return it == free.end() ? 2 : it->second;
  }
  int queued(std::string_view model, std::string_view context, std::string_view provider) const override {
    auto it = queues.find(Key{model, context, provider});
    return it == queues.end() ? 0 : it->second;
  }
  void set_slot(std::string_view model, std::string_view context, int max_concurrent,
                std::string_view provider) override {
    registered.push_back({std::string(model), std::string(context), max_concurrent, std::string(provider)});
  }
};

// Sets the clock to a local calendar time (any time zone: the time is made
// with the same zone rules the code reads it back with). Days chosen in
// January stay clear of daylight-saving changes.
inline void set_local(base::FakeClock& clock, int year, int month, int day, int hour, int minute = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  clock.set_wall(clock.from_local(tm));
}

}  // namespace lumaro::router::testing
