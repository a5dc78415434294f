// Conversion of requests and answers in one piece between Anthropic Messages
// and OpenAI Chat Completions, for providers that speak only the other one.
// The classes are named after the request's direction: AnthropicToOpenAI
// serves a Messages client at a Chat provider, so its convert_response turns
// a Chat answer back into a Messages answer. Stateless; any thread.
#pragma once

#include "base/clock.h"
#include "protocol/usage.h"

#include <boost/assert/source_location.hpp>
#include <boost/json/object.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace lumaro::protocol {

// Chat finish_reason → Anthropic stop_reason; values outside the map pass unchanged.
std::string stop_reason_for(std::string_view finish_reason);
// Anthropic stop_reason → Chat finish_reason; values outside the map become "stop".
std::string finish_reason_for(std::string_view stop_reason);

// A Chat message's or stream delta's reasoning text: its
// `reasoning_content`, else its `reasoning` (as some Chat servers name it);
// empty when it has none.
std::string chat_reasoning(const boost::json::object& message);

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

// A Messages client talking to a Chat Completions provider.
class AnthropicToOpenAI {
 public:
  AnthropicToOpenAI() = delete;

  // Messages request → Chat request: tool uses become tool calls, tool
  // results "tool" messages right after their calls, images and PDF
  // documents Chat content parts, tools function tools, tool_choice,
  // stop_sequences and an output_config format their Chat forms. Assistant
  // thinking is left behind, as are members only Messages knows (thinking,
  // top_k, metadata, context_management, output_config's effort). Refused:
  // a block, tool or tool choice Chat has no form for, and more stop
  // sequences than Chat takes.
  static Refusable<boost::json::object> convert_request(const boost::json::object& request);

  // Chat answer → Messages answer. The provider's reasoning (chat_reasoning) leads
  // as a thinking block when the client asked for thinking. Fails when
  // `choices` is empty.
  static Converted<boost::json::object> convert_response(const boost::json::object& completion,
                                                         bool with_thinking = false);
};

// A Chat Completions client talking to a Messages provider.
class OpenAIToAnthropic {
 public:
  OpenAIToAnthropic() = delete;

  // Chat request → Messages request, with tool calls, tool results, images,
  // PDF files, tool_choice and parallel_tool_calls, a json_schema
  // response_format as output_config; developer messages join the system
  // text. Refused: what Messages has no form for (n > 1, logprobs, a
  // json_object response_format, a content part other than text, image or
  // PDF file).
  static Refusable<boost::json::object> convert_request(const boost::json::object& request);

  // Messages answer → Chat answer; `created` is read from `clock`.
  static boost::json::object convert_response(const boost::json::object& message,
                                              const base::Clock& clock = base::system_clock());
};

}  // namespace lumaro::protocol
