#include "token_counter/counter.h"

#include "base/log.h"
#include "token_counter/fallback.h"

#include <fmt/format.h>

namespace lumaro::token_counter {

std::string CountResult::to_string() const { return fmt::format("CountResult(tokens={}, source={})", tokens, source); }

CountResult TokenCounter::count(std::string_view text, std::string_view) const {
  if (text.empty()) return {0, std::string(SOURCE_UPSTREAM)};
  return {estimate_tokens(text), std::string(SOURCE_ESTIMATE)};
}

CountResult TokenCounter::count_messages(const boost::json::array& messages, std::string_view) const {
  if (messages.empty()) return {0, std::string(SOURCE_UPSTREAM)};
  return {estimate_messages_tokens(messages), std::string(SOURCE_ESTIMATE)};
}

std::int64_t TokenCounter::count_for_compress_threshold(const boost::json::array& messages,
                                                        std::string_view model) const {
  return count_messages(messages, model).tokens;
}

const TokenCounter& get_counter() {
  static const TokenCounter counter;
  return counter;
}

void init_check() {
  base::logger("lumaro.token_counter")
      ->info(
          "Token counter: estimate-only mode (v6.1 — local tokenizers removed). Upstream usage is the primary "
          "source; fallback estimator for compress/fallback only.");
}

}  // namespace lumaro::token_counter
