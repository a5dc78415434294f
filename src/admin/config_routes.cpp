#include "admin/admin_routers.h"

namespace lumaro::admin {

http::Router build_config_router() { return {}; }

}  // namespace lumaro::admin
