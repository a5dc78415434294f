#include "protocol/responses_framing.h"

#include "base/json.h"
#include "base/text.h"
#include "protocol/converter.h"
#include "protocol/errors.h"
#include "protocol/responses_converter.h"
#include "protocol/sse.h"

#include <algorithm>

namespace lumaro::protocol {

namespace bj = boost::json;
using base::json::get_array;
using base::json::get_object;
using base::json::get_string;

namespace {

// The code of a failed response for a provider's error `code` and HTTP
// `status` (0: an error inside the stream): the provider's code where the
// Responses API has it, else the API's code for the status.
std::string_view failure_code(std::string_view code, int status) {
  for (std::string_view known :
       {"context_length_exceeded", "rate_limit_exceeded", "insufficient_quota", "invalid_prompt", "server_error"})
    if (code == known) return known;
  if (status == 429) return "rate_limit_exceeded";
  if (status >= 400 && status < 500) return "invalid_prompt";
  return "server_error";
}

// What an error chunk inside a Chat stream says: its code, and the HTTP
// status it stands for where it tells one, by a number (OpenRouter gives
// `code: 400`) or by its type; 0 where it does not (a server's trouble).
struct StreamError {
  std::string code;
  int status = 0;
};
StreamError stream_error_of(const bj::value& error) {
  StreamError out;
  const bj::object* e = error.if_object();
  if (e == nullptr) return out;
  const std::string type = get_string(*e, "type");
  const bj::value* code = e->if_contains("code");
  const std::int64_t number = code != nullptr && code->is_number() ? base::json::get_int(*e, "code") : 0;
  if (number >= 400 && number < 600) out.status = static_cast<int>(number);
  else out.code = get_string(*e, "code");
  if (out.code.empty()) out.code = type;
  if (out.status == 0 && type == "invalid_request_error") out.status = 400;
  if (out.status == 0 && type == "rate_limit_error") out.status = 429;
  return out;
}

}  // namespace

ResponsesFraming::ResponsesFraming(const base::Clock& clock, ToolNames custom_tools, ReasoningAsked reasoning)
    : clock_(clock), custom_tools_(std::move(custom_tools)), reasoning_(reasoning) {}

void ResponsesFraming::start_attempt(bool convert, const std::string& model) {
  convert_ = convert;
  model_ = model;
  finished_ = false;
  blocks_.emplace(false);
}

std::string ResponsesFraming::generated_text() const {
  std::string text;
  for (const auto& item : items_) text += item.text.str();
  return text;
}

std::size_t ResponsesFraming::held_bytes() const { return convert_ ? stored_ + blocks_->held_bytes() : 0; }

std::string ResponsesFraming::event(bj::object data) const {
  std::string type = get_string(data, "type");
  data["sequence_number"] = sequence_++;
  return event_frame(type, data);
}

std::string ResponsesFraming::emit(bj::object data) {
  // Events go out in the order they are numbered: once one is queued, the
  // ones after it are too.
  if (closing_.empty() && !closing_.marked()) return event(std::move(data));
  std::string type = get_string(data, "type");
  data["sequence_number"] = sequence_++;
  closing_.push(type, data);
  return {};
}

std::string ResponsesFraming::flushed(std::string out) {
  // A short close goes out with the rest; a long one a piece at a time, as
  // the relay takes it.
  if (!closing_.empty() && closing_.queued_bytes() <= KeptTextFrames::PIECE_BYTES) out += closing_.take_all();
  return out;
}

bj::object ResponsesFraming::item_object(const Item& item) {
  const char* status = item.done ? "completed" : "in_progress";
  // The content grows by its events until the item is done.
  auto text = [&](const SlicedText& kept) { return item.done ? closing_.mark(kept) : std::string(); };
  switch (item.kind) {
    case Kind::message: {
      bj::array content;
      if (item.done) content.push_back(output_text_part(text(item.text)));
      return bj::object{
          {"id", item.id}, {"type", "message"}, {"status", status}, {"role", "assistant"}, {"content", content}};
    }
    case Kind::reasoning: {
      bj::object reasoning = reasoning_item(item.id, text(item.text), ReasoningAsked{reasoning_.summary, false});
      if (item.done && item.sealed)
        reasoning["encrypted_content"] = closing_.mark_base64(item.text, gateway_encrypted_prefix(),
                                                              gateway_encrypted_suffix(item.signed_reasoning));
      return reasoning;
    }
    case Kind::custom_call:
      return bj::object{{"id", item.id},     {"type", "custom_tool_call"},
                        {"status", status},  {"call_id", item.call_id},
                        {"name", item.name}, {"input", item.done ? input_mark(item) : std::string()}};
    case Kind::call: break;
  }
  return bj::object{{"id", item.id},           {"type", "function_call"}, {"status", status},
                    {"call_id", item.call_id}, {"name", item.name},       {"arguments", text(item.text)}};
}

std::string ResponsesFraming::input_mark(const Item& item) {
  // The input member's string is written as the provider escaped it.
  return item.input ? closing_.mark_json_inside(item.text, item.input->begin, item.input->end)
                    : closing_.mark(item.text);
}

bj::object ResponsesFraming::response_object(std::string_view status) {
  bj::array output;
  for (const auto& item : items_) output.push_back(item_object(item));
  bj::object response{{"id", response_id_}, {"object", "response"}, {"created_at", created_at_},
                      {"status", status},   {"model", model_},      {"output", std::move(output)},
                      {"usage", nullptr}};
  if (status == "completed" || status == "incomplete") response["usage"] = responses_usage(usage());
  if (status == "incomplete") response["incomplete_details"] = bj::object{{"reason", incomplete_reason_}};
  return response;
}

std::string ResponsesFraming::opening() {
  if (started_) return {};
  started_ = true;
  created_at_ = static_cast<std::int64_t>(clock_.now());
  response_id_ = new_response_id(created_at_);
  return emit(bj::object{{"type", "response.created"}, {"response", response_object("in_progress")}});
}

std::string ResponsesFraming::open_item(Item item) {
  std::string out;
  const auto index = static_cast<std::int64_t>(items_.size());
  const char* prefix = item.kind == Kind::message     ? "msg_"
                       : item.kind == Kind::reasoning ? "rs_"
                       : item.kind == Kind::call      ? "fc_"
                                                      : "ctc_";
  item.id = output_item_id(response_id_, prefix, items_.size());
  stored_ += item.text.size();
  items_.push_back(std::move(item));
  const Item& added = items_.back();
  out +=
      emit(bj::object{{"type", "response.output_item.added"}, {"output_index", index}, {"item", item_object(added)}});
  if (added.kind == Kind::message || added.kind == Kind::reasoning) {
    out +=
        emit(bj::object{{"type", "response.content_part.added"},
                        {"item_id", added.id},
                        {"output_index", index},
                        {"content_index", 0},
                        {"part", added.kind == Kind::message ? output_text_part("")
                                                             : bj::object{{"type", "reasoning_text"}, {"text", ""}}}});
  }
  if (added.kind == Kind::reasoning && reasoning_.summary) out += summary_event(index, "part.added", "part", {});
  return out;
}

std::string ResponsesFraming::summary_event(std::int64_t at, std::string_view step, std::string_view member,
                                            std::string_view text) {
  // The reasoning's one summary part, summary_index 0.
  bj::object data{{"type", "response.reasoning_summary_" + std::string(step)},
                  {"item_id", items_[static_cast<std::size_t>(at)].id},
                  {"output_index", at},
                  {"summary_index", 0}};
  if (member == "part") data["part"] = summary_text_part(text);
  else data[member] = text;
  return emit(std::move(data));
}

std::string ResponsesFraming::write(const ChatStreamBlocks::Steps& steps) {
  std::string out;
  for (const auto& step : steps) {
    switch (step.op) {
      case ChatStreamBlocks::Step::Op::open: {
        Item item;
        item.kind = step.kind == ChatStreamBlocks::Kind::reasoning ? Kind::reasoning
                    : step.kind == ChatStreamBlocks::Kind::text    ? Kind::message
                                                                   : Kind::call;
        if (item.kind == Kind::call) {
          const ChatStreamBlocks::Call& call = blocks_->calls()[step.call];
          item.call_id = call.id;
          item.name = call.name;
          if (std::find(custom_tools_.begin(), custom_tools_.end(), item.name) != custom_tools_.end()) {
            item.kind = Kind::custom_call;
            item.reader = std::make_unique<CustomInputReader>();
          }
        }
        out += open_item(std::move(item));
        break;
      }
      case ChatStreamBlocks::Step::Op::piece: {
        // The open block is the item opened last.
        Item& item = items_.back();
        const auto at = static_cast<std::int64_t>(items_.size() - 1);
        item.text.append(step.text);
        stored_ += step.text.size();
        if (item.kind == Kind::call) {
          out += emit(bj::object{{"type", "response.function_call_arguments.delta"},
                                 {"item_id", item.id},
                                 {"output_index", at},
                                 {"delta", step.text}});
        } else if (item.kind == Kind::custom_call) {
          // Its input goes out whole when the call is.
          item.reader->add(step.text);
        } else {
          out += emit(bj::object{
              {"type", item.kind == Kind::message ? "response.output_text.delta" : "response.reasoning_text.delta"},
              {"item_id", item.id},
              {"output_index", at},
              {"content_index", 0},
              {"delta", step.text}});
          if (item.kind == Kind::reasoning && reasoning_.summary)
            out += summary_event(at, "text.delta", "delta", step.text);
        }
        break;
      }
      case ChatStreamBlocks::Step::Op::close: out += close_item(items_.size() - 1, step.signature); break;
    }
  }
  return out;
}

std::string ResponsesFraming::close_item(std::size_t index, std::string_view signed_reasoning) {
  Item& item = items_[index];
  if (item.done) return {};
  item.done = true;
  const auto at = static_cast<std::int64_t>(index);
  // A call without argument text has the empty object as arguments.
  if (item.text.empty() && item.kind == Kind::call) {
    item.text.append("{}");
    stored_ += item.text.size();
  }
  // The events that repeat the item's text are written from what is kept
  // (see KeptTextFrames): marks stand for it here.
  std::string out;
  if (item.kind == Kind::message || item.kind == Kind::reasoning) {
    const bool message = item.kind == Kind::message;
    out += emit(bj::object{{"type", message ? "response.output_text.done" : "response.reasoning_text.done"},
                           {"item_id", item.id},
                           {"output_index", at},
                           {"content_index", 0},
                           {"text", closing_.mark(item.text)}});
    const std::string text = closing_.mark(item.text);
    out += emit(bj::object{
        {"type", "response.content_part.done"},
        {"item_id", item.id},
        {"output_index", at},
        {"content_index", 0},
        {"part", message ? output_text_part(text) : bj::object{{"type", "reasoning_text"}, {"text", text}}}});
    if (!message && reasoning_.summary) {
      out += summary_event(at, "text.done", "text", closing_.mark(item.text));
      out += summary_event(at, "part.done", "part", closing_.mark(item.text));
    }
    // Written from the text as it goes out: no copy of it is held.
    item.sealed = !message && (reasoning_.encrypted_content || !signed_reasoning.empty()) && !item.text.empty();
    if (item.sealed) item.signed_reasoning = signed_reasoning;
  } else if (item.kind == Kind::custom_call) {
    // The input is the call's one argument, whole once the call is; it is
    // written from the arguments kept, never copied out of them.
    item.input = item.reader->finish();
    item.reader.reset();
    const bool empty = item.input ? item.input->begin == item.input->end : item.text.empty();
    if (!empty) {
      out += emit(bj::object{{"type", "response.custom_tool_call_input.delta"},
                             {"item_id", item.id},
                             {"output_index", at},
                             {"delta", input_mark(item)}});
    }
    out += emit(bj::object{{"type", "response.custom_tool_call_input.done"},
                           {"item_id", item.id},
                           {"output_index", at},
                           {"input", input_mark(item)}});
  } else {
    out += emit(bj::object{{"type", "response.function_call_arguments.done"},
                           {"item_id", item.id},
                           {"output_index", at},
                           {"arguments", closing_.mark(item.text)}});
  }
  out += emit(bj::object{{"type", "response.output_item.done"}, {"output_index", at}, {"item", item_object(item)}});
  return out;
}

std::string ResponsesFraming::close_items() {
  std::string out;
  for (std::size_t i = 0; i < items_.size(); ++i) out += close_item(i);
  return out;
}

std::string ResponsesFraming::completion() {
  finished_ = true;
  std::string out = opening();
  ChatStreamBlocks::Steps steps;
  blocks_->finish(steps);
  out += write(steps);
  // A tool call whose object never closed was cut short, whatever the
  // provider said.
  if (blocks_->cut() && incomplete_reason_.empty()) incomplete_reason_ = incomplete_reason_for("length");
  // An answer without any output still has its (empty) message.
  if (std::all_of(items_.begin(), items_.end(), [](const Item& i) { return i.kind == Kind::reasoning; }))
    out += open_item(Item{});
  out += close_items();
  // A cut or withheld answer is incomplete, and says why.
  if (!incomplete_reason_.empty())
    return out + emit(bj::object{{"type", "response.incomplete"}, {"response", response_object("incomplete")}});
  out += emit(bj::object{{"type", "response.completed"}, {"response", response_object("completed")}});
  return out;
}

std::string ResponsesFraming::on_chunk(const bj::object& chunk) {
  const bj::object* usage = get_object(chunk, "usage");
  if (usage && !usage->empty()) last_usage_ = *usage;
  if (model_.empty()) model_ = get_string(chunk, "model");
  const bj::array* choices = get_array(chunk, "choices");
  if (!choices || choices->empty() || !choices->front().is_object()) return {};
  if (std::string reason = get_string(choices->front().get_object(), "finish_reason"); !reason.empty())
    incomplete_reason_ = incomplete_reason_for(reason);
  const bj::object* delta = get_object(choices->front().get_object(), "delta");
  if (!delta) return {};
  ChatStreamBlocks::Steps steps;
  blocks_->add_delta(*delta, steps);
  return write(steps);
}

std::string ResponsesFraming::read_direct(std::string_view payload) {
  if (payload.find("response.") == std::string_view::npos && payload.find("\"error\"") == std::string_view::npos)
    return {};
  auto event = base::json::parse_object(payload);
  if (!event) return {};
  std::string type = get_string(*event, "type");
  const bj::object* response = get_object(*event, "response");
  if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") {
    const bj::object* usage = response ? get_object(*response, "usage") : nullptr;
    if (usage && !usage->empty()) last_usage_ = *usage;
  }
  if (type == "response.completed" || type == "response.incomplete") finished_ = true;
  // An error event is not the end: the provider goes on to fail its
  // response, and the client reads that too.
  if (type == "error" && upstream_error_.empty()) upstream_error_ = upstream_error_text(*event);
  if (type == "response.failed") {
    // The upstream's own failure goes out, closed by its blank line.
    fail(UPSTREAM_ERROR, !upstream_error_.empty() ? upstream_error_
                         : response               ? upstream_error_text(*response)
                                                  : "Upstream stream error");
    return "\n";
  }
  return {};
}

std::string ResponsesFraming::on_line(std::string_view raw) {
  auto payload = data_payload(raw);
  if (!convert_) return payload ? read_direct(*payload) : std::string();
  std::string out = opening();
  if (!raw.starts_with("data:") || !payload || finished_) return out;
  std::string_view rest = base::text::strip(*payload);
  if (rest == "[DONE]") return flushed(out + completion());
  auto chunk = base::json::parse_object(rest);
  if (!chunk) return out;
  if (const bj::value* error = chunk->if_contains("error"); error && !error->is_null()) {
    const StreamError said = stream_error_of(*error);
    fail(UPSTREAM_ERROR, upstream_error_text(*chunk));
    return flushed(out + provider_failure(said.code, said.status, failure_message()));
  }
  return flushed(out + on_chunk(*chunk));
}

std::string ResponsesFraming::on_end() {
  if (failed() || finished_) return {};
  // The client has the upstream's error event already.
  if (!upstream_error_.empty()) {
    fail(UPSTREAM_ERROR, upstream_error_);
    return {};
  }
  fail(STREAM_INCOMPLETE, INCOMPLETE_MESSAGE);
  return failure_frame(failure_message());  // flushed there
}

std::string ResponsesFraming::failed_frame(std::string_view code, std::string_view message) {
  bj::object response = response_object("failed");
  response["error"] = bj::object{{"code", code.empty() ? "server_error" : code}, {"message", message}};
  return emit(bj::object{{"type", "response.failed"}, {"response", std::move(response)}});
}

std::string ResponsesFraming::provider_failure(std::string_view code, int status, std::string_view message) {
  if (response_id_.empty()) {
    // The response the failure names, though none was announced.
    created_at_ = static_cast<std::int64_t>(clock_.now());
    response_id_ = new_response_id(created_at_);
  }
  // The error event tells an SDK why, in the provider's own words; the
  // failed response tells a client that reads the response's events that
  // it ended, and why, in the Responses API's own codes, by which a client
  // knows what a retry can mend: a refused request is not retried.
  std::string out = error_frame(code, message);  // numbered first
  return out + failed_frame(failure_code(code, status), message);
}

std::string ResponsesFraming::upstream_error_frame(int status, const std::optional<UpstreamError>& said) {
  if (!convert_) return StreamFraming::upstream_error_frame(status, said);
  if (!said) return flushed(provider_failure("", status, "Upstream error " + std::to_string(status)));
  return flushed(provider_failure(!said->code.empty() ? said->code : said->type, status, said->message));
}

std::string ResponsesFraming::error_frame(std::string_view type, std::string_view message) const {
  bj::object error{{"type", "error"}, {"message", message}};
  if (!type.empty()) error["code"] = type;
  error["error"] = responses_failure_body(message)["error"];
  return event(std::move(error));
}

std::string ResponsesFraming::failure_frame(std::string_view error) {
  // A converted stream that has begun fails its response; any other gets
  // the error event.
  return convert_ && started_ ? flushed(failed_frame("server_error", error)) : error_frame("server_error", error);
}

std::string ResponsesFraming::status_frame(int status, std::string_view message) const {
  return error_frame("", message.empty() ? "Upstream error " + std::to_string(status) : std::string(message));
}

NormalizedUsage ResponsesFraming::usage() const {
  return convert_ ? normalize_openai(&last_usage_) : normalize_responses(&last_usage_);
}

}  // namespace lumaro::protocol
