#include "protocol/messages_framing.h"

#include "base/json.h"
#include "protocol/errors.h"
#include "protocol/sse.h"

namespace lumaro::protocol {
namespace {

namespace bj = boost::json;

// input_tokens, else prompt_tokens / output_tokens, else completion_tokens.
std::int64_t input_of(const bj::object& usage) {
  auto n = read_count(usage, "input_tokens");
  return n ? n : read_count(usage, "prompt_tokens");
}
std::int64_t output_of(const bj::object& usage) {
  auto n = read_count(usage, "output_tokens");
  return n ? n : read_count(usage, "completion_tokens");
}

}  // namespace

void MessagesFraming::start_attempt(bool convert, const std::string& model) {
  finished_ = false;
  converter_ = convert ? std::make_unique<AnthropicToOpenAIStream>(model, clock_, with_thinking_) : nullptr;
}

std::string MessagesFraming::on_line(std::string_view line) {
  auto payload = data_payload(line);
  if (converter_ && payload) {
    Frames frames;
    if (*payload == "[DONE]") {
      finished_ = true;
      frames = converter_->handle_done();
    } else {
      auto chunk = base::json::parse_object(*payload);
      if (!chunk) return std::string(line) + "\n";
      if (const bj::value* error = chunk->if_contains("error"); error && !error->is_null()) {
        fail(UPSTREAM_ERROR, upstream_error_text(*chunk));
        return error_frame("api_error", failure_message());
      }
      try {
        frames = converter_->handle_chunk(*chunk);
      } catch (const std::exception&) {
        return std::string(line) + "\n";
      }
    }
    return joined(frames);
  }
  // Passed through: only events that carry usage, an error or the finish
  // are worth parsing.
  if (!payload ||
      (payload->find("\"usage\"") == std::string_view::npos && payload->find("\"error\"") == std::string_view::npos &&
       payload->find("message_stop") == std::string_view::npos))
    return {};
  auto event = base::json::parse_object(*payload);
  if (!event) return {};
  std::string type = base::json::get_string(*event, "type");
  if (type == "error") {
    // The upstream's own error event goes out, closed by its blank line.
    fail(UPSTREAM_ERROR, upstream_error_text(*event));
    return "\n";
  }
  if (type == "message_stop") finished_ = true;
  read_usage(type, *event);
  return {};
}

void MessagesFraming::read_usage(const std::string& type, const bj::object& event) {
  if (type == "message_start") {
    const bj::object* usage = nullptr;
    if (const auto* message = base::json::get_object(event, "message"))
      usage = base::json::get_object(*message, "usage");
    if (!usage) usage = base::json::get_object(event, "usage");
    if (!usage) return;
    start_usage_ = *usage;
    input_ = input_of(*usage);
    cache_creation_ = read_count(*usage, "cache_creation_input_tokens");
    cache_read_ = read_count(*usage, "cache_read_input_tokens");
    return;
  }
  const bj::object* usage = base::json::get_object(event, "usage");
  if (!usage || usage->empty()) return;
  if (type == "message_delta") {
    delta_usage_ = *usage;
    output_ = read_count(*usage, "output_tokens");
    return;
  }
  if (type == "message_stop") stop_usage_ = *usage;
  if (!input_) input_ = input_of(*usage);
  if (!output_) output_ = output_of(*usage);
}

std::string MessagesFraming::on_end() {
  if (failed()) return {};
  if (!finished_) {
    fail(STREAM_INCOMPLETE, INCOMPLETE_MESSAGE);
    return error_frame("api_error", failure_message());
  }
  return {};
}

std::string MessagesFraming::error_frame(std::string_view type, std::string_view message) const {
  return messages_error_frame(type, message);
}

NormalizedUsage MessagesFraming::usage() const {
  // A converted stream's usage is the provider's, all buckets.
  if (converter_) return converter_->usage();
  NormalizedUsage u;
  u.input_tokens = input_;
  u.output_tokens = output_;
  u.cache_creation_tokens = cache_creation_;
  u.cache_read_tokens = cache_read_;
  if (!start_usage_.empty() || !delta_usage_.empty() || !stop_usage_.empty()) {
    auto n = normalize_anthropic({&start_usage_, &delta_usage_, &stop_usage_});
    if (n.input_tokens) u.input_tokens = n.input_tokens;
    if (n.output_tokens) u.output_tokens = n.output_tokens;
    u.cache_creation_tokens = n.cache_creation_tokens;
    u.cache_read_tokens = n.cache_read_tokens;
    u.reasoning_tokens = n.reasoning_tokens;
  }
  return u;
}

}  // namespace lumaro::protocol
