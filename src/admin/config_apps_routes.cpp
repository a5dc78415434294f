#include "admin/admin_routers.h"

namespace lumaro::admin {

http::Router build_config_apps_router() { return {}; }

}  // namespace lumaro::admin
