#include "admin/admin_routers.h"

namespace lumaro::admin {

http::Router build_config_apps_router(AdminContext& /*ctx*/) { return {}; }

}  // namespace lumaro::admin
