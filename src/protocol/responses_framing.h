// The streamed answer of a Responses client, as the Responses API's own
// server-sent events ("event: <type>\ndata: <json>\n\n"). Direct: the
// upstream's lines pass unchanged, and its response.completed event gives
// the usage. Converted: Chat chunks become response.created, an output item
// per text answer and per tool call (output_item.added, content_part.added,
// output_text.delta, function_call_arguments.delta, their .done events,
// output_item.done) and response.completed with the usage, the objects in
// the API's shapes; an answer the provider cut off or withheld ends with
// response.incomplete instead, naming why. A failed stream ends with
// response.failed (converted), or with the upstream's own error event and
// the frames it sends after it (direct). One per streamed answer, on its
// relay's loop.
#pragma once

#include "base/clock.h"
#include "protocol/stream_framing.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <vector>

namespace lumaro::protocol {

class ResponsesFraming final : public StreamFraming {
 public:
  explicit ResponsesFraming(const base::Clock& clock = base::system_clock());
  void start_attempt(bool convert, const std::string& model) override;
  bool passes_through() const override { return !convert_; }
  std::string on_line(std::string_view line) override;
  std::string on_end() override;
  std::string error_frame(std::string_view type, std::string_view message) const override;
  std::string status_frame(int status) const override;
  std::string failure_frame(std::string_view error) const override;
  NormalizedUsage usage() const override;
  std::string generated_text() const override { return text_; }

 private:
  // One output item of a converted stream: the text message, or a tool call.
  struct Item {
    std::int64_t chat_index = -1;  // the tool call's index in the chunks; -1: the message
    std::string id;
    std::string call_id;
    std::string name;
    std::string text;  // the message's text, or the call's arguments
    bool done = false;
  };

  std::string event(boost::json::object data) const;
  boost::json::object response_object(std::string_view status) const;
  boost::json::object item_object(const Item& item) const;
  std::string opening();
  std::string on_chunk(const boost::json::object& chunk);
  std::string open_item(Item item);
  std::string close_item(std::size_t index);
  std::string close_items();
  std::string completion();
  std::string failed_frame(std::string_view message) const;
  // Reads a passed-through event; what goes out after it.
  std::string read_direct(std::string_view payload);

  const base::Clock& clock_;
  bool convert_ = false;
  bool finished_ = false;
  bool started_ = false;
  std::string model_;
  std::string response_id_;
  std::int64_t created_at_ = 0;
  mutable std::int64_t sequence_ = 0;
  std::vector<Item> items_;
  boost::json::object last_usage_;
  // Why the provider's answer is incomplete (its finish); empty: complete.
  std::string incomplete_reason_;
  std::string text_;
  // A passed-through stream's error event, until its response.failed.
  std::string upstream_error_;
};

}  // namespace lumaro::protocol
