// The two error bodies the dashboard's routes answer with. Stateless; any
// thread.
#pragma once

#include <string_view>

#include "http/server.h"

namespace lumaro::admin {

// {"error": message}
http::Response error_answer(int status, std::string_view message);

// {"status": "error", "message": message}
http::Response status_error_answer(int status, std::string_view message);

}  // namespace lumaro::admin
