// Conversion of requests and answers in one piece between Anthropic Messages
// and OpenAI Chat Completions, for providers that speak only the other one.
// Each function is named for what it makes and from what: `X_from_Y` turns
// a Y into an X. Stateless; any thread.
#pragma once

#include "base/clock.h"
#include "protocol/usage.h"

#include <boost/assert/source_location.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace lumaro::protocol {

// How the way an answer ended reads in each protocol: one row per ending,
// read from the Chat side (the first row with the Chat value) or from the
// Messages side (the first row with the Messages value). The answers in one
// piece and the streams of every road read it through the functions below.
struct FinishReason {
  std::string_view chat;      // finish_reason
  std::string_view messages;  // stop_reason
  // incomplete_details.reason of a Responses answer; empty: completed.
  std::string_view responses_incomplete;
};
inline constexpr FinishReason FINISH_REASONS[] = {
    {"stop", "end_turn", ""},
    {"length", "max_tokens", "max_output_tokens"},
    {"tool_calls", "tool_use", ""},
    // The model declined or its answer was withheld.
    {"content_filter", "refusal", "content_filter"},
    // The provider gave no reason: the answer ended as it stands.
    {"", "end_turn", ""},
    // Read from the Messages side only.
    {"stop", "", ""},
    {"stop", "stop_sequence", ""},
    {"content_filter", "content_filter", "content_filter"},
    // The prompt and answer filled the model's window: the answer is cut.
    {"length", "model_context_window_exceeded", "max_output_tokens"},
};

// Chat finish_reason (empty: none given) → Messages stop_reason. An answer
// that holds tool calls and ends with "stop" or no reason (as some
// providers' Chat forms do) ends in tool_use; a cut one stays max_tokens.
// Values outside the table pass unchanged.
std::string stop_reason_for(std::string_view finish_reason, bool has_tool_calls = false);
// Messages stop_reason (empty: none given) → Chat finish_reason; values
// outside the table become "stop".
std::string finish_reason_for(std::string_view stop_reason);
// Chat finish_reason → why a Responses answer is incomplete; empty when it
// is complete. A Messages stop reason in its place (some Chat servers pass
// their model's own on) reads as its row says.
std::string_view incomplete_reason_for(std::string_view finish_reason);

// A Chat tool call's arguments as the input a Messages client reads, which
// is always an object: no arguments (absent, null, blank) are the empty
// object; arguments that are no JSON object (cut off, broken, another JSON
// type) are not passed on: they are logged with the call's id and name, and
// the input is the empty object too.
boost::json::object tool_input_of(const boost::json::value* arguments, std::string_view call_id, std::string_view name);

// A Chat message's or stream delta's reasoning text: its
// `reasoning_content`, else its `reasoning` (as some Chat servers name it);
// empty when it has none.
std::string chat_reasoning(const boost::json::object& message);

// The mark of a thinking block this gateway made from a Chat provider's
// reasoning. Messages clients send signed thinking back as thinking
// (unsigned thinking they may turn into visible text) and keep its
// signature opaque; by the mark the gateway knows its own block when it
// comes back, gives it to a Chat provider as reasoning_content again and
// leaves it out of a request to a Messages provider, which never signed it.
inline constexpr std::string_view GATEWAY_THINKING_SIGNATURE = "lumaro.chat-reasoning.1";

// The entry of a Chat provider's `reasoning_details` that signs its
// reasoning (as OpenRouter gives a model's own), in a message or stream
// delta, without its text (which travels as the reasoning), as compact JSON;
// empty when the provider signed none.
std::string chat_signed_reasoning(const boost::json::object& message);

// The signature of the thinking block the gateway makes of a Chat
// provider's reasoning: the mark alone when the provider signed none, else
// the mark, a colon and the signed entry in base64, so that what the
// provider signed goes back to it.
std::string gateway_thinking_signature(std::string_view signed_reasoning);
// Whether a thinking block's signature is the gateway's (either form).
bool is_gateway_thinking_signature(std::string_view signature);
// The signed entry a signature of the gateway's carries; empty for the mark
// alone, and for one that is not the gateway's or does not read.
std::string signed_reasoning_in(std::string_view signature);
// The `reasoning_details` a Chat provider takes back with its reasoning
// `text`: its signed entry with that text; empty when there is no entry.
boost::json::array chat_reasoning_details(std::string_view signed_reasoning, std::string_view text);

// Whether a Messages request asks for the model's thinking.
bool asks_for_thinking(const boost::json::object& request);

// The usage of an answer in the client's protocol, from the counts recorded
// for it. Messages: input without the cache counts, which follow apart.
// Chat: the whole prompt, its cache reads in prompt_tokens_details.
boost::json::object messages_usage(const NormalizedUsage& usage);
boost::json::object chat_usage(const NormalizedUsage& usage);

// An upstream answer that cannot be converted; the caller relays it as it came.
struct ConversionError {
  std::string message;
};
[[noreturn]] void throw_exception_from_error(const ConversionError& e, const boost::source_location& loc);

template <class T>
using Converted = boost::system::result<T, ConversionError>;

// A client request that cannot be sent in the provider's protocol without
// losing what the client sent (a block or member that protocol has no form
// for); the client gets a 400 invalid_request_error in its own shape with
// this message.
struct RequestRefusal {
  std::string message;
};
[[noreturn]] void throw_exception_from_error(const RequestRefusal& e, const boost::source_location& loc);

template <class T>
using Refusable = boost::system::result<T, RequestRefusal>;

// Every operation returns a new object and leaves its argument untouched, so
// a front end may convert the same request again for a backup model. The
// caller sets the target model and the upstream address afterwards.

// A Messages client at a Chat Completions provider.

// Messages request → Chat request: tool uses become tool calls, tool
// results "tool" messages right after their calls, images and PDF
// documents Chat content parts, tools function tools, tool_choice,
// stop_sequences and an output_config format their Chat forms. Assistant
// thinking unsigned or under the gateway's mark goes back as the turn's
// reasoning_content, with the reasoning_details entries its provider
// signed; a Messages provider's is left behind, as are members only
// Messages knows (thinking, top_k, metadata, context_management,
// output_config's effort). Refused: a block, tool or tool choice Chat has
// no form for, and more stop sequences than Chat takes.
Refusable<boost::json::object> chat_request_from_messages(const boost::json::object& request);

// Chat answer → Messages answer. The provider's reasoning (chat_reasoning) leads
// as a thinking block when the client asked for thinking. Fails when
// `choices` is empty.
Converted<boost::json::object> messages_answer_from_chat(const boost::json::object& completion,
                                                         bool with_thinking = false);

// A Chat Completions client at a Messages provider.

// Chat request → Messages request, with tool calls, tool results, images,
// PDF files, tool_choice and parallel_tool_calls, a json_schema
// response_format as output_config; developer messages join the system
// text. A json_object response_format is left out (its prompt asks for
// JSON). Refused: what Messages has no form for (n > 1, logprobs, another
// response_format, a content part other than text, image or PDF file).
Refusable<boost::json::object> messages_request_from_chat(const boost::json::object& request);

// Messages answer → Chat answer; `created` is read from `clock`.
boost::json::object chat_answer_from_messages(const boost::json::object& message,
                                              const base::Clock& clock = base::system_clock());

}  // namespace lumaro::protocol
