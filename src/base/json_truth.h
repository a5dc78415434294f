// The two readings of a JSON value as a yes/no setting.
#pragma once

#include <boost/json/value.hpp>

namespace lumaro::base::json {

// Python's truth of a JSON value: false for null, false, 0, "" and empty
// arrays and objects; "false" and "no" are true.
bool is_truthy(const boost::json::value& v);
// A yes/no setting written as a value: true, a non-zero number, or one of
// the words "true", "yes", "on", "1" (any case, spaces around); every other
// word ("false", "no", "off", ...) and other kind is false.
bool is_affirmative(const boost::json::value& v);

}  // namespace lumaro::base::json
