#include "protocol/responses_framing.h"

#include "base/json.h"
#include "base/text.h"
#include "protocol/errors.h"
#include "protocol/sse.h"

namespace lumaro::protocol {

namespace bj = boost::json;

void ResponsesFraming::start_attempt(bool convert, const std::string&) { convert_ = convert; }

std::string ResponsesFraming::opening() {
  if (started_) return {};
  started_ = true;
  return json_line(bj::object{{"type", "response.created"},
                              {"response", bj::object{{"id", "resp_1"}, {"status", "in_progress"}}}}) +
         json_line(bj::object{{"type", "response.output_item.added"},
                              {"output_index", 0},
                              {"item", bj::object{{"type", "message"}, {"id", "msg_1"}, {"content", bj::array()}}}});
}

std::string ResponsesFraming::on_line(std::string_view raw) {
  auto payload = data_payload(raw);
  if (!convert_) {
    if (payload && payload->find("response.completed") != std::string_view::npos) read_completed(*payload);
    std::string out(raw);
    out += '\n';
    return out;
  }
  std::string out = opening();
  if (!raw.starts_with("data: ") || !payload) return out;
  std::string_view rest = base::text::strip(*payload);
  if (rest == "[DONE]") return out;
  auto chunk = base::json::parse_object(rest);
  if (!chunk) return out;
  const bj::array* choices = base::json::get_array(*chunk, "choices");
  if (choices && !choices->empty() && choices->front().is_object()) {
    const bj::object* delta = base::json::get_object(choices->front().get_object(), "delta");
    std::string content = delta ? base::json::get_string(*delta, "content") : std::string();
    if (!content.empty()) {
      out += json_line(
          bj::object{{"type", "response.delta"}, {"output_index", 0}, {"content_index", 0}, {"delta", content}});
      text_ += content;
    }
  }
  const bj::object* usage = base::json::get_object(*chunk, "usage");
  if (usage && !usage->empty()) {
    last_usage_ = *usage;
    if (auto n = read_count(*usage, "prompt_tokens")) input_ = n;
    if (auto n = read_count(*usage, "completion_tokens")) output_ = n;
  }
  return out;
}

void ResponsesFraming::read_completed(std::string_view payload) {
  auto event = base::json::parse_object(payload);
  if (!event || base::json::get_string(*event, "type") != "response.completed") return;
  const bj::object* response = base::json::get_object(*event, "response");
  const bj::object* usage = response ? base::json::get_object(*response, "usage") : nullptr;
  if (!usage || usage->empty()) return;
  last_usage_ = *usage;
  input_ = read_count(*usage, "input_tokens");
  output_ = read_count(*usage, "output_tokens");
}

std::string ResponsesFraming::on_end() {
  if (!convert_) return {};
  return opening() +
         json_line(bj::object{
             {"type", "response.output_item.done"}, {"output_index", 0}, {"item", bj::object{{"type", "message"}}}}) +
         json_line(bj::object{{"type", "response.completed"}, {"response", bj::object{{"output_tokens", output_}}}});
}

std::size_t ResponsesFraming::complete_prefix(std::string_view pending) const {
  // Converted lines stand alone; relayed events end in a blank line.
  return convert_ ? complete_lines(pending) : complete_events(pending);
}

std::string ResponsesFraming::error_frame(std::string_view, std::string_view message) const {
  return responses_error_line(message);
}

std::string ResponsesFraming::status_frame(int status) const {
  return error_frame("", "Upstream error " + std::to_string(status));
}

NormalizedUsage ResponsesFraming::usage() const {
  if (!last_usage_.empty()) return convert_ ? normalize_openai(&last_usage_) : normalize_responses(&last_usage_);
  NormalizedUsage u;
  u.input_tokens = input_;
  u.output_tokens = output_;
  return u;
}

}  // namespace lumaro::protocol
