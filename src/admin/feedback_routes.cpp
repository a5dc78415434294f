#include "admin/admin_routers.h"

namespace lumaro::admin {

http::Router build_feedback_router() { return {}; }

}  // namespace lumaro::admin
