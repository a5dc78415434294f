/*
 * Serves a fake LLM provider on a TestServer, answering from a queue of scripted replies or from
 * canned answers, and records the requests it gets. The constructor routes each endpoint to a
 * handler from endpoint(), which shares one State with the test-facing methods, or, in fast mode,
 * to fast_endpoint(), which never touches State. A normal handler counts itself in flight, may
 * refuse a Chat history, and takes the first queued ScriptedReply whose filters match, which also
 * records the request. It then waits out any delay or held gate, fills in the canned answer when
 * the reply carries none, and turns it into a plain or streamed reply through build_answer(). All
 * State fields are guarded by its mutex, and held gates are cancelled only on the server's loop.
 */
#include "fakes/fake_upstream.h"

#include "base/crypto.h"
#include "base/json.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

namespace lumaro::fakes {

namespace net = boost::asio;
namespace json = boost::json;

namespace {

// A fixed creation time, so the canned answers come out the same on every run.
constexpr std::int64_t CREATED = 1'700'000'000;
// The streamed deltas; joined they give CANNED_TEXT ("Hello from " + "the fake upstream."), so a
// client that assembles a stream gets the same text as a plain answer.
const char* const TEXT_PIECES[] = {"Hello from ", "the fake upstream."};

// Suspends the calling coroutine on a timer of its own executor; fractional seconds are converted
// to steady_clock ticks, so pause(0.25) waits 250 ms.
net::awaitable<void> pause(double seconds) {
  net::steady_timer timer(
      co_await net::this_coro::executor,
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(net::use_awaitable);
}

enum class Endpoint { messages, count_tokens, chat, responses, models };

// Builds the model list in the Anthropic shape (first_id and last_id, null when the list is empty)
// or in the OpenAI "object": "list" shape; the caller chooses by whether the request has an
// anthropic-version header.
json::object models_list(const std::vector<std::string>& models, bool anthropic) {
  json::array data;
  for (const auto& id : models) {
    if (anthropic) {
      data.push_back(
          json::object{{"type", "model"}, {"id", id}, {"display_name", id}, {"created_at", "2025-01-01T00:00:00Z"}});
    } else {
      data.push_back(json::object{{"id", id}, {"object", "model"}, {"created", CREATED}, {"owned_by", "fake"}});
    }
  }
  if (anthropic) {
    return json::object{{"data", data},
                        {"has_more", false},
                        {"first_id", models.empty() ? json::value() : json::value(models.front())},
                        {"last_id", models.empty() ? json::value() : json::value(models.back())}};
  }
  return json::object{{"object", "list"}, {"data", data}};
}

}  // namespace

// Dumps the JSON to text and lets http::sse_event frame it, so every streamed event of the canned
// answers uses one framing.
std::string sse(std::string_view event, const json::value& data) {
  return http::sse_event(event, base::json::dump(data));
}

// A body that does not parse as a JSON object gives an empty object instead of an error, so tests
// can index it without checks.
json::object RecordedRequest::json() const { return base::json::parse_object(body).value_or(json::object()); }

namespace {

// The first block of the last message that is not text; nullptr when none.
const json::object* first_other_block(const json::object& body) {
  const auto* messages = base::json::get_array(body, "messages");
  // Only the last message counts; an empty list or a last message that is not an object gives
  // nullptr, which content_kind() reports as "text".
  if (!messages || messages->empty() || !messages->back().is_object()) return nullptr;
  // When content is a plain string, get_array finds no array and the message counts as text.
  const auto* content = base::json::get_array(messages->back().get_object(), "content");
  if (!content) return nullptr;
  for (const auto& block : *content)
    if (block.is_object() && base::json::get_string(block.get_object(), "type") != "text") return &block.get_object();
  return nullptr;
}

}  // namespace

std::string content_kind(const json::object& body) {
  const json::object* block = first_other_block(body);
  return block ? base::json::get_string(*block, "type") : "text";
}

std::string block_media_type(const json::object& body) {
  const json::object* block = first_other_block(body);
  if (!block) return "";
  // Anthropic blocks carry their MIME type directly in source.media_type.
  if (const auto* source = base::json::get_object(*block, "source"))
    return base::json::get_string(*source, "media_type");
  const std::string type = base::json::get_string(*block, "type");
  // Other blocks keep their data under a key equal to their type, e.g.
  // {"type":"image_url","image_url":{"url":"data:image/png;base64,..."}}.
  const auto* holder = base::json::get_object(*block, type);
  std::string url = holder ? base::json::get_string(*holder, "url") : "";
  if (!url.starts_with("data:")) return "";
  // Takes the text between "data:" and the first ';' or ','; for "data:image/png;base64,AAA" that
  // is "image/png". With neither character, npos - 5 stays huge and substr keeps the rest of the
  // URL.
  return url.substr(5, url.find_first_of(";,") - 5);
}

// ---- canned answers -------------------------------------------------------

json::object FakeUpstream::messages_answer(const std::string& model) {
  return json::object{{"id", "msg_fake_0001"},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", model},
                      {"content", json::array{json::object{{"type", "text"}, {"text", CANNED_TEXT}}}},
                      {"stop_reason", "end_turn"},
                      {"stop_sequence", nullptr},
                      {"usage", json::object{{"input_tokens", CANNED_INPUT_TOKENS},
                                             {"cache_creation_input_tokens", 0},
                                             {"cache_read_input_tokens", 0},
                                             {"output_tokens", CANNED_OUTPUT_TOKENS}}}};
}

// The events follow the Anthropic stream order: message_start, content_block_start, ping, one
// delta per text piece, content_block_stop, message_delta and message_stop.
std::vector<std::string> FakeUpstream::messages_events(const std::string& model) {
  std::vector<std::string> events;
  // The opening usage reports one output token; the final count comes in message_delta.
  events.push_back(
      sse("message_start",
          json::object{{"type", "message_start"},
                       {"message", json::object{{"id", "msg_fake_0001"},
                                                {"type", "message"},
                                                {"role", "assistant"},
                                                {"model", model},
                                                {"content", json::array()},
                                                {"stop_reason", nullptr},
                                                {"stop_sequence", nullptr},
                                                {"usage", json::object{{"input_tokens", CANNED_INPUT_TOKENS},
                                                                       {"cache_creation_input_tokens", 0},
                                                                       {"cache_read_input_tokens", 0},
                                                                       {"output_tokens", 1}}}}}}));
  events.push_back(
      sse("content_block_start", json::object{{"type", "content_block_start"},
                                              {"index", 0},
                                              {"content_block", json::object{{"type", "text"}, {"text", ""}}}}));
  events.push_back(sse("ping", json::object{{"type", "ping"}}));
  for (const char* piece : TEXT_PIECES) {
    events.push_back(
        sse("content_block_delta", json::object{{"type", "content_block_delta"},
                                                {"index", 0},
                                                {"delta", json::object{{"type", "text_delta"}, {"text", piece}}}}));
  }
  events.push_back(sse("content_block_stop", json::object{{"type", "content_block_stop"}, {"index", 0}}));
  events.push_back(sse("message_delta",
                       json::object{{"type", "message_delta"},
                                    {"delta", json::object{{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                    {"usage", json::object{{"output_tokens", CANNED_OUTPUT_TOKENS}}}}));
  events.push_back(sse("message_stop", json::object{{"type", "message_stop"}}));
  return events;
}

json::object FakeUpstream::chat_answer(const std::string& model) {
  return json::object{
      {"id", "chatcmpl-fake0001"},
      {"object", "chat.completion"},
      {"created", CREATED},
      {"model", model},
      {"choices", json::array{json::object{{"index", 0},
                                           {"message", json::object{{"role", "assistant"}, {"content", CANNED_TEXT}}},
                                           {"finish_reason", "stop"}}}},
      {"usage", json::object{{"prompt_tokens", CANNED_INPUT_TOKENS},
                             {"completion_tokens", CANNED_OUTPUT_TOKENS},
                             {"total_tokens", CANNED_INPUT_TOKENS + CANNED_OUTPUT_TOKENS}}}};
}

// One chunk with the assistant role, one per text piece, a finish chunk with "stop", an optional
// usage chunk, then the [DONE] sentinel. Every event has an empty name, so each is framed as data
// only.
std::vector<std::string> FakeUpstream::chat_events(const std::string& model, bool include_usage) {
  auto chunk = [&](json::value choices) {
    return json::object{{"id", "chatcmpl-fake0001"},
                        {"object", "chat.completion.chunk"},
                        {"created", CREATED},
                        {"model", model},
                        {"choices", std::move(choices)}};
  };
  auto choice = [](json::object delta, json::value finish) {
    return json::array{json::object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}};
  };
  std::vector<std::string> events;
  events.push_back(sse("", chunk(choice(json::object{{"role", "assistant"}, {"content", ""}}, nullptr))));
  for (const char* piece : TEXT_PIECES)
    events.push_back(sse("", chunk(choice(json::object{{"content", piece}}, nullptr))));
  events.push_back(sse("", chunk(choice(json::object{}, "stop"))));
  if (include_usage) {
    // The usage chunk has an empty choices array, as streamed usage arrives after the finish
    // chunk.
    auto last = chunk(json::array());
    last["usage"] = json::object{{"prompt_tokens", CANNED_INPUT_TOKENS},
                                 {"completion_tokens", CANNED_OUTPUT_TOKENS},
                                 {"total_tokens", CANNED_INPUT_TOKENS + CANNED_OUTPUT_TOKENS}};
    events.push_back(sse("", last));
  }
  // Written raw rather than through sse(), since the sentinel is not JSON.
  events.push_back("data: [DONE]\n\n");
  return events;
}

json::object FakeUpstream::responses_answer(const std::string& model) {
  return json::object{
      {"id", "resp_fake_0001"},
      {"object", "response"},
      {"created_at", CREATED},
      {"status", "completed"},
      {"model", model},
      {"output", json::array{json::object{{"type", "message"},
                                          {"id", "msg_fake_0001"},
                                          {"status", "completed"},
                                          {"role", "assistant"},
                                          {"content", json::array{json::object{{"type", "output_text"},
                                                                               {"text", CANNED_TEXT},
                                                                               {"annotations", json::array()}}}}}}},
      {"usage", json::object{{"input_tokens", CANNED_INPUT_TOKENS},
                             {"input_tokens_details", json::object{{"cached_tokens", 0}}},
                             {"output_tokens", CANNED_OUTPUT_TOKENS},
                             {"output_tokens_details", json::object{{"reasoning_tokens", 0}}},
                             {"total_tokens", CANNED_INPUT_TOKENS + CANNED_OUTPUT_TOKENS}}}};
}

// Derives every event from the finished answer so streamed and plain results agree: the start
// snapshot is the same response with status in_progress, no output and null usage.
std::vector<std::string> FakeUpstream::responses_events(const std::string& model) {
  auto done = responses_answer(model);
  auto started = done;
  started["status"] = "in_progress";
  started["output"] = json::array();
  started["usage"] = nullptr;
  // A reference into `done`; it stays valid because `done` is not changed after this point.
  const auto& message = done["output"].as_array()[0].as_object();
  auto empty_message = message;
  empty_message["status"] = "in_progress";
  empty_message["content"] = json::array();
  json::object empty_part{{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}};

  std::vector<std::string> events;
  // Numbered from 0 in emission order; with two text pieces the ten events carry sequence numbers
  // 0 to 9.
  int sequence = 0;
  auto add = [&](std::string type, json::object fields) {
    json::object event{{"type", type}, {"sequence_number", sequence++}};
    // The event's own fields are copied in after type and sequence_number.
    for (auto& field : fields) event[field.key()] = field.value();
    events.push_back(sse(type, event));
  };
  add("response.created", {{"response", started}});
  add("response.in_progress", {{"response", started}});
  add("response.output_item.added", {{"output_index", 0}, {"item", empty_message}});
  add("response.content_part.added",
      {{"item_id", "msg_fake_0001"}, {"output_index", 0}, {"content_index", 0}, {"part", empty_part}});
  for (const char* piece : TEXT_PIECES) {
    add("response.output_text.delta",
        {{"item_id", "msg_fake_0001"}, {"output_index", 0}, {"content_index", 0}, {"delta", piece}});
  }
  add("response.output_text.done",
      {{"item_id", "msg_fake_0001"}, {"output_index", 0}, {"content_index", 0}, {"text", CANNED_TEXT}});
  // The finished part is the one in the completed message, so its text equals CANNED_TEXT.
  add("response.content_part.done", {{"item_id", "msg_fake_0001"},
                                     {"output_index", 0},
                                     {"content_index", 0},
                                     {"part", message.at("content").as_array()[0]}});
  add("response.output_item.done", {{"output_index", 0}, {"item", message}});
  add("response.completed", {{"response", done}});
  return events;
}

// ---- server ---------------------------------------------------------------

struct FakeUpstream::State {
  // Guards every other field; it is mutable so that the const query methods can lock it.
  mutable std::mutex mutex;
  // Notified each time a request is recorded; wait_for_requests() sleeps on it.
  mutable std::condition_variable arrived;
  // Scripted replies in push order; take() removes the first one that matches.
  std::deque<ScriptedReply> replies;
  std::vector<RecordedRequest> requests;
  std::vector<std::string> models{"fake-model"};
  // Requests between arrival and the start of their answer, kept by InFlight in endpoint().
  std::size_t in_flight = 0;
  std::size_t peak_in_flight = 0;
  // Turns on the Chat history checks in refusal_of_history().
  bool reasoning_required = false;
  // The gates of the held replies waiting now; used on the server's loop.
  std::vector<std::weak_ptr<net::steady_timer>> holds;
  // Takes effect only while reasoning_required is set, because refusal_of_history() returns early
  // otherwise.
  bool signature_required = false;

  // The turn's reasoning_details hold the entry that signs `reasoning`.
  static bool signs(const json::object& message, const std::string& reasoning) {
    // Matches when any entry has the same text and the signature reasoning_signature() gives for
    // that text; a missing array fails.
    const json::array* details = base::json::get_array(message, "reasoning_details");
    if (!details) return false;
    return std::any_of(details->begin(), details->end(), [&](const json::value& detail) {
      const json::object* d = detail.if_object();
      return d && base::json::get_string(*d, "text") == reasoning &&
             base::json::get_string(*d, "signature") == FakeUpstream::reasoning_signature(reasoning);
    });
  }

  // A thinking model's refusal of a Chat request whose assistant turn with
  // tool calls lacks the reasoning_content it was given, or is not followed
  // by the answers to its calls; the request is recorded as it came.
  std::optional<std::string> refusal_of_history(const http::Request& request) {
    // The flags are copied under the lock and the body is parsed without it, so the parse does not
    // block other threads.
    bool signed_only = false;
    {
      std::lock_guard lock(mutex);
      if (!reasoning_required) return std::nullopt;
      signed_only = signature_required;
    }
    const json::object body = base::json::parse_object(request.body).value_or(json::object());
    std::optional<std::string> refusal;
    if (const json::array* messages = base::json::get_array(body, "messages")) {
      // Stops at the first refusal, so a request gets the message for its earliest faulty
      // assistant turn; within a turn, missing reasoning wins over a bad signature, which wins
      // over unanswered calls.
      for (std::size_t i = 0; i < messages->size() && !refusal; ++i) {
        const json::object* message = (*messages)[i].if_object();
        if (!message || base::json::get_string(*message, "role") != "assistant") continue;
        const json::array* calls = base::json::get_array(*message, "tool_calls");
        if (!calls || calls->empty()) continue;
        const std::string reasoning = base::json::get_string(*message, "reasoning_content");
        if (reasoning.empty()) {
          refusal = FakeUpstream::REASONING_REFUSAL;
          break;
        }
        if (signed_only && !signs(*message, reasoning)) {
          refusal = FakeUpstream::SIGNATURE_REFUSAL;
          break;
        }
        // Every call id starts out unanswered; a call object without an id adds an empty string.
        std::set<std::string> unanswered;
        for (const auto& call : *calls) {
          if (const json::object* c = call.if_object()) unanswered.insert(base::json::get_string(*c, "id"));
        }
        // Only tool messages directly after the turn answer it. With calls a and b followed by
        // tool(a) and then a user message, b stays unanswered and the request is refused.
        for (std::size_t j = i + 1; j < messages->size(); ++j) {
          const json::object* next = (*messages)[j].if_object();
          if (!next || base::json::get_string(*next, "role") != "tool") break;
          unanswered.erase(base::json::get_string(*next, "tool_call_id"));
        }
        if (!unanswered.empty()) refusal = FakeUpstream::TOOL_ORDER_REFUSAL;
      }
    }
    if (!refusal) return std::nullopt;
    std::lock_guard lock(mutex);
    // A refused request is recorded here because it never reaches take(); an accepted one is
    // recorded there, so each request is recorded once.
    requests.push_back(RecordedRequest{request.method, request.path, request.query, request.headers, request.body});
    arrived.notify_all();
    return refusal;
  }

  std::optional<ScriptedReply> take(const http::Request& request) {
    // The body is parsed before locking so the critical section stays short.
    const json::object body = base::json::parse_object(request.body).value_or(json::object());
    const std::string model = base::json::get_string(body, "model");
    const std::string kind = content_kind(body);
    const std::string media = block_media_type(body);
    std::lock_guard lock(mutex);
    // Every request is recorded even when no reply matches.
    requests.push_back(RecordedRequest{request.method, request.path, request.query, request.headers, request.body});
    arrived.notify_all();
    for (auto it = replies.begin(); it != replies.end(); ++it) {
      // An empty filter matches anything, so an unfiltered reply serves the next request on any
      // path. The first match in queue order wins, which keeps FIFO order among replies with the
      // same filters.
      if ((it->path.empty() || it->path == request.path) && (it->model.empty() || it->model == model) &&
          (it->block.empty() || it->block == kind) && (it->media_type.empty() || it->media_type == media)) {
        ScriptedReply reply = std::move(*it);
        replies.erase(it);
        return reply;
      }
    }
    return std::nullopt;
  }
};

namespace {

// Declared here because the constructor below builds its handlers before these are defined.
http::Handler endpoint(std::shared_ptr<FakeUpstream::State> state, Endpoint kind);
http::Handler fast_endpoint(Endpoint kind);

}  // namespace

FakeUpstream::FakeUpstream(FakeUpstreamOptions fake_options) : state_(std::make_shared<State>()) {
  // Captures fake_options by reference; this is safe because the lambda is only called inside the
  // constructor.
  auto handler = [&](Endpoint kind) { return fake_options.fast ? fast_endpoint(kind) : endpoint(state_, kind); };
  http::Router router;
  router.add("POST", "/v1/messages", handler(Endpoint::messages));
  router.add("POST", "/v1/messages/count_tokens", handler(Endpoint::count_tokens));
  router.add("POST", "/chat/completions", handler(Endpoint::chat));
  router.add("POST", "/v1/chat/completions", handler(Endpoint::chat));
  router.add("POST", "/v1/responses", handler(Endpoint::responses));
  router.add("GET", "/v1/models", handler(Endpoint::models));
  http::ServerOptions options;
  // Gives open connections one unit of grace when the server stops.
  options.shutdown_grace = 1;
  server_ = std::make_unique<TestServer>(std::move(router), std::vector<http::Middleware>{}, options);
}

FakeUpstream::~FakeUpstream() {
  // Held handlers are woken before the server stops, so they can answer and finish instead of
  // waiting forever on their gates.
  release_held();
  server_->stop();
}

void FakeUpstream::release_held() {
  std::vector<std::weak_ptr<net::steady_timer>> holds;
  {
    std::lock_guard lock(state_->mutex);
    // Takes the whole list under the lock, so a gate added afterwards waits for the next call.
    holds.swap(state_->holds);
  }
  // Cancellation is posted to the server's io so the timers are touched only on their own loop. A
  // gate whose handler has already finished no longer locks and is skipped.
  net::post(server_->io(), [holds = std::move(holds)] {
    for (const auto& hold : holds)
      if (auto gate = hold.lock()) gate->cancel();
  });
}

void FakeUpstream::push(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->replies.push_back(std::move(reply));
}

void FakeUpstream::set_models(std::vector<std::string> models) {
  std::lock_guard lock(state_->mutex);
  state_->models = std::move(models);
}

// Returns a copy taken under the lock, so the caller can read it while new requests arrive.
std::vector<RecordedRequest> FakeUpstream::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeUpstream::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

RecordedRequest FakeUpstream::last_request() const {
  std::lock_guard lock(state_->mutex);
  if (state_->requests.empty()) throw std::logic_error("the fake upstream has received no request");
  return state_->requests.back();
}

// Returns false when the timeout passes first; the predicate re-checks the count after every
// wake-up.
bool FakeUpstream::wait_for_requests(std::size_t count, double timeout_seconds) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                                  [&] { return state_->requests.size() >= count; });
}

std::size_t FakeUpstream::max_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak_in_flight;
}

void FakeUpstream::require_reasoning(bool required) {
  std::lock_guard lock(state_->mutex);
  state_->reasoning_required = required;
}

// Sets both flags together, so passing false also turns off the unsigned reasoning check.
void FakeUpstream::require_signed_reasoning(bool required) {
  std::lock_guard lock(state_->mutex);
  state_->reasoning_required = required;
  state_->signature_required = required;
}

std::string FakeUpstream::reasoning_signature(std::string_view text) {
  // Deterministic, so tests can build the same signature the checks expect.
  return "fakesig." + base::crypto::base64_encode(text);
}

// Leaves the model list and any held gates as they are.
void FakeUpstream::reset() {
  std::lock_guard lock(state_->mutex);
  state_->reasoning_required = false;
  state_->signature_required = false;
  state_->requests.clear();
  state_->replies.clear();
  // Set to the requests still in flight rather than to zero, so the new peak includes them.
  state_->peak_in_flight = state_->in_flight;
}

namespace {

http::Reply build_answer(ScriptedReply reply) {
  // Only a flood with a non-empty piece streams; the flood sends content-type alone and ignores
  // reply.headers.
  if (reply.flood_bytes > 0 && !reply.flood_piece.empty()) {
    http::StreamResponse stream;
    stream.status = reply.status;
    stream.headers = {{"content-type", reply.content_type}};
    stream.producer = [piece = std::move(reply.flood_piece), total = reply.flood_bytes,
                       head = std::move(reply.flood_head),
                       tail = std::move(reply.flood_tail)](http::StreamWriter& writer) -> net::awaitable<void> {
      if (!head.empty()) {
        const bool written = co_await writer.write(head);
        if (!written) co_return;
      }
      // Some 64 KiB of whole pieces a write.
      std::string block;
      while (block.size() < 64 * 1024) block += piece;
      for (std::size_t sent = 0; sent < total;) {
        // The last write may be shorter and cut a piece midway; with that block and 100000 bytes
        // the writes are 66000 and 34000.
        const std::size_t n = std::min(block.size(), total - sent);
        const bool written = co_await writer.write(std::string_view(block).substr(0, n));
        // A failed write means the client went away, so the producer stops quietly.
        if (!written) co_return;
        sent += n;
      }
      if (!tail.empty()) co_await writer.write(tail);
    };
    return stream;
  }
  if (!reply.events.empty()) {
    http::StreamResponse stream;
    stream.status = reply.status;
    stream.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
    // Scripted headers override the event-stream defaults by name.
    for (auto& header : reply.headers) http::set_header(stream.headers, header.first, header.second);
    stream.producer = [events = std::move(reply.events), gap = reply.event_delay,
                       drop_after = reply.drop_after_events](http::StreamWriter& writer) -> net::awaitable<void> {
      for (std::size_t i = 0; i < events.size(); ++i) {
        // drop_after_events = 0 aborts before any event; 2 writes events 0 and 1 and then aborts.
        if (drop_after && i == *drop_after) throw http::AbortConnection();
        // The gap comes only between events, not before the first.
        if (i > 0 && gap > 0) co_await pause(gap);
        const bool written = co_await writer.write(events[i]);
        if (!written) co_return;
      }
      // A drop count at or past the event count cuts the connection after everything was written,
      // instead of ending the stream cleanly.
      if (drop_after && *drop_after >= events.size()) throw http::AbortConnection();
    };
    return stream;
  }
  http::Response response;
  if (reply.json) {
    response = http::Response::json(reply.status, *reply.json);
  } else {
    response.status = reply.status;
    response.headers = {{"content-type", reply.content_type}};
    response.body = reply.body.value_or("");
  }
  for (auto& header : reply.headers) http::set_header(response.headers, header.first, header.second);
  return response;
}

// Each handler keeps a shared_ptr to State, so State lives on while a handler is still running.
http::Handler endpoint(std::shared_ptr<FakeUpstream::State> state, Endpoint kind) {
  return [state, kind](http::Request& request) -> net::awaitable<http::Reply> {
    // Counted from arrival until the answer starts, whatever way it leaves.
    struct InFlight {
      FakeUpstream::State& s;
      explicit InFlight(FakeUpstream::State& state) : s(state) {
        std::lock_guard lock(s.mutex);
        s.peak_in_flight = std::max(s.peak_in_flight, ++s.in_flight);
      }
      ~InFlight() {
        std::lock_guard lock(s.mutex);
        --s.in_flight;
      }
    } in_flight(*state);
    // Only Chat requests are checked; a refusal replaces any scripted reply, and that reply stays
    // queued.
    if (auto refusal = kind == Endpoint::chat ? state->refusal_of_history(request) : std::nullopt) {
      co_return http::Response::json(400, json::object{{"error", json::object{{"message", std::move(*refusal)},
                                                                              {"type", "invalid_request_error"},
                                                                              {"param", nullptr},
                                                                              {"code", "invalid_request_error"}}}});
    }
    // With no matching reply, a default ScriptedReply (status 200, no content) leads to the canned
    // answer below.
    ScriptedReply reply = state->take(request).value_or(ScriptedReply{});
    if (reply.delay > 0) co_await pause(reply.delay);
    if (reply.held) {
      // A timer set to the farthest time point never fires by itself; only release_held() or the
      // destructor cancelling it wakes the handler.
      auto gate =
          std::make_shared<net::steady_timer>(co_await net::this_coro::executor, net::steady_timer::time_point::max());
      {
        std::lock_guard lock(state->mutex);
        state->holds.push_back(gate);
      }
      // as_tuple turns the cancellation error into a value, so the wake-up does not throw out of
      // the handler.
      co_await gate->async_wait(net::as_tuple(net::use_awaitable));
    }
    if (reply.drop_before_answer) throw http::AbortConnection();

    // The canned content fills in only what the reply lacks; the reply's status, headers, delay
    // and drops still apply.
    if (!reply.json && !reply.body && reply.events.empty() && reply.flood_bytes == 0) {
      auto body = base::json::parse_object(request.body).value_or(json::object());
      // A body without a model is answered as "fake-model".
      const std::string model = base::json::get_string(body, "model", "fake-model");
      const bool stream = base::json::get_bool(body, "stream");
      switch (kind) {
        case Endpoint::messages:
          if (stream) reply.events = FakeUpstream::messages_events(model);
          else reply.json = FakeUpstream::messages_answer(model);
          break;
        case Endpoint::count_tokens:
          reply.json = json::object{{"input_tokens", FakeUpstream::CANNED_INPUT_TOKENS}};
          break;
        case Endpoint::chat: {
          const auto* options = base::json::get_object(body, "stream_options");
          // Usage is streamed only when stream_options.include_usage is true.
          const bool include_usage = options && base::json::get_bool(*options, "include_usage");
          if (stream) reply.events = FakeUpstream::chat_events(model, include_usage);
          else reply.json = FakeUpstream::chat_answer(model);
          break;
        }
        case Endpoint::responses:
          if (stream) reply.events = FakeUpstream::responses_events(model);
          else reply.json = FakeUpstream::responses_answer(model);
          break;
        case Endpoint::models: {
          std::vector<std::string> models;
          {
            std::lock_guard lock(state->mutex);
            models = state->models;
          }
          // The shape follows the client: an anthropic-version header selects the Anthropic list.
          reply.json = models_list(models, request.header("anthropic-version").has_value());
          break;
        }
      }
    }
    co_return build_answer(std::move(reply));
  };
}

// The canned answers serialised once; each request only copies them out.
http::Handler fast_endpoint(Endpoint kind) {
  const std::string model = "fake-model";
  json::value whole;
  std::vector<std::string> events;
  switch (kind) {
    case Endpoint::messages:
      whole = FakeUpstream::messages_answer(model);
      events = FakeUpstream::messages_events(model);
      break;
    case Endpoint::count_tokens: whole = json::object{{"input_tokens", FakeUpstream::CANNED_INPUT_TOKENS}}; break;
    case Endpoint::chat:
      whole = FakeUpstream::chat_answer(model);
      // The fast Chat stream always carries the usage chunk.
      events = FakeUpstream::chat_events(model, true);
      break;
    case Endpoint::responses:
      whole = FakeUpstream::responses_answer(model);
      events = FakeUpstream::responses_events(model);
      break;
    // Fast mode always lists only "fake-model", in the OpenAI shape, whatever set_models() was
    // given.
    case Endpoint::models: whole = models_list({model}, false); break;
  }
  std::string streamed;
  for (const auto& event : events) streamed += event;
  // Shared by every request and every producer, so the strings outlive any stream still being
  // written.
  auto answer = std::make_shared<const std::pair<std::string, std::string>>(base::json::dump(whole), streamed);
  return [answer](http::Request& request) -> net::awaitable<http::Reply> {
    // Streams only for endpoints that have events and only when the body contains "stream":true
    // written exactly so, without spaces; count_tokens and models always answer JSON.
    if (!answer->second.empty() && request.body.find("\"stream\":true") != std::string::npos) {
      http::StreamResponse stream;
      stream.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
      stream.producer = [answer](http::StreamWriter& writer) -> net::awaitable<void> {
        co_await writer.write(answer->second);
      };
      co_return stream;
    }
    http::Response response;
    response.status = 200;
    response.headers = {{"content-type", "application/json"}};
    response.body = answer->first;
    co_return response;
  };
}

}  // namespace

}  // namespace lumaro::fakes
