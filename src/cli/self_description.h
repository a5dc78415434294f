// The record the tool prints when started without a command: what it is for
// and how an AI agent calls its token and agent commands. Fixed; it reads no
// configuration or environment. Any thread.
#pragma once

#include <boost/json/object.hpp>

namespace lumaro::cli {

boost::json::object get_agent_description();

}  // namespace lumaro::cli
