// Conversion of streamed answers while they flow, one upstream event at a
// time. The front end parses each upstream "data:" payload and feeds it in;
// what comes out is the client's frames, exactly as they go on the wire.
// Named for what they make and from what, as in converter.h. One converter per
// upstream attempt, owned by the stream relay and used on its loop only.
#pragma once

#include "base/clock.h"
#include "protocol/chat_stream_blocks.h"
#include "protocol/sse.h"
#include "protocol/usage.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::protocol {

// Chat Completions chunks → Anthropic Messages events, for a Messages client
// whose provider speaks Chat. Frames are "event: <type>\ndata: <json>\n\n".
// The blocks follow ChatStreamBlocks: one open at a time, a tool call's
// input streamed piece by piece as input_json_delta, and always an object.
class MessagesStreamFromChat {
 public:
  // `model` (may be empty) names the answer in message_start. With
  // `with_thinking` (the client asked for thinking) the provider's
  // reasoning comes as a thinking block before the text.
  explicit MessagesStreamFromChat(std::string model, const base::Clock& clock = base::system_clock(),
                                  bool with_thinking = false);

  // One parsed chat chunk.
  Frames handle_chunk(const boost::json::object& chunk);
  // The upstream's "data: [DONE]": the closing events, once per stream.
  Frames handle_done();

  const std::string& message_id() const { return message_id_; }
  bool finished() const { return finished_; }
  bool closed() const { return stopped_; }
  // The bytes the converter holds back: pieces waiting for a tool call's
  // block to close, arguments that are no object.
  std::size_t held_bytes() const { return blocks_.held_bytes(); }

  // The last usage the upstream reported in any chunk. Chat upstreams send
  // it after the finishing chunk; the client's message_delta waits for it.
  NormalizedUsage usage() const { return normalize_openai(&last_usage_); }
  bool has_usage() const { return !last_usage_.empty(); }

 private:
  void start(std::string_view model, Frames& out);
  // The client's events for the blocks' steps.
  void write(const ChatStreamBlocks::Steps& steps, Frames& out);
  void open_block(const ChatStreamBlocks::Step& step, Frames& out);
  // `own`: the provider's signature of the block (see ChatStreamBlocks).
  void close_thinking(std::string_view own, Frames& out);
  void finish(boost::json::value stop_reason, Frames& out);
  // The held message_delta, once.
  void send_delta(Frames& out);

  std::string model_;
  std::string message_id_;
  bool started_ = false;
  bool finished_ = false;
  bool stopped_ = false;  // message_stop sent
  ChatStreamBlocks blocks_;
  // The open block's index and kind.
  std::int64_t next_block_ = 0;
  std::int64_t block_ = 0;
  ChatStreamBlocks::Kind kind_ = ChatStreamBlocks::Kind::text;
  // The finish's message_delta waits for the provider's usage chunk (or
  // [DONE]), so that its counts are the ones recorded.
  boost::json::value stop_reason_;
  bool delta_sent_ = false;
  boost::json::object last_usage_;
};

// Anthropic Messages events → Chat Completions chunks, for a Chat client
// whose provider speaks Messages. Frames are "data: <json>\n\n", and one
// "data: [DONE]\n\n" at message_stop. Every chunk names its answer as the
// answer in one piece does (`id`, `object`, `created`, `model`): the
// provider's message id and model, once message_start gave them. The first
// chunk names the role, whatever block comes first. A stream that ends
// without [DONE], or breaks (see broken()), is the front end's to fail.
class ChatStreamFromMessages {
 public:
  // `model` (may be empty) names the answer until message_start names the
  // provider's; `created` is read from `clock`.
  explicit ChatStreamFromMessages(std::string model = {}, const base::Clock& clock = base::system_clock());

  // One parsed Anthropic event payload.
  Frames handle_event(const boost::json::object& event);
  // True once the answer is complete (message_delta or message_stop seen),
  // and once message_stop was seen and [DONE] sent.
  bool done() const { return done_; }
  bool stopped() const { return stopped_; }
  // Why the provider's stream is no one answer, once it is not: another
  // message began after the first one's content had begun, before its
  // message_stop (a call's input may stand cut off in the middle). Nothing
  // of it, or after it, is converted: no piece of the first message passes
  // for a finished one. A message_start that repeats the open message (its
  // id, or before any content) is no other message, and is left out.
  const std::string& broken() const { return broken_; }

  // The usage of message_start, message_delta and message_stop together,
  // which the client's finishing chunk carries as well.
  NormalizedUsage usage() const { return normalize_anthropic({&start_usage_, &delta_usage_, &stop_usage_}); }
  bool has_usage() const { return !start_usage_.empty() || !delta_usage_.empty() || !stop_usage_.empty(); }

 private:
  // One tool_use block as a chat tool call.
  struct ToolCall {
    std::int64_t anthropic_index = 0;
    std::int64_t chat_index = 0;
    bool has_arguments = false;  // some argument text went out
    bool closed = false;
  };

  void remember_usage(std::string_view type, const boost::json::object& event);
  // One chunk of the answer: its names, and one choice.
  boost::json::object chunk(boost::json::object delta, boost::json::value finish_reason = nullptr) const;
  void role_chunk(Frames& out);
  void finishing_chunk(std::string_view stop_reason, Frames& out);
  // The open call of an Anthropic block index, or null.
  ToolCall* tool_at(std::int64_t anthropic_index);
  // The call is complete: one without argument text gets "{}".
  void close_tool(ToolCall& call, Frames& out);

  std::string id_;
  std::string model_;
  std::int64_t created_ = 0;
  bool done_ = false;
  bool stopped_ = false;
  bool started_ = false;        // message_start seen
  std::string message_id_;      // the open message's id, as its message_start named it
  bool content_began_ = false;  // some content block (or the message's end) was seen
  std::string broken_;
  bool role_sent_ = false;
  std::vector<ToolCall> tools_;
  std::int64_t next_tool_ = 0;
  boost::json::object start_usage_;
  boost::json::object delta_usage_;
  boost::json::object stop_usage_;
};

}  // namespace lumaro::protocol
