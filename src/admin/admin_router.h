// The admin API's mount point in the dashboard application.
#pragma once

#include "admin/admin_context.h"
#include "http/server.h"

namespace lumaro::admin {

// The admin API: status, configuration, providers, pages, categories,
// entries, compression, feedback, configuration-apps and local-runner
// routers, in this order. With `is_dashboard`, status and entries take live
// figures from the gateway over loopback. Each router brings its own routes.
// `ctx` is borrowed for the router's lifetime.
http::Router build_admin_router(AdminContext& ctx, bool is_dashboard = false);

}  // namespace lumaro::admin
