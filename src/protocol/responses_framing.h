// The streamed answer of a Responses client, as the Responses API's own
// server-sent events ("event: <type>\ndata: <json>\n\n"). Direct: the
// upstream's lines pass unchanged, and its response.completed event gives
// the usage. Converted: Chat chunks become response.created, an output item
// for the provider's reasoning, per text answer and per tool call
// (output_item.added, content_part.added, reasoning_text.delta,
// output_text.delta, function_call_arguments.delta, their .done events (and
// the reasoning's summary events when the request asks a summary), a
// custom tool call's input whole at its end, output_item.done), one item
// open at a time as ChatStreamBlocks orders them, and
// response.completed with the usage, the objects in the API's shapes; an
// answer the provider cut off or withheld ends with response.incomplete
// instead, naming why. The events that repeat an item's kept text (its
// .done events, output_item.done, the final response), and what the
// gateway makes of it (a custom call's input, the reasoning's
// encrypted_content), are written from what is kept, a long run of them a
// piece at a time (next_piece): nothing of it is copied when an item
// closes. A
// failed stream ends with response.failed (converted; after an error event
// when the provider said why), or with the upstream's own error event and
// the frames it sends after it (direct). One per streamed answer, on its
// relay's loop.
#pragma once

#include "base/clock.h"
#include "protocol/chat_stream_blocks.h"
#include "protocol/custom_input_reader.h"
#include "protocol/errors.h"
#include "protocol/kept_text.h"
#include "protocol/responses_converter.h"
#include "protocol/stream_framing.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace lumaro::protocol {

class ResponsesFraming final : public StreamFraming {
 public:
  // `custom_tools`: the request's custom tools, whose calls the client gets
  // as custom_tool_call items; `reasoning`: what the request asks of the
  // reasoning item (a summary streams as the reasoning_summary_* events
  // beside the reasoning_text ones).
  explicit ResponsesFraming(const base::Clock& clock = base::system_clock(), ToolNames custom_tools = {},
                            ReasoningAsked reasoning = {});
  void start_attempt(bool convert, const std::string& model) override;
  bool passes_through() const override { return !convert_; }
  std::string on_line(std::string_view line) override;
  std::string on_end() override;
  std::string error_frame(std::string_view type, std::string_view message) const override;
  std::string status_frame(int status, std::string_view message) const override;
  std::string failure_frame(std::string_view error) override;
  std::string upstream_error_frame(int status, const std::optional<UpstreamError>& said) override;
  NormalizedUsage usage() const override;
  std::string generated_text() const override;
  bool has_pieces() const override { return !closing_.empty(); }
  std::string next_piece() override { return closing_.next(); }
  // What the closing events repeat (each item's text), and what waits.
  std::size_t held_bytes() const override;

 private:
  // One output item of a converted stream: the text message, a tool call,
  // or the provider's reasoning.
  enum class Kind { message, call, custom_call, reasoning };
  struct Item {
    Kind kind = Kind::message;
    std::string id;
    std::string call_id;
    std::string name;
    SlicedText text;  // the message's or reasoning's text, or the call's arguments
    // A custom call's: where its input lies in the arguments, read as they
    // come; once done, its span there (none: the whole arguments).
    std::unique_ptr<CustomInputReader> reader;
    std::optional<CustomInputReader::Span> input;
    // A reasoning item's encrypted_content is written from its text once
    // it is done, where asked or signed; what the provider signed follows
    // the text there.
    bool sealed = false;
    std::string signed_reasoning;
    bool done = false;
  };
  // The mark of a done custom call's input (see KeptTextFrames).
  std::string input_mark(const Item& item);

  // One event, numbered in turn, as its frame. Error frames are made so
  // directly: none follows a queued event, as the relay takes the queue
  // before it gives the next line.
  std::string event(boost::json::object data) const;
  // One event of the answer: its frame, or nothing where it is queued in
  // `closing_` (it repeats kept text, or follows an event that does).
  std::string emit(boost::json::object data);
  // What the caller returns: `out`, and what is queued where it is short.
  std::string flushed(std::string out);
  // A done item's texts are marks of `closing_` (see KeptTextFrames).
  boost::json::object response_object(std::string_view status);
  boost::json::object item_object(const Item& item);
  std::string opening();
  std::string on_chunk(const boost::json::object& chunk);
  // Adds an output item; the item opened before it is done by then.
  std::string open_item(Item item);
  // The client's events for the blocks' steps.
  std::string write(const ChatStreamBlocks::Steps& steps);
  std::string close_item(std::size_t index, std::string_view signed_reasoning = {});
  // A reasoning_summary_<step> event of the reasoning item at `at`, with
  // `text` as its `member` ("part": the summary_text part holding it).
  std::string summary_event(std::int64_t at, std::string_view step, std::string_view member, std::string_view text);
  std::string close_items();
  std::string completion();
  std::string failed_frame(std::string_view code, std::string_view message);
  // The provider's error, with its `code` and the HTTP `status` it came
  // with (0: inside the stream): an error event, then the response failed
  // with it.
  std::string provider_failure(std::string_view code, int status, std::string_view message);
  // Reads a passed-through event; what goes out after it.
  std::string read_direct(std::string_view payload);

  const base::Clock& clock_;
  const ToolNames custom_tools_;
  const ReasoningAsked reasoning_;
  bool convert_ = false;
  bool finished_ = false;
  bool started_ = false;
  std::string model_;
  std::string response_id_;
  std::int64_t created_at_ = 0;
  mutable std::int64_t sequence_ = 0;
  // A deque: the closing events queued in `closing_` point at items' texts.
  std::deque<Item> items_;
  std::size_t stored_ = 0;  // the bytes of the items' text
  // The Chat stream's blocks; one per attempt.
  std::optional<ChatStreamBlocks> blocks_;
  boost::json::object last_usage_;
  // The events that repeat kept text, and those after them, until the
  // relay takes them; taken at once where they are short.
  KeptTextFrames closing_;
  // Why the provider's answer is incomplete (its finish); empty: complete.
  std::string incomplete_reason_;
  // A passed-through stream's error event, until its response.failed.
  std::string upstream_error_;
};

}  // namespace lumaro::protocol
