#include "admin/admin_routers.h"

namespace lumaro::admin {

http::Router build_feedback_router(AdminContext& /*ctx*/) { return {}; }

}  // namespace lumaro::admin
