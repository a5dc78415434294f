#include "admin/admin_routers.h"

namespace lumaro::admin {

http::Router build_status_router(bool /*is_dashboard*/) { return {}; }

}  // namespace lumaro::admin
