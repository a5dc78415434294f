// The streamed answer of a Responses client. Direct: the upstream's lines
// pass unchanged and its response.completed event gives the usage.
// Converted: Chat chunks become one JSON object a line (response.created,
// response.output_item.added, response.delta per text piece,
// response.output_item.done, response.completed). A failed stream just
// ends. One per streamed answer, on its relay's loop.
#pragma once

#include "protocol/stream_framing.h"

#include <boost/json/object.hpp>

#include <cstdint>

namespace lumaro::protocol {

class ResponsesFraming final : public StreamFraming {
 public:
  void start_attempt(bool convert, const std::string& model) override;
  std::string on_line(std::string_view line) override;
  std::string on_end() override;
  std::size_t complete_prefix(std::string_view pending) const override;
  std::string error_frame(std::string_view type, std::string_view message) const override;
  std::string status_frame(int status) const override;
  std::string failure_frame(std::string_view) const override { return {}; }
  NormalizedUsage usage() const override;
  std::string generated_text() const override { return text_; }

 private:
  std::string opening();
  void read_completed(std::string_view payload);

  bool convert_ = false;
  bool started_ = false;
  std::int64_t input_ = 0;
  std::int64_t output_ = 0;
  boost::json::object last_usage_;
  std::string text_;
};

}  // namespace lumaro::protocol
