#include "protocol/chat_framing.h"

#include "base/json.h"
#include "protocol/errors.h"
#include "protocol/sse.h"

namespace lumaro::protocol {

namespace bj = boost::json;

void ChatFraming::start_attempt(bool convert, const std::string&) {
  converter_ = convert ? std::make_unique<OpenAIToAnthropicStream>() : nullptr;
  last_usage_.clear();
}

std::string ChatFraming::on_line(std::string_view line) {
  auto payload = data_payload(line);
  if (converter_) {
    // Event names and separators have no place in a Chat stream, and
    // nothing follows its [DONE].
    if (!payload || converter_->done()) return {};
    auto event = base::json::parse_object(*payload);
    if (!event) return std::string(line) + "\n";
    try {
      return joined(converter_->handle_event(*event));
    } catch (const std::exception&) {
      return std::string(line) + "\n";
    }
  }
  if (line.starts_with("data: ") && payload && *payload != "[DONE]" &&
      payload->find("\"usage\"") != std::string_view::npos) {
    if (auto chunk = base::json::parse_object(*payload)) {
      const bj::object* usage = base::json::get_object(*chunk, "usage");
      if (usage && !usage->empty()) last_usage_ = *usage;
    }
  }
  std::string out(line);
  out += '\n';
  return out;
}

std::string ChatFraming::on_end() {
  // A Messages upstream that stops short still ends the client's stream.
  if (!converter_) return {};
  return joined(converter_->handle_end());
}

std::string ChatFraming::error_frame(std::string_view type, std::string_view message) const {
  return chat_error_frame(type, message);
}

std::string ChatFraming::failure_frame(std::string_view error) const { return chat_failure_frame(error); }

NormalizedUsage ChatFraming::usage() const {
  // The converter keeps the Messages stream's own usage: the client's
  // finishing chunk carries only message_delta's, without the prompt.
  if (converter_) return converter_->usage();
  return normalize_openai(&last_usage_);
}

}  // namespace lumaro::protocol
