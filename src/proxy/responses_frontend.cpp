#include "proxy/responses_frontend.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "proxy/forwarded_call.h"
#include "proxy/request_context.h"
#include "proxy/road.h"
#include "proxy/upstream.h"
#include "proxy/usage.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace lumaro::proxy {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

base::Logger log() { return base::logger("lumaro.responses"); }

bool is_text_part(const bj::object& part) {
  std::string type = base::json::get_string(part, "type");
  return type == "output_text" || type == "input_text" || type == "text";
}

std::string line(const bj::object& payload) { return base::json::dump(payload) + "\n"; }

class ResponsesCall {
 public:
  ResponsesCall(const ProxyServices& s, Admission admission, bj::object body, bj::array messages)
      : s_(s),
        cfg_(std::move(admission.cfg)),
        acct_(std::move(admission.acct)),
        body_(std::move(body)),
        messages_(std::move(messages)) {}

  asio::awaitable<http::Reply> run() {
    co_return co_await guarded([this] { return forward(); },
                               [this](std::string error) { return fail("InternalError", std::move(error)); });
  }

 private:
  asio::awaitable<http::Reply> forward() {
    const auto& cfg = *cfg_;
    const std::string& model = acct_->target_model;
    const std::string& provider = acct_->provider;
    body_["model"] = model;
    co_await compress();

    Forward f;
    f.model = model;
    f.provider = provider;
    const config::ProviderConfig* entry = cfg.get_provider_for_model(model, provider);
    std::string responses_url = entry && !entry->responses_url.empty() ? entry->responses_url
                                                                       : cfg.get_model_url(model, "responses", provider);
    f.convert = responses_url.empty();
    f.url = f.convert ? cfg.get_model_url(model, "openai", provider) + "/chat/completions"
                      : responses_url + "/v1/responses";
    f.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + cfg.get_model_api_key(model, provider)}};
    // The compressed messages reach only a converted request, so only it
    // saved anything.
    if (f.convert) {
      f.body = responses_chat_body(body_, model, std::move(messages_));
    } else {
      f.body = body_;
      acct_->tokens_saved = 0;
    }
    acct_->compression_ratio = 0.0;

    if (base::json::get_bool(body_, "stream")) co_return start_stream(std::move(f));

    http::Client client(co_await asio::this_coro::executor);
    auto result = co_await client.request(upstream_request(f));
    if (!result) co_return co_await fail(std::string(http::to_string(result.error().kind)), result.error().message);
    http::ClientResponse response = std::move(result.value());

    Outcome o;
    o.model = model;
    o.provider = provider;
    o.latency_ms = acct_->elapsed_ms();
    if (response.status >= 400) {
      std::string word = "http_" + std::to_string(response.status);
      o.status = "error";
      o.error_type = word;
      acct_->tokens_saved = 0;
      std::string context = acct_->context;
      co_await acct_->finish(std::move(o));
      s_.handle_failover(cfg, model, context, word, 0, provider);
      co_return http::Response{response.status, {}, std::move(response.body)};
    }

    auto parsed = base::json::parse_object(response.body);
    if (f.convert) {
      if (!parsed) co_return co_await fail("ConversionError", "the chat answer is not a JSON object");
      auto usage = normalize_openai(base::json::get_object(*parsed, "usage"));
      o.take_usage(usage);
      bj::object answer = responses_answer_from_chat(*parsed, usage, *s_.clock);
      s_.handle_success(cfg, model, acct_->context);
      co_await acct_->finish(std::move(o));
      co_return http::Response::json(200, answer);
    }
    o.take_usage(parsed ? normalize_responses(base::json::get_object(*parsed, "usage")) : NormalizedUsage{});
    if (o.input_tokens == 0) estimate_input(o, input_text());
    s_.handle_success(cfg, model, acct_->context);
    co_await acct_->finish(std::move(o));
    co_return http::Response{response.status, {{"Content-Type", "application/json"}}, std::move(response.body)};
  }

  // The JSON text of the client's `input`, for an estimate of the prompt.
  std::string input_text() const {
    const bj::value* input = body_.if_contains("input");
    return input ? base::json::dump(*input) : std::string();
  }

  asio::awaitable<void> compress() {
    if (!acct_->entry()) co_return;
    try {
      auto result = co_await s_.compress(*acct_->entry(), acct_->label, messages_, acct_->target_model);
      if (result.skipped || result.tokens_saved <= 0) co_return;
      messages_ = std::move(result.messages);
      acct_->tokens_saved = result.tokens_saved;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
      // A request never fails for its compression.
    }
  }

  http::Reply start_stream(Forward first) {
    RelayPlan plan;
    plan.cfg = cfg_;
    plan.routing = std::make_shared<router::RoutingContext>();
    plan.log_name = "Responses";
    plan.logger = "lumaro.responses";
    plan.transient_retries = 0;
    plan.failover_every_status = true;
    plan.quiet_failures = true;
    plan.empty_is_error = true;
    if (!first.convert) plan.prompt_text = input_text();
    plan.first = std::move(first);
    auto relay = std::make_shared<StreamRelay>(s_, std::move(acct_), std::make_unique<ResponsesFraming>(),
                                               std::move(plan));
    http::StreamResponse response;
    response.status = 200;
    response.headers = {{"Content-Type", "text/event-stream"}};
    response.producer = [relay](http::StreamWriter& out) -> asio::awaitable<void> { co_await relay->run(out); };
    return response;
  }

  // A failure of the exchange: the error text is the record's error type.
  asio::awaitable<http::Reply> fail(std::string kind, std::string message) {
    std::string text = message.empty() ? kind : message;
    log()->error("Responses proxy error: {} {} (model={}, provider={})", kind, base::log_safe(text),
                 base::log_safe(acct_->target_model), acct_->provider);
    Outcome o = acct_->failure(text);
    std::string target = acct_->target_model, provider = acct_->provider, context = acct_->context;
    co_await acct_->finish(std::move(o));
    s_.handle_failover(*cfg_, target, context, text, 0, provider);
    co_return http::Response::json(500, bj::object{{"type", "error"}, {"error", bj::object{{"message", text}}}});
  }

  const ProxyServices& s_;
  ConfigPtr cfg_;
  std::unique_ptr<RequestAccounting> acct_;
  bj::object body_;
  bj::array messages_;
};

asio::awaitable<http::Reply> proxy_responses(const ProxyServices& s, http::Request& req) {
  auto parsed = base::json::parse_object(req.body);
  if (!parsed) co_return invalid_json();
  bj::object body = std::move(*parsed);
  bj::array messages = responses_messages(body);
  auto admitted = co_await admit(s, RESPONSES_DIALECT, bearer_key(req), base::json::get_bool(body, "stream"),
                                 messages, base::json::get_string(body, "model"));
  if (auto* refusal = std::get_if<http::Reply>(&admitted)) co_return std::move(*refusal);
  ResponsesCall call(s, std::move(std::get<Admission>(admitted)), std::move(body), std::move(messages));
  co_return co_await call.run();
}

}  // namespace

bj::array responses_messages(const bj::object& body) {
  bj::array out;
  const bj::value* input = body.if_contains("input");
  if (input && input->is_string()) {
    out.push_back(bj::object{{"role", "user"}, {"content", input->get_string()}});
    return out;
  }
  if (input && input->is_array()) {
    for (const auto& item : input->get_array()) {
      const bj::object* o = item.if_object();
      if (!o || base::json::get_string(*o, "type") != "message") continue;
      std::string role = base::json::get_string(*o, "role");
      bj::object message{{"role", role.empty() ? "user" : role}};
      const bj::value* content = o->if_contains("content");
      if (content && content->is_string()) {
        message["content"] = content->get_string();
      } else {
        std::vector<std::string> texts;
        if (content && content->is_array()) {
          for (const auto& part : content->get_array()) {
            if (const bj::object* p = part.if_object(); p && is_text_part(*p))
              texts.push_back(base::json::get_string(*p, "text"));
          }
        }
        message["content"] = base::text::join(texts, "\n");
      }
      out.push_back(std::move(message));
    }
  }
  if (out.empty()) out.push_back(bj::object{{"role", "user"}, {"content", "Hello"}});
  return out;
}

bj::object responses_chat_body(const bj::object& body, std::string_view model, bj::array messages) {
  bj::object chat{{"model", model},
                  {"messages", std::move(messages)},
                  {"stream", base::json::get_bool(body, "stream")}};
  // Without asking, a Chat upstream reports no usage and the stream would
  // count as empty.
  if (base::json::get_bool(body, "stream")) chat["stream_options"] = bj::object{{"include_usage", true}};
  const bj::value* temperature = body.if_contains("temperature");
  chat["temperature"] = temperature && temperature->is_number() ? *temperature : bj::value(1.0);
  const bj::value* max_tokens = body.if_contains("max_output_tokens");
  chat["max_tokens"] = max_tokens && max_tokens->is_number() ? *max_tokens : bj::value(4096);
  const bj::array* tools = base::json::get_array(body, "tools");
  if (tools && !tools->empty()) {
    bj::array converted;
    for (const auto& tool : *tools) {
      const bj::object* t = tool.if_object();
      if (!t || base::json::get_string(*t, "type") != "function") continue;
      const bj::value* parameters = t->if_contains("parameters");
      bj::object function{{"name", base::json::get_string(*t, "name")},
                          {"description", base::json::get_string(*t, "description")},
                          {"parameters", parameters && !parameters->is_null() ? *parameters : bj::object()}};
      converted.push_back(bj::object{{"type", "function"}, {"function", std::move(function)}});
    }
    chat["tools"] = std::move(converted);
  }
  return chat;
}

bj::object responses_answer_from_chat(const bj::object& completion, const NormalizedUsage& usage,
                                      const base::Clock& clock) {
  bj::value text = "";
  const bj::array* choices = base::json::get_array(completion, "choices");
  if (choices && !choices->empty() && choices->front().is_object()) {
    if (const bj::object* message = base::json::get_object(choices->front().get_object(), "message")) {
      if (const bj::value* content = message->if_contains("content")) text = *content;
    }
  }
  bj::object part{{"type", "output_text"}, {"text", std::move(text)}};
  bj::object item{{"type", "message"}, {"id", "msg_1"}, {"content", bj::array{std::move(part)}}};
  return bj::object{{"id", "resp_1"},
                    {"object", "response"},
                    {"created_at", static_cast<std::int64_t>(clock.now())},
                    {"status", "completed"},
                    {"output", bj::array{std::move(item)}},
                    {"usage", bj::object{{"input_tokens", usage.input_tokens},
                                         {"output_tokens", usage.output_tokens},
                                         {"total_tokens", add_counts(usage.prompt_tokens_gross(),
                                                                     usage.output_tokens)}}}};
}

void ResponsesFraming::start_attempt(bool convert, const std::string&) { convert_ = convert; }

std::string ResponsesFraming::opening() {
  if (started_) return {};
  started_ = true;
  return line(bj::object{{"type", "response.created"},
                         {"response", bj::object{{"id", "resp_1"}, {"status", "in_progress"}}}}) +
         line(bj::object{{"type", "response.output_item.added"},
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
      out += line(bj::object{{"type", "response.delta"}, {"output_index", 0}, {"content_index", 0}, {"delta", content}});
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
         line(bj::object{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", bj::object{{"type", "message"}}}}) +
         line(bj::object{{"type", "response.completed"}, {"response", bj::object{{"output_tokens", output_}}}});
}

std::size_t ResponsesFraming::complete_prefix(const std::string& pending) const {
  // Converted lines stand alone; relayed events end in a blank line.
  if (!convert_) return RelayFraming::complete_prefix(pending);
  auto at = pending.rfind('\n');
  return at == std::string::npos ? 0 : at + 1;
}

std::string ResponsesFraming::error_event(std::string_view, std::string_view message) const {
  return line(bj::object{{"type", "error"}, {"error", bj::object{{"message", message}}}});
}

std::string ResponsesFraming::status_event(int status) const {
  return error_event("", "Upstream error " + std::to_string(status));
}

NormalizedUsage ResponsesFraming::usage() const {
  if (!last_usage_.empty()) return convert_ ? normalize_openai(&last_usage_) : normalize_responses(&last_usage_);
  NormalizedUsage u;
  u.input_tokens = input_;
  u.output_tokens = output_;
  return u;
}

void add_responses_routes(http::Router& router, const ProxyServices& services) {
  router.add("POST", "/v1/responses", [&services](http::Request& req) { return proxy_responses(services, req); });
}

}  // namespace lumaro::proxy
