// The Responses front end's own conversion, for providers without a
// Responses endpoint: a Responses request reduced to a Chat Completions
// request, and the Chat answer built back into a minimal Responses answer
// (the stream's counterpart is ResponsesFraming). Pure functions; any thread.
#pragma once

#include "base/clock.h"
#include "protocol/usage.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string_view>

namespace lumaro::protocol {

// The chat messages a Responses `input` stands for: a string is one user
// message; of a list, each "message" item gives its role (default "user")
// and its text (a string content, else the texts of its text parts joined
// by line feeds); no message at all gives the user message "Hello".
boost::json::array responses_messages(const boost::json::object& body);

// The Chat Completions request for `model` sent when the provider has no
// Responses endpoint; a stream asks for its usage.
boost::json::object responses_chat_body(const boost::json::object& body, std::string_view model,
                                        boost::json::array messages);

// The Responses answer built from a Chat Completions answer.
boost::json::object responses_answer_from_chat(const boost::json::object& completion, const NormalizedUsage& usage,
                                               const base::Clock& clock);

}  // namespace lumaro::protocol
