#include "admin/admin_routers.h"

namespace lumaro::admin {

http::Router build_entries_router(bool /*is_dashboard*/) { return {}; }

}  // namespace lumaro::admin
