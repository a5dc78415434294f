// The gateway's own token counts, used only where the provider's usage is
// missing or not yet known; upstream usage is always the primary source.
// TokenCounter holds no state that changes its answers: one per process from
// get_counter(), usable from any thread.
#pragma once

#include <boost/json/array.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace lumaro::token_counter {

inline constexpr std::string_view SOURCE_UPSTREAM = "upstream";
inline constexpr std::string_view SOURCE_LOCAL = "local";
inline constexpr std::string_view SOURCE_ESTIMATE = "estimate";

struct CountResult {
  std::int64_t tokens = 0;
  std::string source;

  // "CountResult(tokens=<tokens>, source=<source>)"
  std::string to_string() const;
  bool operator==(const CountResult&) const = default;
};

class TokenCounter {
 public:
  // Empty text counts 0 from "upstream" (nothing to estimate); any other
  // text is estimated. The model does not change the result.
  CountResult count(std::string_view text, std::string_view model = {}) const;
  // The same for a message list.
  CountResult count_messages(const boost::json::array& messages, std::string_view model = {}) const;
  // Whether a prompt is long enough to compress is judged on this count.
  std::int64_t count_for_compress_threshold(const boost::json::array& messages, std::string_view model = {}) const;
};

const TokenCounter& get_counter();

// Logs the counting mode once at start-up.
void init_check();

}  // namespace lumaro::token_counter
