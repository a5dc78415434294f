// The streamed answer of a Chat Completions client: a Chat upstream's lines
// pass unchanged (their usage read on the way); a Messages upstream's
// "data:" lines go through ChatStreamFromMessages, and every other line of
// theirs is dropped. A converted stream ends with exactly one
// "data: [DONE]"; a failed one with an error chunk before it. One per streamed answer, on its relay's loop.
#pragma once

#include "protocol/stream_converter.h"
#include "protocol/stream_framing.h"

#include <boost/json/object.hpp>

#include <memory>

namespace lumaro::protocol {

class ChatFraming final : public StreamFraming {
 public:
  explicit ChatFraming(const base::Clock& clock = base::system_clock()) : clock_(clock) {}

  void start_attempt(bool convert, const std::string& model) override;
  bool passes_through() const override { return converter_ == nullptr; }
  std::string on_line(std::string_view line) override;
  std::string on_end() override;
  std::string error_frame(std::string_view type, std::string_view message) const override;
  // The error frame of a stream that gave up carries the error as text.
  std::string failure_frame(std::string_view error) override;
  NormalizedUsage usage() const override;

 private:
  const base::Clock& clock_;
  std::unique_ptr<ChatStreamFromMessages> converter_;
  boost::json::object last_usage_;
  bool finished_ = false;  // [DONE], or the Messages upstream's message_stop
};

}  // namespace lumaro::protocol
