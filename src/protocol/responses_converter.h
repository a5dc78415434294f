// The Responses front end's own conversion, for providers without a
// Responses endpoint: a Responses request reduced to a Chat Completions
// request, and the Chat answer built back into a minimal Responses answer
// (the stream's counterpart is ResponsesFraming). Pure functions; any thread.
#pragma once

#include "base/clock.h"
#include "protocol/converter.h"
#include "protocol/usage.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace lumaro::protocol {

// The chat messages a Responses request stands for: its `instructions` as a
// leading system message; an `input` string as one user message; of an
// `input` list, each "message" item (its type may be left out) gives its
// role (default "user") and its text (a string content, else the texts of
// its text parts joined by line feeds; the text and image_url / file parts
// when it holds an image or a file), "function_call" items the tool calls
// of an assistant message, and "function_call_output" items "tool" messages
// with their call id and text (images and files of the outputs follow the
// tool messages as a user message); no message at all gives the user
// message "Hello".
// An output_text content part, and the Responses usage of the counts a
// Chat provider reported: input is the whole prompt, its cache reads and
// the output's reasoning named in the details.
boost::json::object output_text_part(std::string_view text);
boost::json::object responses_usage(const NormalizedUsage& usage);

// A fresh answer id, "resp_<created_at>_<n>", unique in the process; and the
// id of the answer's output item at `index`: msg_… for the message, fc_…
// for a function call.
std::string new_response_id(std::int64_t created_at);
std::string output_item_id(std::string_view response_id, bool message, std::size_t index);

boost::json::array responses_messages(const boost::json::object& body);

// The Chat Completions request for `model` sent when the provider has no
// Responses endpoint; a stream asks for its usage. Carries what the client
// gave: temperature, top_p, max_output_tokens (as max_tokens), function
// tools (those of namespace tools among them; other tool types are left
// out), with them tool_choice and parallel_tool_calls, text.format (as
// response_format). Refused: a
// previous_response_id (the gateway keeps no responses), an item_reference,
// an image or file Chat cannot take, a tool_choice or text.format Chat has
// no form for.
Refusable<boost::json::object> responses_chat_body(const boost::json::object& body, std::string_view model,
                                                   boost::json::array messages);

// The Responses answer built from a Chat Completions answer: a message with
// its text ("" when it has none), and a function_call item per tool call
// (arguments as the text the answer gave, "{}" when it gave none); the ids
// are the answer's own, as a stream's are. An answer the provider cut off
// or withheld is incomplete and says why.
boost::json::object responses_answer_from_chat(const boost::json::object& completion, const NormalizedUsage& usage,
                                               const base::Clock& clock);

}  // namespace lumaro::protocol
