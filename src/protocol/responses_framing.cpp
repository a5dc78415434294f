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

std::string arguments_text(const bj::object& function) {
  const bj::value* args = function.if_contains("arguments");
  if (args == nullptr || args->is_null()) return {};
  return args->is_string() ? std::string(args->get_string()) : base::json::dump(*args);
}

}  // namespace

ResponsesFraming::ResponsesFraming(const base::Clock& clock, ToolNames custom_tools)
    : clock_(clock), custom_tools_(std::move(custom_tools)) {}

void ResponsesFraming::start_attempt(bool convert, const std::string& model) {
  convert_ = convert;
  model_ = model;
  finished_ = false;
}

std::string ResponsesFraming::event(bj::object data) const {
  std::string type = get_string(data, "type");
  data["sequence_number"] = sequence_++;
  return event_frame(type, data);
}

bj::object ResponsesFraming::item_object(const Item& item) const {
  const char* status = item.done ? "completed" : "in_progress";
  switch (item.kind) {
    case Kind::message: {
      bj::array content;
      if (item.done) content.push_back(output_text_part(item.text));
      return bj::object{
          {"id", item.id}, {"type", "message"}, {"status", status}, {"role", "assistant"}, {"content", content}};
    }
    // The content grows by its events until the item is done.
    case Kind::reasoning: return reasoning_item(item.id, item.done ? item.text : "");
    case Kind::custom_call:
      return bj::object{{"id", item.id},     {"type", "custom_tool_call"},
                        {"status", status},  {"call_id", item.call_id},
                        {"name", item.name}, {"input", item.done ? custom_tool_input(item.text) : ""}};
    case Kind::call: break;
  }
  return bj::object{{"id", item.id},           {"type", "function_call"}, {"status", status},
                    {"call_id", item.call_id}, {"name", item.name},       {"arguments", item.done ? item.text : ""}};
}

bj::object ResponsesFraming::response_object(std::string_view status) const {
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
  return event(bj::object{{"type", "response.created"}, {"response", response_object("in_progress")}});
}

std::string ResponsesFraming::open_item(Item item) {
  std::string out;
  // A tool call follows the text, the text the reasoning; each item before
  // it is complete by then.
  for (std::size_t i = 0; i < items_.size(); ++i) out += close_item(i);
  const auto index = static_cast<std::int64_t>(items_.size());
  const char* prefix = item.kind == Kind::message     ? "msg_"
                       : item.kind == Kind::reasoning ? "rs_"
                       : item.kind == Kind::call      ? "fc_"
                                                      : "ctc_";
  item.id = output_item_id(response_id_, prefix, items_.size());
  items_.push_back(std::move(item));
  const Item& added = items_.back();
  out +=
      event(bj::object{{"type", "response.output_item.added"}, {"output_index", index}, {"item", item_object(added)}});
  if (added.kind == Kind::message || added.kind == Kind::reasoning) {
    out +=
        event(bj::object{{"type", "response.content_part.added"},
                         {"item_id", added.id},
                         {"output_index", index},
                         {"content_index", 0},
                         {"part", added.kind == Kind::message ? output_text_part("")
                                                              : bj::object{{"type", "reasoning_text"}, {"text", ""}}}});
  }
  return out;
}

std::vector<ResponsesFraming::Item>::iterator ResponsesFraming::call_of(const bj::object& call) {
  // A call's id comes with its first delta only: a delta that names
  // another id begins another call. Without an index (as some providers
  // stream calls), a delta belongs to the last call.
  const auto is_call = [](const Item& i) { return i.kind == Kind::call || i.kind == Kind::custom_call; };
  auto found = items_.rend();
  if (const bj::value* index = call.if_contains("index"); index != nullptr && index->is_number()) {
    const std::int64_t key = base::json::get_int(call, "index", 0);
    found =
        std::find_if(items_.rbegin(), items_.rend(), [&](const Item& i) { return is_call(i) && i.chat_index == key; });
  } else {
    found = std::find_if(items_.rbegin(), items_.rend(), is_call);
  }
  if (found == items_.rend()) return items_.end();
  const std::string id = get_string(call, "id");
  return id.empty() || id == found->call_id ? std::prev(found.base()) : items_.end();
}

std::string ResponsesFraming::grow(Kind kind, std::string_view text) {
  std::string out;
  auto it = std::find_if(items_.begin(), items_.end(), [kind](const Item& i) { return i.kind == kind && !i.done; });
  if (it == items_.end()) {
    Item item;
    item.kind = kind;
    out += open_item(std::move(item));
    it = std::prev(items_.end());
  }
  it->text += text;
  text_ += text;
  out +=
      event(bj::object{{"type", kind == Kind::message ? "response.output_text.delta" : "response.reasoning_text.delta"},
                       {"item_id", it->id},
                       {"output_index", static_cast<std::int64_t>(it - items_.begin())},
                       {"content_index", 0},
                       {"delta", text}});
  return out;
}

std::string ResponsesFraming::close_item(std::size_t index) {
  Item& item = items_[index];
  if (item.done) return {};
  item.done = true;
  const auto at = static_cast<std::int64_t>(index);
  std::string out;
  if (item.kind == Kind::message || item.kind == Kind::reasoning) {
    const bool message = item.kind == Kind::message;
    out += event(bj::object{{"type", message ? "response.output_text.done" : "response.reasoning_text.done"},
                            {"item_id", item.id},
                            {"output_index", at},
                            {"content_index", 0},
                            {"text", item.text}});
    out += event(bj::object{
        {"type", "response.content_part.done"},
        {"item_id", item.id},
        {"output_index", at},
        {"content_index", 0},
        {"part", message ? output_text_part(item.text) : bj::object{{"type", "reasoning_text"}, {"text", item.text}}}});
  } else if (item.kind == Kind::custom_call) {
    // The input is the call's one argument, whole once the call is.
    const std::string input = custom_tool_input(item.text);
    if (!input.empty()) {
      out += event(bj::object{{"type", "response.custom_tool_call_input.delta"},
                              {"item_id", item.id},
                              {"output_index", at},
                              {"delta", input}});
    }
    out += event(bj::object{{"type", "response.custom_tool_call_input.done"},
                            {"item_id", item.id},
                            {"output_index", at},
                            {"input", input}});
  } else {
    // A call without argument text has the empty object as arguments.
    if (item.text.empty()) item.text = "{}";
    out += event(bj::object{{"type", "response.function_call_arguments.done"},
                            {"item_id", item.id},
                            {"output_index", at},
                            {"arguments", item.text}});
  }
  out += event(bj::object{{"type", "response.output_item.done"}, {"output_index", at}, {"item", item_object(item)}});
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
  // An answer without any output still has its (empty) message.
  if (std::all_of(items_.begin(), items_.end(), [](const Item& i) { return i.kind == Kind::reasoning; }))
    out += open_item(Item{});
  out += close_items();
  // A cut or withheld answer is incomplete, and says why.
  if (!incomplete_reason_.empty())
    return out + event(bj::object{{"type", "response.incomplete"}, {"response", response_object("incomplete")}});
  out += event(bj::object{{"type", "response.completed"}, {"response", response_object("completed")}});
  return out;
}

std::string ResponsesFraming::on_chunk(const bj::object& chunk) {
  std::string out;
  const bj::object* usage = get_object(chunk, "usage");
  if (usage && !usage->empty()) last_usage_ = *usage;
  if (model_.empty()) model_ = get_string(chunk, "model");
  const bj::array* choices = get_array(chunk, "choices");
  if (!choices || choices->empty() || !choices->front().is_object()) return out;
  if (std::string reason = get_string(choices->front().get_object(), "finish_reason"); !reason.empty())
    incomplete_reason_ = incomplete_reason_for(reason);
  const bj::object* delta = get_object(choices->front().get_object(), "delta");
  if (!delta) return out;
  // The provider's reasoning comes before its text.
  if (std::string reasoning = chat_reasoning(*delta); !reasoning.empty()) out += grow(Kind::reasoning, reasoning);
  if (std::string content = get_string(*delta, "content"); !content.empty()) out += grow(Kind::message, content);
  if (const bj::array* calls = get_array(*delta, "tool_calls")) {
    for (const auto& entry : *calls) {
      const bj::object* call = entry.if_object();
      if (!call) continue;
      static const bj::object no_function;
      const bj::object* function = get_object(*call, "function");
      if (!function) function = &no_function;
      auto it = call_of(*call);
      if (it == items_.end()) {
        Item item;
        const bj::value* index = call->if_contains("index");
        item.chat_index =
            index != nullptr && index->is_number() ? base::json::get_int(*call, "index", 0) : next_unindexed_--;
        item.call_id = get_string(*call, "id");
        item.name = get_string(*function, "name");
        const bool custom = std::find(custom_tools_.begin(), custom_tools_.end(), item.name) != custom_tools_.end();
        item.kind = custom ? Kind::custom_call : Kind::call;
        out += open_item(std::move(item));
        it = std::prev(items_.end());
      }
      if (std::string args = arguments_text(*function); !args.empty() && !it->done) {
        it->text += args;
        text_ += args;
        // A custom tool's input goes out whole when the call is.
        if (it->kind == Kind::custom_call) continue;
        out += event(bj::object{{"type", "response.function_call_arguments.delta"},
                                {"item_id", it->id},
                                {"output_index", static_cast<std::int64_t>(it - items_.begin())},
                                {"delta", args}});
      }
    }
  }
  return out;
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
  if (rest == "[DONE]") return out + completion();
  auto chunk = base::json::parse_object(rest);
  if (!chunk) return out;
  if (const bj::value* error = chunk->if_contains("error"); error && !error->is_null()) {
    const StreamError said = stream_error_of(*error);
    fail(UPSTREAM_ERROR, upstream_error_text(*chunk));
    return out + provider_failure(said.code, said.status, failure_message());
  }
  return out + on_chunk(*chunk);
}

std::string ResponsesFraming::on_end() {
  if (failed() || finished_) return {};
  // The client has the upstream's error event already.
  if (!upstream_error_.empty()) {
    fail(UPSTREAM_ERROR, upstream_error_);
    return {};
  }
  fail(STREAM_INCOMPLETE, INCOMPLETE_MESSAGE);
  return failure_frame(failure_message());
}

std::string ResponsesFraming::failed_frame(std::string_view code, std::string_view message) const {
  bj::object response = response_object("failed");
  response["error"] = bj::object{{"code", code.empty() ? "server_error" : code}, {"message", message}};
  return event(bj::object{{"type", "response.failed"}, {"response", std::move(response)}});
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
  if (!said) return provider_failure("", status, "Upstream error " + std::to_string(status));
  return provider_failure(!said->code.empty() ? said->code : said->type, status, said->message);
}

std::string ResponsesFraming::error_frame(std::string_view type, std::string_view message) const {
  bj::object error{{"type", "error"}, {"message", message}};
  if (!type.empty()) error["code"] = type;
  error["error"] = responses_failure_body(message)["error"];
  return event(std::move(error));
}

std::string ResponsesFraming::failure_frame(std::string_view error) const {
  // A converted stream that has begun fails its response; any other gets
  // the error event.
  return convert_ && started_ ? failed_frame("server_error", error) : error_frame("server_error", error);
}

std::string ResponsesFraming::status_frame(int status, std::string_view message) const {
  return error_frame("", message.empty() ? "Upstream error " + std::to_string(status) : std::string(message));
}

NormalizedUsage ResponsesFraming::usage() const {
  return convert_ ? normalize_openai(&last_usage_) : normalize_responses(&last_usage_);
}

}  // namespace lumaro::protocol
