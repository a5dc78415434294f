// The stream formats of the three client protocols, as bytes on the wire:
// server-sent events with an event name (Messages), bare "data:" events
// ending in "data: [DONE]" (Chat Completions), and one JSON object a line
// (the Responses front end's converted stream). Reading an upstream's lines
// and telling how much of a buffer is whole frames. Pure functions; any
// thread.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::protocol {

// Complete frames, each as it goes on the wire.
using Frames = std::vector<std::string>;

// The last frame of a Chat Completions stream.
inline constexpr std::string_view DONE_FRAME = "data: [DONE]\n\n";

// The frames one after another, as they go out together.
std::string joined(const Frames& frames);

// "event: <name>\ndata: <json>\n\n".
std::string event_frame(std::string_view name, const boost::json::value& data);
// "data: <json>\n\n".
std::string data_frame(const boost::json::value& data);
// "<json>\n".
std::string json_line(const boost::json::value& data);

// The payload of an upstream "data:" line without its leading blanks;
// nothing for any other line (event names, comments, blank separators).
std::optional<std::string_view> data_payload(std::string_view line);

// How much of `pending` is whole events (up to the last blank line), or
// whole lines (up to the last line end); what follows is not yet complete.
std::size_t complete_events(std::string_view pending);
std::size_t complete_lines(std::string_view pending);

}  // namespace lumaro::protocol
