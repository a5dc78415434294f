#include "admin/admin_routers.h"

namespace lumaro::admin {

http::Router build_status_router(AdminContext& /*ctx*/, bool /*is_dashboard*/) { return {}; }

}  // namespace lumaro::admin
