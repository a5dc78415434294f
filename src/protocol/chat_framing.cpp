#include "protocol/chat_framing.h"

#include "base/json.h"
#include "protocol/errors.h"
#include "protocol/sse.h"

namespace lumaro::protocol {

namespace bj = boost::json;

void ChatFraming::start_attempt(bool convert, const std::string& model) {
  converter_ = convert ? std::make_unique<ChatStreamFromMessages>(model, clock_) : nullptr;
  last_usage_.clear();
  finished_ = false;
}

std::string ChatFraming::on_line(std::string_view line) {
  auto payload = data_payload(line);
  if (converter_) {
    // Event names and separators have no place in a Chat stream, and
    // nothing follows its [DONE].
    if (!payload || converter_->stopped()) return {};
    auto event = base::json::parse_object(*payload);
    if (!event) return converter_->done() ? std::string() : std::string(line) + "\n";
    if (base::json::get_string(*event, "type") == "error") {
      fail(UPSTREAM_ERROR, upstream_error_text(*event));
      return error_frame("api_error", failure_message()) + std::string(DONE_FRAME);
    }
    try {
      std::string out = joined(converter_->handle_event(*event));
      finished_ = converter_->stopped();
      if (const std::string& broken = converter_->broken(); !broken.empty()) {
        // As the provider's own error would end it.
        fail(UPSTREAM_ERROR, broken);
        return out + error_frame("api_error", failure_message()) + std::string(DONE_FRAME);
      }
      return out;
    } catch (const std::exception&) {
      return std::string(line) + "\n";
    }
  }
  // Passed through: only the finish, usage and errors are read.
  if (!line.starts_with("data: ") || !payload) return {};
  if (*payload == "[DONE]") {
    finished_ = true;
    return {};
  }
  if (payload->find("\"usage\"") == std::string_view::npos && payload->find("\"error\"") == std::string_view::npos)
    return {};
  auto chunk = base::json::parse_object(*payload);
  if (!chunk) return {};
  if (const bj::value* error = chunk->if_contains("error"); error && !error->is_null()) {
    // The upstream's error chunk goes out as it came, and the stream ends.
    fail(UPSTREAM_ERROR, upstream_error_text(*chunk));
    return "\n" + std::string(DONE_FRAME);
  }
  const bj::object* usage = base::json::get_object(*chunk, "usage");
  if (usage && !usage->empty()) last_usage_ = *usage;
  return {};
}

std::string ChatFraming::on_end() {
  if (failed() || finished_) return {};
  fail(STREAM_INCOMPLETE, INCOMPLETE_MESSAGE);
  return error_frame("api_error", failure_message()) + std::string(DONE_FRAME);
}

std::string ChatFraming::error_frame(std::string_view type, std::string_view message) const {
  return chat_error_frame(type, message);
}

std::string ChatFraming::failure_frame(std::string_view error) { return chat_failure_frame(error); }

NormalizedUsage ChatFraming::usage() const {
  // The converter keeps the Messages stream's own usage.
  if (converter_) return converter_->usage();
  return normalize_openai(&last_usage_);
}

}  // namespace lumaro::protocol
