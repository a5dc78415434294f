#include "protocol/stream_converter.h"

#include "base/json.h"
#include "protocol/converter.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <atomic>

namespace lumaro::protocol {
namespace bj = boost::json;
using base::json::get_array;
using base::json::get_object;
using base::json::get_string;

namespace {

// Shared by every converter of the process so that two streams opened in the
// same second still get different message ids.
std::atomic<std::uint64_t> stream_counter{0};

bj::object usage_counts(std::int64_t input, std::int64_t output) {
  return bj::object{{"input_tokens", input}, {"output_tokens", output}};
}

void block_stop(std::int64_t index, Frames& out) {
  out.push_back(event_frame("content_block_stop", bj::object{{"type", "content_block_stop"}, {"index", index}}));
}

// A chat member that must be an object to be used; null and other shapes count as empty.
const bj::object& object_or_empty(const bj::object& o, std::string_view key) {
  static const bj::object empty;
  const bj::object* found = get_object(o, key);
  return found != nullptr ? *found : empty;
}

}  // namespace

// --- Chat chunks → Anthropic events -----------------------------------------

using Kind = ChatStreamBlocks::Kind;

MessagesStreamFromChat::MessagesStreamFromChat(std::string model, const base::Clock& clock, bool with_thinking)
    : model_(std::move(model)),
      message_id_("msg_stream_" + std::to_string(static_cast<std::int64_t>(clock.now())) + "_" +
                  std::to_string(stream_counter.fetch_add(1) + 1)),
      blocks_(true, with_thinking) {}

void MessagesStreamFromChat::start(std::string_view model, Frames& out) {
  started_ = true;
  bj::object message;
  message["id"] = message_id_;
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = model;
  message["content"] = bj::array{};
  message["stop_reason"] = nullptr;
  message["stop_sequence"] = nullptr;
  message["usage"] = usage_counts(0, 0);
  // The second usage beside `message` is part of the format clients expect.
  out.push_back(event_frame(
      "message_start",
      bj::object{{"type", "message_start"}, {"message", std::move(message)}, {"usage", usage_counts(0, 0)}}));
}

void MessagesStreamFromChat::open_block(const ChatStreamBlocks::Step& step, Frames& out) {
  block_ = next_block_++;
  kind_ = step.kind;
  bj::object block;
  switch (step.kind) {
    case Kind::reasoning: block = bj::object{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}; break;
    case Kind::text: block = bj::object{{"type", "text"}, {"text", ""}}; break;
    case Kind::call: {
      const ChatStreamBlocks::Call& call = blocks_.calls()[step.call];
      block = bj::object{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", bj::object{}}};
      break;
    }
  }
  out.push_back(
      event_frame("content_block_start",
                  bj::object{{"type", "content_block_start"}, {"index", block_}, {"content_block", std::move(block)}}));
}

void MessagesStreamFromChat::close_thinking(std::string_view own, Frames& out) {
  // Signed before it closes, as Messages providers stream it: always under
  // the gateway's mark (a Messages provider never signed it), carrying the
  // provider's own signature of this block back to it.
  const std::string signature = gateway_thinking_signature(own);
  out.push_back(event_frame("content_block_delta",
                            bj::object{{"type", "content_block_delta"},
                                       {"index", block_},
                                       {"delta", bj::object{{"type", "signature_delta"}, {"signature", signature}}}}));
  block_stop(block_, out);
}

void MessagesStreamFromChat::write(const ChatStreamBlocks::Steps& steps, Frames& out) {
  for (const auto& step : steps) {
    switch (step.op) {
      case ChatStreamBlocks::Step::Op::open: open_block(step, out); break;
      case ChatStreamBlocks::Step::Op::piece: {
        // A tool call's input as its argument text comes: always the start
        // of an object (see ChatStreamBlocks).
        bj::object delta = step.kind == Kind::text ? bj::object{{"type", "text_delta"}, {"text", step.text}}
                           : step.kind == Kind::reasoning
                               ? bj::object{{"type", "thinking_delta"}, {"thinking", step.text}}
                               : bj::object{{"type", "input_json_delta"}, {"partial_json", step.text}};
        out.push_back(
            event_frame("content_block_delta",
                        bj::object{{"type", "content_block_delta"}, {"index", block_}, {"delta", std::move(delta)}}));
        break;
      }
      case ChatStreamBlocks::Step::Op::close:
        if (kind_ == Kind::reasoning) close_thinking(step.signature, out);
        else block_stop(block_, out);
        break;
    }
  }
}

void MessagesStreamFromChat::finish(bj::value stop_reason, Frames& out) {
  ChatStreamBlocks::Steps steps;
  blocks_.finish(steps);
  write(steps, out);
  // A tool call whose object never closed was cut short, whatever the
  // provider said: the client must not run it as a whole one.
  if (blocks_.cut()) stop_reason = bj::value(stop_reason_for("length"));
  stop_reason_ = std::move(stop_reason);
  finished_ = true;
}

void MessagesStreamFromChat::send_delta(Frames& out) {
  if (delta_sent_) return;
  delta_sent_ = true;
  // The counts as they are recorded: the provider's usage, all buckets.
  out.push_back(event_frame("message_delta",
                            bj::object{{"type", "message_delta"},
                                       {"delta", bj::object{{"stop_reason", stop_reason_}, {"stop_sequence", nullptr}}},
                                       {"usage", messages_usage(usage())}}));
}

Frames MessagesStreamFromChat::handle_chunk(const bj::object& chunk) {
  Frames out;
  const bj::object* usage = get_object(chunk, "usage");
  const bool has_counts = usage != nullptr && !usage->empty();
  if (has_counts) last_usage_ = *usage;
  // The finish waits for the provider's usage, which follows it.
  if (finished_) {
    if (has_counts) send_delta(out);
    return out;
  }

  const bj::array* choices = get_array(chunk, "choices");
  if (choices == nullptr || choices->empty()) return out;
  static const bj::object no_choice;
  const bj::object& choice = choices->front().is_object() ? choices->front().get_object() : no_choice;

  if (!started_) start(model_.empty() ? get_string(chunk, "model") : model_, out);

  const bj::object& delta = object_or_empty(choice, "delta");
  ChatStreamBlocks::Steps steps;
  blocks_.add_delta(delta, steps);
  write(steps, out);

  if (std::string reason = get_string(choice, "finish_reason"); !reason.empty()) {
    finish(bj::value(stop_reason_for(reason, !blocks_.calls().empty())), out);
    if (has_counts) send_delta(out);
  }
  return out;
}

Frames MessagesStreamFromChat::handle_done() {
  Frames out;
  if (stopped_) return out;
  if (!finished_) {
    if (!started_) start(model_, out);
    // No finish reason: the answer ended, in the calls it made if any.
    finish(bj::value(stop_reason_for("", !blocks_.calls().empty())), out);
  }
  send_delta(out);
  out.push_back(event_frame("message_stop", bj::object{{"type", "message_stop"}}));
  stopped_ = true;
  return out;
}

// --- Anthropic events → Chat chunks -----------------------------------------

ChatStreamFromMessages::ChatStreamFromMessages(std::string model, const base::Clock& clock)
    : id_("chatcmpl-stream-" + std::to_string(stream_counter.fetch_add(1) + 1)),
      model_(std::move(model)),
      created_(static_cast<std::int64_t>(clock.now())) {}

bj::object ChatStreamFromMessages::chunk(bj::object delta, bj::value finish_reason) const {
  // One id for the whole stream: the OpenAI SDK's stream helper builds its
  // answer (usage included) only from chunks that carry it.
  return bj::object{
      {"id", id_},
      {"object", "chat.completion.chunk"},
      {"created", created_},
      {"model", model_},
      {"choices",
       bj::array{bj::object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}}}};
}

void ChatStreamFromMessages::role_chunk(Frames& out) {
  if (role_sent_) return;
  role_sent_ = true;
  out.push_back(data_frame(chunk(bj::object{{"role", "assistant"}, {"content", ""}})));
}

void ChatStreamFromMessages::close_tool(ToolCall& call, Frames& out) {
  if (call.closed) return;
  call.closed = true;
  // A call without arguments has the empty object as its arguments: ""
  // is no JSON text a client could parse.
  if (call.has_arguments) return;
  bj::object args{{"index", call.chat_index}, {"function", bj::object{{"arguments", "{}"}}}};
  out.push_back(data_frame(chunk(bj::object{{"tool_calls", bj::array{std::move(args)}}})));
}

void ChatStreamFromMessages::finishing_chunk(std::string_view stop_reason, Frames& out) {
  role_chunk(out);
  for (auto& call : tools_) close_tool(call, out);
  bj::object c = chunk(bj::object{}, bj::value(finish_reason_for(stop_reason)));
  // The counts as they are recorded; the prompt is the whole prompt.
  if (has_usage()) c["usage"] = chat_usage(usage());
  out.push_back(data_frame(c));
}

ChatStreamFromMessages::ToolCall* ChatStreamFromMessages::tool_at(std::int64_t anthropic_index) {
  auto it = std::find_if(tools_.begin(), tools_.end(),
                         [&](const ToolCall& t) { return t.anthropic_index == anthropic_index && !t.closed; });
  return it != tools_.end() ? &*it : nullptr;
}

void ChatStreamFromMessages::remember_usage(std::string_view type, const bj::object& event) {
  const bj::object* usage = nullptr;
  bj::object* slot = nullptr;
  if (type == "message_start") {
    const bj::object* message = get_object(event, "message");
    usage = message != nullptr ? get_object(*message, "usage") : nullptr;
    // The answer's names, as the answer in one piece has them.
    if (message != nullptr && !role_sent_) {
      if (std::string id = get_string(*message, "id"); !id.empty()) id_ = std::move(id);
      if (std::string model = get_string(*message, "model"); !model.empty()) model_ = std::move(model);
    }
    if (usage == nullptr) usage = get_object(event, "usage");
    slot = &start_usage_;
  } else if (type == "message_delta") {
    usage = get_object(event, "usage");
    slot = &delta_usage_;
  } else if (type == "message_stop") {
    usage = get_object(event, "usage");
    slot = &stop_usage_;
  }
  if (slot != nullptr && usage != nullptr && !usage->empty()) *slot = *usage;
}

Frames ChatStreamFromMessages::handle_event(const bj::object& event) {
  Frames out;
  if (!broken_.empty()) return out;
  const std::string type = get_string(event, "type");
  if (type == "message_start") {
    const bj::object* message = get_object(event, "message");
    std::string id = message != nullptr ? get_string(*message, "id") : std::string();
    if (std::exchange(started_, true) && !stopped_) {
      // Some providers' streams repeat the open message's start: nothing
      // new. Another message after content began would splice two answers.
      if (!content_began_ || (!id.empty() && id == message_id_)) return out;
      broken_ = "The upstream stream began a second message before the first one ended";
      return out;
    }
    message_id_ = std::move(id);
  } else if (type.starts_with("content_block_") || type == "message_delta") {
    content_began_ = true;
  }
  // Usage is kept even after the answer is complete: message_stop may carry
  // some, and the client never sees it.
  remember_usage(type, event);
  // [DONE] marks message_stop, the upstream's own finish.
  if (type == "message_stop" && !stopped_) {
    done_ = stopped_ = true;
    out.emplace_back(DONE_FRAME);
    return out;
  }
  if (done_) return out;

  if (type == "content_block_start") {
    const bj::object& block = object_or_empty(event, "content_block");
    if (get_string(block, "type") == "tool_use") {
      const std::int64_t anthropic_index = base::json::get_int(event, "index", 0);
      const std::int64_t chat_index = next_tool_++;
      // A block index used again starts a new call.
      if (ToolCall* earlier = tool_at(anthropic_index)) close_tool(*earlier, out);
      tools_.push_back(ToolCall{anthropic_index, chat_index});
      bj::object call{{"index", chat_index},
                      {"id", get_string(block, "id")},
                      {"type", "function"},
                      {"function", bj::object{{"name", get_string(block, "name")}, {"arguments", ""}}}};
      // An answer that opens with a call names its role in the call's
      // chunk, as Chat providers send it.
      bj::object delta;
      if (!role_sent_) {
        role_sent_ = true;
        delta = bj::object{{"role", "assistant"}, {"content", nullptr}};
      }
      delta["tool_calls"] = bj::array{std::move(call)};
      out.push_back(data_frame(chunk(std::move(delta))));
    } else {
      role_chunk(out);
    }
  } else if (type == "content_block_delta") {
    const bj::object& delta = object_or_empty(event, "delta");
    const std::string delta_type = get_string(delta, "type");
    if (delta_type == "text_delta") {
      role_chunk(out);
      out.push_back(data_frame(chunk(bj::object{{"content", get_string(delta, "text")}})));
    } else if (delta_type == "input_json_delta") {
      if (ToolCall* call = tool_at(base::json::get_int(event, "index", 0))) {
        std::string partial = get_string(delta, "partial_json");
        call->has_arguments = call->has_arguments || !partial.empty();
        bj::object args{{"index", call->chat_index}, {"function", bj::object{{"arguments", std::move(partial)}}}};
        out.push_back(data_frame(chunk(bj::object{{"tool_calls", bj::array{std::move(args)}}})));
      }
    }
  } else if (type == "content_block_stop") {
    if (ToolCall* call = tool_at(base::json::get_int(event, "index", 0))) close_tool(*call, out);
  } else if (type == "message_delta") {
    finishing_chunk(get_string(object_or_empty(event, "delta"), "stop_reason"), out);
    done_ = true;
  }
  return out;
}

}  // namespace lumaro::protocol
