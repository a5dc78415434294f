#include "admin/admin_routers.h"

namespace lumaro::admin {

http::Router build_providers_router() { return {}; }

}  // namespace lumaro::admin
