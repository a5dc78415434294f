// Conversion of streamed answers while they flow, one upstream event at a
// time. The front end parses each upstream "data:" payload and feeds it in;
// what comes out is the client's frames, exactly as they go on the wire.
// Named like the request's direction, as in converter.h. One converter per
// upstream attempt, owned by the stream relay and used on its loop only.
#pragma once

#include "base/clock.h"
#include "protocol/sse.h"
#include "protocol/usage.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaro::protocol {

// Chat Completions chunks → Anthropic Messages events, for a Messages client
// whose provider speaks Chat. Frames are "event: <type>\ndata: <json>\n\n".
class AnthropicToOpenAIStream {
 public:
  // `model` (may be empty) names the answer in message_start.
  explicit AnthropicToOpenAIStream(std::string model, const base::Clock& clock = base::system_clock());

  // One parsed chat chunk.
  Frames handle_chunk(const boost::json::object& chunk);
  // The upstream's "data: [DONE]": the closing events, once per stream.
  Frames handle_done();
  // The upstream body ended. A stream cut short before [DONE] still closes;
  // after [DONE] this gives nothing.
  Frames handle_end() { return handle_done(); }

  const std::string& message_id() const { return message_id_; }
  bool finished() const { return finished_; }
  bool closed() const { return stopped_; }

  // For accounting: the last usage the upstream reported in any chunk. Chat
  // upstreams send it after the finishing chunk, when the client's
  // message_delta has already gone out with the counts known then.
  NormalizedUsage usage() const { return normalize_openai(&last_usage_); }
  bool has_usage() const { return !last_usage_.empty(); }

 private:
  struct ToolState {
    std::int64_t block_index = 0;
    bool closed = false;
  };

  void start(std::string_view model, Frames& out);
  void close_blocks(Frames& out);
  void finish(const boost::json::value& stop_reason, Frames& out);

  std::string model_;
  std::string message_id_;
  bool started_ = false;
  bool finished_ = false;
  bool stopped_ = false;  // message_stop sent
  std::int64_t next_block_ = 0;
  bool text_open_ = false;
  std::int64_t text_block_ = 0;
  // Keyed by the chat tool-call index, in order of first appearance.
  std::vector<std::pair<std::int64_t, ToolState>> tools_;
  // What the client's message_delta reports.
  std::int64_t input_tokens_ = 0;
  std::int64_t output_tokens_ = 0;
  boost::json::object last_usage_;
};

// Anthropic Messages events → Chat Completions chunks, for a Chat client
// whose provider speaks Messages. Frames are "data: <json>\n\n", and one
// "data: [DONE]\n\n" right after the answer is complete.
class OpenAIToAnthropicStream {
 public:
  OpenAIToAnthropicStream() = default;

  // One parsed Anthropic event payload.
  Frames handle_event(const boost::json::object& event);
  // The upstream body ended. A stream cut short before it was complete gets
  // its finishing chunk and [DONE]; otherwise nothing.
  Frames handle_end();

  // True once the answer is complete (message_delta or message_stop seen).
  bool done() const { return done_; }

  // For accounting: the usage of message_start, message_delta and
  // message_stop together. The client's finishing chunk carries only what
  // message_delta said, which leaves out the input and cache counts.
  NormalizedUsage usage() const { return normalize_anthropic({&start_usage_, &delta_usage_, &stop_usage_}); }
  bool has_usage() const { return !start_usage_.empty() || !delta_usage_.empty() || !stop_usage_.empty(); }

 private:
  void remember_usage(std::string_view type, const boost::json::object& event);
  void role_chunk(Frames& out);
  void finishing_chunk(std::string_view stop_reason, const boost::json::object* usage, Frames& out);

  bool done_ = false;
  bool role_sent_ = false;
  // Anthropic block index → chat tool-call index.
  std::vector<std::pair<std::int64_t, std::int64_t>> tool_index_;
  std::int64_t next_tool_ = 0;
  boost::json::object start_usage_;
  boost::json::object delta_usage_;
  boost::json::object stop_usage_;
};

}  // namespace lumaro::protocol
