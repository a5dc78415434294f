#include "admin/admin_router.h"

#include "admin/admin_routers.h"

namespace lumaro::admin {

// The order here is the order in which the routers' routes are tried.
http::Router build_admin_router(AdminContext& ctx, bool is_dashboard) {
  http::Router router;
  router.include(build_status_router(ctx, is_dashboard));
  router.include(build_config_router(ctx));
  router.include(build_providers_router(ctx));
  router.include(build_pages_router(ctx));
  router.include(build_categories_router(ctx));
  router.include(build_entries_router(ctx, is_dashboard));
  router.include(build_compress_router(ctx));
  router.include(build_feedback_router(ctx));
  router.include(build_config_apps_router(ctx));
  router.include(build_local_llm_router());
  return router;
}

}  // namespace lumaro::admin
