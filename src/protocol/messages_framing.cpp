/*
 * Relays the streamed answer of a Messages client, one attempt after another. With conversion on,
 * each "data:" payload from a Chat upstream goes to the converter, and on_line returns the frames
 * it makes. With conversion off, the relay sends the line itself and on_line returns only bytes to
 * add, reading usage, errors and message_stop on the way. finished_ lets on_end tell a cut stream
 * from a whole one.
 */
#include "protocol/messages_framing.h"

#include "base/json.h"
#include "protocol/errors.h"
#include "protocol/sse.h"

namespace lumaro::protocol {

namespace bj = boost::json;

// Each attempt starts unfinished, with a new converter or, for pass-through, none.
void MessagesFraming::start_attempt(bool convert, const std::string& model) {
  finished_ = false;
  converter_ = convert ? std::make_unique<MessagesStreamFromChat>(model, clock_, with_thinking_) : nullptr;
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
      // A payload that is no JSON object goes out as its own line, unconverted.
      if (!chunk) return std::string(line) + "\n";
      // Only a non-null error fails the stream; the client then gets a Messages error frame in
      // place of the chunk.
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
  // The substring tests can also match words inside content, so a parse failure or an unmatched
  // type adds nothing.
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
  const bj::object* usage = base::json::get_object(event, "usage");
  bj::object* slot = nullptr;
  if (type == "message_start") {
    if (const auto* message = base::json::get_object(event, "message")) {
      if (const auto* own = base::json::get_object(*message, "usage")) usage = own;
    }
    slot = &start_usage_;
  } else if (type == "message_delta") {
    slot = &delta_usage_;
  } else if (type == "message_stop") {
    slot = &stop_usage_;
  }
  // An absent or empty usage leaves the slot as it was, so a later event without counts erases
  // nothing; a repeated event of the same type replaces it.
  if (slot != nullptr && usage != nullptr && !usage->empty()) *slot = *usage;
}

std::string MessagesFraming::on_end() {
  if (failed()) return {};
  // Without message_stop or [DONE], the upstream stopped early.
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
  return normalize_anthropic({&start_usage_, &delta_usage_, &stop_usage_});
}

}  // namespace lumaro::protocol
