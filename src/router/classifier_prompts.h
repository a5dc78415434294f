// The system prompts of the request classifier: the three-tier prompt used
// when no category is enabled, and the frame (header and footer) around the
// category lines of the category prompt. Constant data; any thread.
#pragma once

#include <string_view>

namespace lumaro::router {

// The version of the prompts below; the classifier's log lines name it, so
// a log shows which prompts decided a route.
inline constexpr std::string_view CLASSIFIER_VERSION = "v4.2";

extern const std::string_view THREE_TIER_PROMPT;
// Ends with a line break; the category lines follow it directly.
extern const std::string_view CATEGORY_PROMPT_HEADER;
// Begins with a line break and has none at its end.
extern const std::string_view CATEGORY_PROMPT_FOOTER;

}  // namespace lumaro::router
