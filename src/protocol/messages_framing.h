// The streamed answer of a Messages client: a Messages upstream's lines pass
// unchanged (the usage read from message_start, message_delta and
// message_stop on the way); a Chat upstream's "data:" lines go through
// MessagesStreamFromChat. One per streamed answer, on its relay's loop.
#pragma once

#include "base/clock.h"
#include "protocol/stream_converter.h"
#include "protocol/stream_framing.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>

namespace lumaro::protocol {

class MessagesFraming final : public StreamFraming {
 public:
  // With `with_thinking` (the client asked for thinking) a Chat provider's
  // reasoning comes as a thinking block.
  explicit MessagesFraming(const base::Clock& clock = base::system_clock(), bool with_thinking = false)
      : clock_(clock), with_thinking_(with_thinking) {}
  void start_attempt(bool convert, const std::string& model) override;
  bool passes_through() const override { return converter_ == nullptr; }
  std::string on_line(std::string_view line) override;
  std::string on_end() override;
  std::string error_frame(std::string_view type, std::string_view message) const override;
  NormalizedUsage usage() const override;
  std::size_t held_bytes() const override { return converter_ ? converter_->held_bytes() : 0; }

 private:
  void read_usage(const std::string& type, const boost::json::object& event);

  const base::Clock& clock_;
  bool with_thinking_ = false;
  std::unique_ptr<MessagesStreamFromChat> converter_;
  bool finished_ = false;  // message_stop, or the Chat upstream's [DONE]
  // The usage of message_start, message_delta and message_stop.
  boost::json::object start_usage_, delta_usage_, stop_usage_;
};

}  // namespace lumaro::protocol
