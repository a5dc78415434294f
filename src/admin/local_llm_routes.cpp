#include "admin/admin_routers.h"

namespace lumaro::admin {

http::Router build_local_llm_router() { return {}; }

}  // namespace lumaro::admin
