// Reads a custom tool call's argument text as it streams, to tell at its
// end where the call's input lies in it (see custom_tool_input): the one
// string member `input` of an argument object, else the whole text. Keeps
// no copy of the text: a long input is then written from the kept
// arguments as they stand. One per custom tool call of a converted
// Responses stream, on its relay's loop.
#pragma once

#include <boost/json/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::protocol {

class CustomInputReader {
 public:
  // Where the input's string lies: the bytes between its quotes, escaped as
  // the provider sent them.
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  CustomInputReader();
  // The next piece of the argument text.
  void add(std::string_view piece);
  // Once the text is whole: the input member's span, or nothing where the
  // input is the whole text (no JSON object, or no string `input` in it).
  std::optional<Span> finish();

 private:
  // Checks the text is one JSON value as the gateway's parser reads it,
  // and keeps nothing of it.
  struct Validator {
    // Names the parser looks for.
    static constexpr std::size_t max_object_size = SIZE_MAX;  // NOLINT(readability-identifier-naming)
    static constexpr std::size_t max_array_size = SIZE_MAX;   // NOLINT(readability-identifier-naming)
    static constexpr std::size_t max_key_size = SIZE_MAX;     // NOLINT(readability-identifier-naming)
    static constexpr std::size_t max_string_size = SIZE_MAX;  // NOLINT(readability-identifier-naming)
    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_object_begin(boost::json::error_code&) { return true; }
    bool on_object_end(std::size_t, boost::json::error_code&) { return true; }
    bool on_array_begin(boost::json::error_code&) { return true; }
    bool on_array_end(std::size_t, boost::json::error_code&) { return true; }
    bool on_key_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_key(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_string(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_double(double, boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_bool(bool, boost::json::error_code&) { return true; }
    bool on_null(boost::json::error_code&) { return true; }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
  };
  // What a string of the top-level object is.
  enum class Role { key, input, other };

  void read(char c);
  bool key_is_input() const;

  boost::json::basic_parser<Validator> parser_;
  bool valid_ = true;
  // Where the reading of the raw text stands.
  std::size_t at_ = 0;
  bool object_ = false;  // the text is an object
  bool begun_ = false;   // its first byte that is no white space was read
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  Role role_ = Role::other;
  bool expect_key_ = false;
  bool expect_value_ = false;
  // The raw text of the last key of the top-level object; one longer than
  // any spelling of "input" is no such key.
  std::string key_;
  bool key_long_ = false;
  std::size_t input_begin_ = 0;
  std::optional<Span> input_;
};

}  // namespace lumaro::protocol
