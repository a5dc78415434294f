#include "router/time_control.h"

#include "config/config.h"
#include "router/routing_context.h"

#include <boost/json/value.hpp>

namespace lumaro::router {
namespace {

namespace bj = boost::json;

bool is_weekend(const std::tm& local) { return local.tm_wday == 0 || local.tm_wday == 6; }

bool same_hour(const bj::value& v, int hour) {
  if (v.is_int64()) return v.get_int64() == hour;
  if (v.is_uint64()) return v.get_uint64() == static_cast<std::uint64_t>(hour);
  if (v.is_double()) return v.get_double() == hour;
  return false;
}

}  // namespace

bool time_control_allows(const bj::object& provider_entry, const std::tm& local) {
  auto tc_it = provider_entry.find("time_control");
  if (tc_it == provider_entry.end() || !tc_it->value().is_object()) return true;
  const bj::object& tc = tc_it->value().get_object();
  if (tc.empty()) return true;

  std::string_view days = "every_day";
  if (auto d = tc.find("days"); d != tc.end() && d->value().is_string()) days = d->value().get_string();
  // The hour list binds only on the days it names; the others are free.
  if (days == "weekday" && is_weekend(local)) return true;
  if (days == "weekend" && !is_weekend(local)) return true;

  auto hours = tc.find("hours");
  if (hours == tc.end() || hours->value().is_null()) return true;
  if (!hours->value().is_array()) return true;
  for (const auto& h : hours->value().get_array())
    if (same_hour(h, local.tm_hour)) return true;
  return false;
}

bool is_provider_available(const config::AppConfig& cfg, std::string_view provider, const base::Clock& clock) {
  if (provider.empty()) return true;
  const config::ProviderConfig* p = cfg.providers.find(provider);
  if (!p || p->time_control.empty()) return true;
  return time_control_allows(p->raw, clock.local_time(clock.now()));
}

}  // namespace lumaro::router
