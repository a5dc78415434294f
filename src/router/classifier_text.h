// The local half of the request classifier: the trivial-follow-up test that
// spares the call, the conversation text and its budget cuts, the category
// prompt, and the reading of the model's answer. Pure functions on code
// points; any thread.
#pragma once

#include "router/request_view.h"
#include "stats/category.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::router {

inline constexpr std::size_t MAX_CLASSIFIER_PROMPT_BUDGET_CHARS = 3000;
inline constexpr std::size_t MAX_CONVERSATION_CHARS = 1500;
inline constexpr std::int64_t CLASSIFIER_CONTEXT_BUDGET_TOKENS = 2048;
inline constexpr std::int64_t CLASSIFIER_CONTEXT_MAX_TOKENS = 4096;
inline constexpr double CLASSIFIER_CONTEXT_CHAR_FACTOR = 0.5;

// Put where the middle of an over-long text was cut (30 code points).
inline constexpr std::string_view OMISSION_MARKER = "\n\n...[中间内容因超出分类器上下文预算已省略]...\n\n";

// (category id or "general", "custom" | "simple" | "medium" | "complex",
// confidence from 0.0 to 1.0).
struct ClassifierResult {
  std::string category_id;
  std::string type;
  double confidence = 0.0;
  bool operator==(const ClassifierResult&) const = default;
};

// Whether the last user message with text is a trivial follow-up ("ok",
// "继续", a short edit) that needs no classifier call.
bool is_trivially_simple(const RequestView& request);

// The text sent to the classifier: the last user message (at most 1500
// code points) and up to two earlier user messages as short context.
std::string extract_conversation(const RequestView& request);

// Keeps the first third and the last two thirds of `cap` code points
// around OMISSION_MARKER; unchanged when the text is not longer than `cap`.
std::string truncate_chars(std::string_view text, std::size_t cap);
// Cuts to `cap` code points first, then, while the token estimate exceeds
// the budget, keeps a head and a tail sized from it (three tries).
std::string truncate_head_tail(std::string_view text, std::int64_t token_budget, std::size_t cap);

// The system prompt listing the enabled categories (in order) as long as
// the header and the lines fit into MAX_CLASSIFIER_PROMPT_BUDGET_CHARS.
std::string build_category_prompt(const std::vector<stats::Category>& categories);

// The classifier's answer read against the enabled category ids. An answer
// that is JSON but not an object, or whose category is not a string, is a
// failure: `error` says why and `result` is empty.
struct AnswerReading {
  std::optional<ClassifierResult> result;
  std::string error;
};
AnswerReading parse_classifier_answer(std::string_view text, const std::vector<std::string>& enabled_ids);

// The fallback reading of an answer that is not the expected JSON: an
// enabled id, "<id>: ...", else complex, medium or simple by the word it
// contains (tested in that order).
ClassifierResult parse_plain_answer(std::string_view text, const std::vector<std::string>& enabled_ids,
                                    double confidence);

}  // namespace lumaro::router
