// Rewriting a YAML file that people edit by hand without losing what they
// wrote: only the text of the keys whose values changed is replaced, so
// comments, blank lines, quoting and the order of untouched keys stay.
// Stateless; any thread.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace lumaro::base::yaml {

// The text of `original` changed so that it reads back (base::yaml::load)
// as `updated`: a changed value is rewritten in place (a trailing comment on
// its line kept), a removed key's lines go, a new key is added at the end of
// its mapping; whole-line comments and everything untouched stay as written.
// Where the document is not a block mapping that can be edited this way
// (flow style at the top, anchors that a change would break, a text that
// does not parse), the answer is dump(updated): right, but without comments.
std::string rewrite(std::string_view original, const boost::json::value& updated);

}  // namespace lumaro::base::yaml
