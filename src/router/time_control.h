// Per-provider time control: the local hours in which a provider may be
// used, on every day or only on weekdays or weekends (on the other days it
// is usable all day). Stateless; any thread.
#pragma once

#include "base/clock.h"

#include <boost/json/object.hpp>

#include <ctime>
#include <string_view>

namespace lumaro::config {
struct AppConfig;
}

namespace lumaro::router {

// Whether a provider's `time_control` allows it at the local time `local`.
// An empty or absent time control allows it always.
bool time_control_allows(const boost::json::object& provider_entry, const std::tm& local);

// Whether the provider may be used now. An empty name, and a name that is
// not configured, are always available. The name is looked up lower-cased.
bool is_provider_available(const config::AppConfig& cfg, std::string_view provider, const base::Clock& clock);

}  // namespace lumaro::router
