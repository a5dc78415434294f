// Data URLs ("data:<media type>[;base64],<data>"), the form in which Chat
// Completions carries inline images and files and Messages carries neither.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaro::protocol {

struct DataUrl {
  std::string_view media_type;  // may be empty
  std::string_view data;        // everything after the first comma; empty without one
};

// The parts of `url` (viewing into it), or nothing when it is no data URL.
std::optional<DataUrl> parse_data_url(std::string_view url);

// The base64 data URL of `data`.
std::string base64_data_url(std::string_view media_type, std::string_view data);

}  // namespace lumaro::protocol
