// Token estimates from text length, for where no upstream usage exists yet
// (compression thresholds, answers without usage, the classifier's budget).
// No tokenizer: a divisor chosen by the kind of content. All lengths count
// code points. Pure functions; any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace lumaro::token_counter {

// Chinese, Japanese and Korean letters that tokenizers split finely: CJK
// ideographs (main block, extension A, extensions B to G), hiragana,
// katakana, bopomofo, hangul compatibility jamo and hangul syllables.
bool is_cjk(char32_t cp);

// 0 for empty text, else at least 1: length / 1.5 for CJK text (more than
// 30 % of the first 500 characters), / 4.0 for JSON-looking text, / 3.8 for
// line-structured text over 100 characters (more than 2 % line feeds),
// / 3.5 otherwise.
std::int64_t estimate_tokens(std::string_view text);

// 4 per message plus the estimate of its content: a string, or a list of
// blocks (text, tool_use name and input, tool_result content, 1000 per
// image; other blocks 0).
std::int64_t estimate_message_tokens(const boost::json::value& message);
// The sum of estimate_message_tokens over the list.
std::int64_t estimate_messages_tokens(const boost::json::array& messages);

// A value as text for estimating: a string as is; anything else as one-line
// JSON with ", " and ": " separators and non-ASCII kept.
std::string text_form(const boost::json::value& value);

}  // namespace lumaro::token_counter
