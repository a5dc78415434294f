/*
 * Finds where the string member `input` of a top-level JSON object lies in text that arrives in
 * pieces, without keeping the text. Each piece goes first to a Boost.JSON parser that only judges
 * validity, then byte by byte to read, which follows strings, escapes and depth; at_ counts bytes
 * from the first piece's start. A parse error or finish ends the reader, after which add does
 * nothing and finish gives nothing.
 */
#include "protocol/custom_input_reader.h"

#include "base/json.h"
#include "protocol/responses_converter.h"

#include <boost/json/basic_parser_impl.hpp>

namespace lumaro::protocol {

namespace {

// "input" with each of its letters escaped as \uXXXX.
constexpr std::size_t LONGEST_INPUT_KEY = 30;

boost::json::parse_options parse_options() {
  boost::json::parse_options options;
  options.max_depth = base::json::MAX_PARSE_DEPTH;
  return options;
}

}  // namespace

CustomInputReader::CustomInputReader() : parser_(parse_options()) {}

void CustomInputReader::add(std::string_view piece) {
  if (!valid_ || piece.empty()) return;
  boost::json::error_code ec;
  // The parser checks each piece before the scan, so read never sees a piece the parser rejected.
  parser_.write_some(true, piece.data(), piece.size(), ec);
  if (ec) {
    valid_ = false;
    return;
  }
  for (char c : piece) {
    read(c);
    ++at_;
  }
}

std::optional<CustomInputReader::Span> CustomInputReader::finish() {
  if (!valid_) return std::nullopt;
  boost::json::error_code ec;
  parser_.write_some(false, nullptr, 0, ec);
  valid_ = false;
  if (ec || !object_) return std::nullopt;
  return input_;
}

bool CustomInputReader::key_is_input() const {
  if (key_long_) return false;
  if (key_.find('\\') == std::string::npos) return key_ == CUSTOM_TOOL_INPUT;
  auto key = base::json::parse("\"" + key_ + "\"");
  return key && key->is_string() && key->get_string() == CUSTOM_TOOL_INPUT;
}

// The text is valid JSON (the parser says where it is not), so braces and
// quotes outside strings are all the structure there is to follow.
void CustomInputReader::read(char c) {
  if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
      // The end is the closing quote's offset, exclusive: in {"input":"ab"} the span runs from 10
      // to 12.
      if (role_ == Role::input) input_ = Span{input_begin_, at_};
      return;
    }
    if (role_ == Role::key) {
      if (key_.size() < LONGEST_INPUT_KEY) key_ += c;
      else key_long_ = true;
    }
    return;
  }
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return;
  if (!begun_) {
    begun_ = true;
    object_ = c == '{';
  }
  if (depth_ == 1 && expect_value_) {
    // The last member of one name is the one the parser keeps.
    expect_value_ = false;
    const bool input = key_is_input();
    // A later member named input drops an earlier span, even when its own value is no string.
    if (input) input_.reset();
    if (input && c == '"') {
      in_string_ = true;
      role_ = Role::input;
      input_begin_ = at_ + 1;
      return;
    }
  }
  switch (c) {
    case '"':
      in_string_ = true;
      role_ = Role::other;
      // Only strings at depth 1 of an object, where a key is due, are keys.
      if (depth_ == 1 && object_ && expect_key_) {
        expect_key_ = false;
        role_ = Role::key;
        key_.clear();
        key_long_ = false;
      }
      return;
    case '{':
    case '[':
      if (++depth_ == 1) expect_key_ = true;
      return;
    case '}':
    case ']': --depth_; return;
    case ',':
      if (depth_ == 1) expect_key_ = true;
      return;
    case ':':
      if (depth_ == 1) expect_value_ = true;
      return;
    default: return;
  }
}

}  // namespace lumaro::protocol
