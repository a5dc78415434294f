// The local administrator's /admin/auth routes: the first-run setup page and
// its submit, the local sign-in that opens a server session, and the routes
// that list and revoke server sessions. Handlers run on the dashboard's loop
// and borrow its AuthState (data directory, clock, sign-in throttle) and the
// setup window; files, key derivation and SQLite go to the worker pool.
#pragma once

#include <filesystem>

#include "admin/access_control.h"
#include "http/server.h"
#include "server/bootstrap.h"

namespace lumaro::admin {

inline constexpr int SERVER_SESSION_COOKIE_MAX_AGE = 604800;

// The setup page, a data file shipped beside the program.
std::filesystem::path setup_page_path();

// Needs state.data_dir set.
http::Router build_local_auth_router(AuthState& state, const server::Bootstrap& bootstrap);

}  // namespace lumaro::admin
