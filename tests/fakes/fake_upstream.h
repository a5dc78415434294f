// A fake LLM provider: Anthropic Messages (POST /v1/messages and
// /v1/messages/count_tokens), Chat Completions (POST /chat/completions and
// /v1/chat/completions), Responses (POST /v1/responses) and GET /v1/models,
// plain or streamed (the request's "stream": true).
// Answers come from a queue of scripted replies, else a realistic canned
// answer with usage. Every request is recorded. Runs its own server thread on
// 127.0.0.1; every method is safe from any thread.
#pragma once

#include "fakes/test_server.h"
#include "http/headers.h"

#include <boost/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumaro::fakes {

struct ScriptedReply {
  int status = 200;
  // Whole JSON answer. Without json, body and events, the canned answer of
  // the endpoint is used (with this status, delays and drops).
  std::optional<boost::json::value> json;
  std::optional<std::string> body;  // raw body, sent with content_type
  std::string content_type = "application/json";
  // A streamed answer (text/event-stream): each string is written as it is,
  // in one piece, e.g. sse("message_start", {...}) or "data: [DONE]\n\n".
  std::vector<std::string> events;
  http::Headers headers;
  double delay = 0;  // seconds before the answer starts
  // The answer starts only once release_held() is called or the fake is
  // destroyed: a provider that keeps its caller waiting for as long as a
  // test needs.
  bool held = false;
  double event_delay = 0;                        // seconds between streamed events
  bool drop_before_answer = false;               // close without answering
  std::optional<std::size_t> drop_after_events;  // cut the stream after this many events
  std::string path;                              // applies only to requests for this path; empty: any
  // Apply only to requests whose body names this model, whose last message
  // holds this kind of content block (content_kind()) and whose block data
  // has this MIME type (block_media_type()); empty: any. Concurrent requests
  // then take their own replies, whatever order they arrive in.
  std::string model;
  std::string block;
  std::string media_type;
  // A hostile answer: `flood_bytes` bytes of `flood_piece` over and over,
  // with this status and content_type, written as it goes (chunked), so
  // that the fake never holds it whole.
  std::string flood_piece;
  std::size_t flood_bytes = 0;
  // Written before and after the flood (a stream's opening and its finish).
  std::string flood_head;
  std::string flood_tail;

  static ScriptedReply with_json(int status, boost::json::value body) {
    ScriptedReply reply;
    reply.status = status;
    reply.json = std::move(body);
    return reply;
  }
  static ScriptedReply with_events(std::vector<std::string> events) {
    ScriptedReply reply;
    reply.events = std::move(events);
    return reply;
  }
  static ScriptedReply flood(int status, std::string piece, std::size_t bytes,
                             std::string content_type = "application/json") {
    ScriptedReply reply;
    reply.status = status;
    reply.flood_piece = std::move(piece);
    reply.flood_bytes = bytes;
    reply.content_type = std::move(content_type);
    return reply;
  }
  static ScriptedReply dropped() {
    ScriptedReply reply;
    reply.drop_before_answer = true;
    return reply;
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  http::Headers headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const { return http::find_header(headers, name); }
  // The body as a JSON object; an empty object when it is not one.
  boost::json::object json() const;
};

// The kind of content a request body carries in its last message: "text"
// when it holds only text (or a string), else the `type` of its first other
// block ("image", "document", "image_url", "audio_url", "video_url"...).
std::string content_kind(const boost::json::object& body);
// The MIME type of that block's data: an Anthropic block's source.media_type,
// or the type of the data URL of a "<kind>_url" block; empty when none.
std::string block_media_type(const boost::json::object& body);

// "event: <name>\ndata: <json>\n\n" ("data: <json>\n\n" for an empty name).
std::string sse(std::string_view event, const boost::json::value& data);

struct FakeUpstreamOptions {
  // For load tests: every request gets the canned answer of its endpoint
  // (streamed when the body has "stream":true), built once, for model
  // "fake-model"; nothing is recorded or parsed and push() has no effect, so
  // the fake costs less per request than anything put in front of it.
  bool fast = false;
};

class FakeUpstream {
 public:
  static constexpr const char* CANNED_TEXT = "Hello from the fake upstream.";
  static constexpr int CANNED_INPUT_TOKENS = 12;
  static constexpr int CANNED_OUTPUT_TOKENS = 7;

  explicit FakeUpstream(FakeUpstreamOptions options = {});
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::string url() const { return server_->url(); }  // "http://127.0.0.1:<port>"
  std::uint16_t port() const { return server_->port(); }

  // Queues a reply for a coming request (first in, first out).
  void push(ScriptedReply reply);
  // Chat requests answer as a thinking model's do: 400 REASONING_REFUSAL to
  // one whose assistant turn with tool calls lacks its reasoning_content,
  // and 400 TOOL_ORDER_REFUSAL, as every Chat provider does, to one in which
  // such a turn is not followed directly by a tool message for each of its
  // calls (off until asked; reset turns it off).
  static constexpr const char* REASONING_REFUSAL =
      "The `reasoning_content` in the thinking mode must be passed back to the API.";
  static constexpr const char* TOOL_ORDER_REFUSAL =
      "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
      "'tool_call_id'.";
  void require_reasoning(bool required);
  // The same, as a model whose Chat provider signs its reasoning (as
  // aggregators do for signing models), and also 400 SIGNATURE_REFUSAL to
  // a request whose assistant turn with tool calls does not carry, in its
  // reasoning_details, the entry that signs its reasoning_content: that
  // text, signed with reasoning_signature(text), which the scripted answers
  // give.
  static constexpr const char* SIGNATURE_REFUSAL = "Invalid `signature` in `thinking` block";
  void require_signed_reasoning(bool required);
  static std::string reasoning_signature(std::string_view text);
  // Model ids listed by GET /v1/models (default: "fake-model").
  void set_models(std::vector<std::string> models);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // The newest request; throws when there is none.
  RecordedRequest last_request() const;
  // Waits (bounded) until at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count, double timeout_seconds = 30) const;
  // The most requests answered at one time (arrival to the answer's start).
  std::size_t max_in_flight() const;
  // Forgets recorded requests, queued replies, the in-flight peak and the
  // reasoning rules.
  void reset();
  // Lets the held replies waiting now give their answers.
  void release_held();
  // Closes the kept-alive connections waiting for a next request, so that
  // the next request arrives on a new connection.
  void close_idle_connections() { server_->close_idle_connections(); }

  // The canned answers, for tests that compare against them.
  static boost::json::object messages_answer(const std::string& model);
  static std::vector<std::string> messages_events(const std::string& model);
  static boost::json::object chat_answer(const std::string& model);
  static std::vector<std::string> chat_events(const std::string& model, bool include_usage);
  static boost::json::object responses_answer(const std::string& model);
  static std::vector<std::string> responses_events(const std::string& model);

  struct State;  // shared with the handlers on the server thread

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace lumaro::fakes
