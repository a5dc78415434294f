// Reading what a Chat Completions provider answers, in one piece or as a
// stream delta, the same way on every converted road: its text and
// reasoning, whether `content` is a string or a list of parts, and the id of
// each tool call. Pure functions; any thread.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <vector>

namespace lumaro::protocol {

// A Chat message's or stream delta's text and reasoning.
struct ChatContent {
  std::string text;
  std::string reasoning;
};

// Part types a stream has logged already, so that each is logged once.
using LoggedPartTypes = std::vector<std::string>;

// The text and reasoning of a Chat message or stream delta. `content` is a
// string, or a list of parts (as some reasoning models answer): its "text"
// parts join into the text, and the text pieces of its "thinking" parts
// (`thinking` a list of text parts, or a string) are reasoning, after the
// reasoning of `reasoning_content` (else `reasoning`). A part of another
// type, or a content of another JSON type, is left out with a WARNING
// naming its type (once per type where `logged` keeps them).
ChatContent chat_content(const boost::json::object& message, LoggedPartTypes* logged = nullptr);

// A Chat tool call's id; a call without one (as some providers' Chat forms
// send it) gets a fresh id of the gateway's, so that the client can answer
// it.
std::string chat_call_id(const boost::json::object& call);
std::string new_call_id();

}  // namespace lumaro::protocol
