#include "admin/admin_routers.h"

namespace lumaro::admin {

http::Router build_compress_router() { return {}; }

}  // namespace lumaro::admin
