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
#include "stats/category_store.h"
#include "stats/entry_store.h"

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

// The platform link's pulls into these stores (the account's token read at
// pull time); a category pull that changed anything reloads `cache` (may be
// null). The stores and the account outlive the start-up.
PlatformPulls platform_pulls(const auth::PermissionStore& account, stats::EntryStore& entries,
                             stats::CategoryStore& categories, stats::CategoryCache* cache);

struct AccountStartupOptions {
  std::filesystem::path data_dir;  // empty: the configured data directory
  auth::PermissionClient::Options client;
  PlatformPulls pulls;
};

boost::asio::awaitable<void> init_permissions_system(auth::PermissionStore& store,
                                                     std::shared_ptr<const config::AppConfig> cfg = nullptr,
                                                     AccountStartupOptions options = {});

// Seconds a server waits for the account start-up before it binds.
inline constexpr double ACCOUNT_STARTUP_DEADLINE = 5;

// The account start-up of a server process under one overall deadline: run()
// waits at most `deadline` seconds for init_permissions_system; what is not
// done by then goes on in the background on the same loop and applies to the
// store when it finishes (until then the account is signed out, or as the
// session cache restored it). cancel() ends a start-up still running; call it
// when the server stops, before the store goes. Loop-only; the store must
// outlive the start-up or its cancel().
class AccountStartup {
 public:
  AccountStartup();
  ~AccountStartup();
  AccountStartup(const AccountStartup&) = delete;
  AccountStartup& operator=(const AccountStartup&) = delete;

  // True when the start-up finished within the deadline.
  boost::asio::awaitable<bool> run(auth::PermissionStore& store, std::shared_ptr<const config::AppConfig> cfg,
                                   AccountStartupOptions options, double deadline = ACCOUNT_STARTUP_DEADLINE);
  bool running() const;
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumaro::main
