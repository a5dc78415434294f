// The account start-up both server processes run: restore the signed-in
// platform account from the session cache, confirm and refresh it, pull what
// the user manages on the web platform, and bring the gateway's bind host in
// line with the LAN preference. Runs on the calling server's loop; blocking
// steps go to the worker pool. Never raises: every failure is logged. The
// account goes into the root's PermissionStore, borrowed for the call.
#pragma once

#include "auth/permission.h"
#include "auth/permission_client.h"
#include "config/config.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <memory>

namespace lumaro::main {

// The pulls of web-managed data. Each reports its own failures and answers
// 0; an empty hook pulls nothing.
struct PlatformPulls {
  std::function<boost::asio::awaitable<int>(auth::PermissionClient&)> sync_api_keys;
  std::function<boost::asio::awaitable<int>(auth::PermissionClient&)> sync_categories;
};

struct AccountStartupOptions {
  std::filesystem::path data_dir;  // empty: the configured data directory
  auth::PermissionClient::Options client;
  PlatformPulls pulls;
};

boost::asio::awaitable<void> init_permissions_system(auth::PermissionStore& store,
                                                     std::shared_ptr<const config::AppConfig> cfg = nullptr,
                                                     AccountStartupOptions options = {});

}  // namespace lumaro::main
