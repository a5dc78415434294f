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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::protocol {

// The chat messages a Responses request stands for: its `instructions` as a
// leading system message; an `input` string as one user message; of an
// `input` list, each "message" item (its type may be left out) gives its
// role (default "user") and its text (a string content, else the texts of
// its text parts joined by line feeds; the text and image_url / file parts
// when it holds an image or a file); the assistant-side items between two
// user or tool-output items ("reasoning", assistant "message",
// "function_call", "custom_tool_call"), in whatever order, one assistant
// message: their texts joined in order as its content, the reasoning
// items' text as its reasoning_content, the calls as its tool_calls in
// order; "function_call_output" and "custom_tool_call_output" items "tool"
// messages with their call id and text (images and files of the outputs
// follow the tool messages as a user message); no message at all gives the
// user message "Hello". A reasoning item's text is its reasoning_text
// content, else the text of the gateway's encrypted_content, else its
// summary; another provider's encrypted_content, which no Chat provider can
// read, is left out (logged).
// An output_text content part, and the Responses usage of the counts a
// Chat provider reported: input is the whole prompt, its cache reads and
// the output's reasoning named in the details.
boost::json::object output_text_part(std::string_view text);
boost::json::object responses_usage(const NormalizedUsage& usage);

// A fresh answer id, "resp_<created_at>_<n>", unique in the process; and the
// id of the answer's output item at `index`, after its kind's `prefix`:
// msg_ for the message, fc_ for a function call, ctc_ for a custom tool's
// call, rs_ for reasoning.
std::string new_response_id(std::int64_t created_at);
std::string output_item_id(std::string_view response_id, std::string_view prefix, std::size_t index);

// What a Responses request asks of the reasoning items made for it: the
// reasoning also as its summary (a `reasoning.summary` setting), and the
// gateway's encrypted_content (`include` names
// "reasoning.encrypted_content"), which a client that keeps no state on the
// provider (store: false) sends back in place of the item.
struct ReasoningAsked {
  bool summary = false;
  bool encrypted_content = false;
};
ReasoningAsked reasoning_asked(const boost::json::object& body);

// The encrypted_content the gateway gives a Chat provider's reasoning: its
// thinking mark, a colon and the text in base64, then, where the provider
// signed the reasoning, a colon and the signed entry (see
// chat_signed_reasoning) in base64. Not secret (the client has the text in
// the item's content): it only lets the text, and what the provider signed,
// come back from a client that sends nothing else of the item. What one
// the gateway made holds (also one of earlier versions, without the signed
// entry), else nothing (another provider's, which only it can read, or a
// value not of the gateway's form).
std::string gateway_encrypted_content(std::string_view text, std::string_view signed_reasoning = {});
struct GatewayReasoning {
  std::string text;
  std::string signed_reasoning;  // empty: the provider signed none
};
std::optional<GatewayReasoning> gateway_reasoning(std::string_view encrypted_content);
// What precedes the base64 of the text in the gateway's encrypted_content,
// and what follows it (the signed entry, where there is one): a long text
// is written between them piece by piece.
std::string gateway_encrypted_prefix();
std::string gateway_encrypted_suffix(std::string_view signed_reasoning);

// A reasoning item holding a Chat provider's reasoning text as its
// reasoning_text content, and, as `asked`, as its summary_text and its
// encrypted_content; reasoning the provider signed always has its
// encrypted_content, the one place the signature comes back from. An item
// without text (one still streaming) has neither.
boost::json::object reasoning_item(std::string_view id, std::string_view text, ReasoningAsked asked = {},
                                   std::string_view signed_reasoning = {});
boost::json::object summary_text_part(std::string_view text);

// A custom tool reaches a Chat provider as a function whose one string
// parameter holds the tool's input; the input of a call to it is that
// parameter, else (arguments the model did not write as asked) the
// arguments' whole text.
inline constexpr std::string_view CUSTOM_TOOL_INPUT = "input";
std::string custom_tool_input(std::string_view arguments);

using ToolNames = std::vector<std::string>;
// The names of the request's custom tools; and the tools a Chat request
// leaves out (the provider's own, such as web_search), each as its type and
// name.
ToolNames custom_tool_names(const boost::json::object& body);
ToolNames left_out_tools(const boost::json::object& body);

boost::json::array responses_messages(const boost::json::object& body);

// The Chat Completions request for `model` sent when the provider has no
// Responses endpoint; a stream asks for its usage. Carries what the client
// gave: temperature, top_p, max_output_tokens (as max_tokens), function
// tools (those of namespace tools among them) and custom tools as functions
// (other tool types are left out), with them tool_choice and
// parallel_tool_calls, text.format (as response_format). Refused: a
// previous_response_id (the gateway keeps no responses), an item_reference
// or any other input item Chat has no form for, an image or file Chat
// cannot take, a tool_choice or text.format Chat has no form for.
Refusable<boost::json::object> responses_chat_body(const boost::json::object& body, std::string_view model,
                                                   boost::json::array messages);

// The Responses answer built from a Chat Completions answer: a reasoning
// item with the provider's reasoning when it gave some, a message with its
// text ("" when it has none), and a function_call item per tool call
// (arguments as the text the answer gave, "{}" when it gave none), a
// custom_tool_call for a call to one of `custom_tools`; the ids are the
// answer's own, as a stream's are. The reasoning item is made as
// `reasoning` asks. An answer the provider cut off or withheld is
// incomplete and says why.
boost::json::object responses_answer_from_chat(const boost::json::object& completion, const NormalizedUsage& usage,
                                               const base::Clock& clock, const ToolNames& custom_tools = {},
                                               ReasoningAsked reasoning = {});

}  // namespace lumaro::protocol
