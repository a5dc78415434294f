// The /admin/auth routes of the dashboard: the sign-in status, the browser
// sign-in through the web platform and its loopback callback, the phone and
// SMS relay, token, phone and OAuth sign-ins posted by the dashboard pages,
// and logout. Handlers run on the dashboard's loop and borrow its AuthState;
// blocking steps (session cache, configuration files) go to the worker pool.
#pragma once

#include "admin/access_control.h"
#include "auth/permission_client.h"
#include "http/server.h"
#include "server/bootstrap.h"

#include <filesystem>
#include <functional>
#include <string>

namespace lumaro::admin {

struct SignInOptions {
  std::filesystem::path data_dir;          // empty: the configured data directory
  auth::PermissionClient::Options client;  // time-outs of platform calls
  // Marks the tray signed out after a dashboard logout; empty when no tray
  // runs in this process.
  std::function<void()> tray_clear_session;
  // The first-run setup window; while it is open and no local administrator
  // exists, the sign-in page offers to create one. Null: never offered.
  const server::Bootstrap* setup = nullptr;
};

// The platform address for redirects and the phone relay: the configured
// web_url, else LU_WEB_URL, else empty; no trailing slash.
std::string get_web_url();
// False for loopback, private and link-local addresses (not forwarded to the
// platform).
bool is_public_ip(std::string_view address);
// Eleven digits, the first 1, the second 3 to 9.
bool is_valid_phone(std::string_view phone);
// Percent-encoding that leaves "/" as is.
std::string quote(std::string_view text);

http::Router build_auth_router(AuthState& state, SignInOptions options = {});

}  // namespace lumaro::admin
