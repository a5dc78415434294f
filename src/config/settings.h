// Single server settings persisted in user_config.yaml. The writers take the
// file's sidecar lock (other processes write it too) and fail, leaving the
// file as it is, when it exists but cannot be parsed.
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <string>

namespace lumaro::config {

void set_port_blocking(int port);                 // also updates the live configuration
void set_host_blocking(const std::string& host);  // also updates the live configuration
void set_lan_user_enabled_blocking(bool enabled);
void set_service_was_running_blocking(bool running);

bool has_persisted_port_blocking();
bool get_lan_user_enabled_blocking();     // false when unknown
bool get_service_was_running_blocking();  // true when unknown

// Read-modify-write of user_config.yaml under its lock. `change` returns
// whether it changed anything; only then is the file written. A missing or
// empty file starts as {}. Returns whether the file was written.
bool update_user_config_blocking(const std::function<bool(boost::json::object&)>& change);

}  // namespace lumaro::config
