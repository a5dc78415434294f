// The admin API's sub-routers, mounted by build_admin_router() in the order
// declared here, one source file each (<name>_routes.cpp). A router is empty
// until its routes land. Built on the dashboard application's thread when it
// builds its router.
#pragma once

#include "admin/admin_context.h"
#include "http/server.h"

#include <filesystem>

namespace lumaro::admin {

// With `is_dashboard`, status and entries take live figures from the gateway
// over loopback.
http::Router build_status_router(AdminContext& ctx, bool is_dashboard);
http::Router build_config_router(AdminContext& ctx);
http::Router build_providers_router(AdminContext& ctx);
http::Router build_pages_router(AdminContext& ctx);
http::Router build_categories_router(AdminContext& ctx);
http::Router build_entries_router(AdminContext& ctx, bool is_dashboard);
http::Router build_compress_router(AdminContext& ctx);
http::Router build_feedback_router(AdminContext& ctx);
http::Router build_config_apps_router(AdminContext& ctx);
http::Router build_local_llm_router();

// The known-provider catalogue, a data file shipped beside the program.
std::filesystem::path known_providers_path();

}  // namespace lumaro::admin
