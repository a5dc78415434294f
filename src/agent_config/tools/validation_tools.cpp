/*
 * Two network probes that refuse any URL GatewayAddress::configured() does not accept, answering
 * with a fixed-shape map before anything is sent. An accepted URL gets exactly one request through
 * an http::Client bound to the calling coroutine's executor, and the elapsed time is measured
 * around that request. Failure text that could hold a key passes through the context's mask_keys
 * before it is returned or logged. register_validation_tools places both probes in the registry;
 * their lambdas share one ValidationTools and pull their arguments from the call map.
 */
#include "agent_config/tools/validation_tools.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cmath>

#include "agent_config/tools/definitions.h"
#include "agent_config/tools/gateway_address.h"
#include "base/excerpt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "http/client.h"

namespace lumaro::agent_config::tools {

namespace {

// The logger name is what the tests capture to check that no key reaches the log.
base::Logger validation_log() { return base::logger("lumaro.agent-config.tools.validation"); }

// The refusal of `url`, which names it and the one address allowed.
std::string gateway_only(const ToolContext& ctx, std::string_view url) {
  // The URL is sanitized and masked before being cut to 200, so a key inside the URL is replaced
  // whole rather than partly shown.
  return "地址 " + std::string(base::utf8::cut(ctx.mask_keys(base::utf8::sanitize(url)), 200)) +
         " 不是网关的地址，只能访问网关地址 " + GatewayAddress::configured().origin();
}

// Rounded to one decimal: 12.34 ms becomes 123.4, rounds to 123 and returns 12.3.
double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return std::round(ms * 10) / 10;
}

// Only these three kinds get the short timeout message in test_endpoint; every other failure
// reports its own message.
bool is_timeout(http::ErrorKind kind) {
  return kind == http::ErrorKind::connect_timeout || kind == http::ErrorKind::read_timeout ||
         kind == http::ErrorKind::write_timeout;
}

}  // namespace

boost::asio::awaitable<bj::object> ValidationTools::test_api_key(std::string api_key, std::string base_url,
                                                                 std::string protocol) {
  while (base_url.ends_with('/')) base_url.pop_back();
  // The refusal comes before fill_keys, so a disallowed address never causes the key to be filled
  // in, let alone sent.
  if (!GatewayAddress::configured().is_at(base_url)) {
    co_return bj::object{{"valid", false},
                         {"status_code", 0},
                         {"error", gateway_only(*ctx_, base_url)},
                         {"latency_ms", 0.0},
                         {"protocol", protocol}};
  }
  // The key actually sent, and the value later passed to masked_excerpt, is the filled one, so
  // that spelling is what gets hidden in an echoing reply.
  const std::string key = ctx_->fill_keys(api_key);
  http::Headers headers{{"Content-Type", "application/json"}};
  std::string path;
  bj::object body;
  // "anthropic" and "responses" are matched exactly; any other protocol text, including the
  // registered default "openai", takes the chat-completions path with a Bearer header.
  if (protocol == "anthropic") {
    path = "/v1/messages";
    headers.emplace_back("x-api-key", key);
    headers.emplace_back("anthropic-version", "2023-06-01");
    // A one-token request with a model named "test" keeps the provider's reply small; only the
    // status decides validity.
    body = {
        {"model", "test"}, {"max_tokens", 1}, {"messages", bj::array{bj::object{{"role", "user"}, {"content", "hi"}}}}};
  } else if (protocol == "responses") {
    path = "/v1/responses";
    headers.emplace_back("Authorization", "Bearer " + key);
    body = {{"model", "test"}, {"input", "hi"}, {"max_output_tokens", 1}};
  } else {
    path = "/v1/chat/completions";
    headers.emplace_back("Authorization", "Bearer " + key);
    body = {
        {"model", "test"}, {"messages", bj::array{bj::object{{"role", "user"}, {"content", "hi"}}}}, {"max_tokens", 1}};
  }
  http::Timeouts timeouts;
  // All four limits are 15 seconds, unlike test_endpoint, which takes its limit from the caller
  // and leaves total unset.
  timeouts.connect = timeouts.read = timeouts.write = timeouts.total = 15;
  http::ClientRequest request("POST", base_url + path, std::move(headers), base::json::dump(body), timeouts);
  // Bodies are capped at 1 MiB for success and 64 KiB for error replies, which bounds the text the
  // excerpt is cut from.
  request.max_body = 1024 * 1024;
  request.max_error_body = 64 * 1024;
  http::Client client(co_await boost::asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  auto answer = co_await client.request(std::move(request));
  const double latency = elapsed_ms(start);
  // A transport failure reports status 0 with the masked message, and only this path writes to the
  // log.
  if (!answer) {
    const std::string error = ctx_->mask_keys(answer.error().message);
    validation_log()->warn("API key 测试失败 ({}): {}", protocol, error);
    co_return bj::object{
        {"valid", false}, {"status_code", 0}, {"error", error}, {"latency_ms", latency}, {"protocol", protocol}};
  }
  // Only exactly 200 counts as valid, with an empty error. 401 gets a fixed message, and any other
  // status, such as 201 or 403, gets "HTTP <status>: " plus a masked excerpt of the body.
  const int status = answer.value().status;
  std::string error;
  if (status == 401) {
    error = "API Key 无效（401）";
  } else if (status != 200) {
    // Masked whole, then cut: a cut never leaves a part of a key to show.
    error = "HTTP " + std::to_string(status) + ": " +
            base::text::masked_excerpt(ctx_->mask_keys(base::utf8::sanitize(answer.value().body)), {key},
                                       PROVIDER_TEXT_CHARS);
  }
  co_return bj::object{{"valid", status == 200},
                       {"status_code", status},
                       {"error", error},
                       {"latency_ms", latency},
                       {"protocol", protocol}};
}

// The method is upper-cased first, so "get" passes. It is checked before the address, so a POST is
// refused with the method message whatever the URL.
boost::asio::awaitable<bj::object> ValidationTools::test_endpoint(std::string url, std::string method,
                                                                  std::int64_t timeout) {
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (method != "GET" && method != "HEAD") {
    co_return bj::object{
        {"reachable", false}, {"status_code", 0}, {"latency_ms", 0.0}, {"error", "仅支持 GET 和 HEAD"}};
  }
  if (!GatewayAddress::configured().is_at(url)) {
    co_return bj::object{
        {"reachable", false}, {"status_code", 0}, {"latency_ms", 0.0}, {"error", gateway_only(*ctx_, url)}};
  }
  http::Timeouts timeouts;
  // A timeout below 1 is raised to 1 second for the request, but the timeout message prints the
  // value as given, so 0 yields "0s".
  const double seconds = static_cast<double>(std::max<std::int64_t>(timeout, 1));
  timeouts.connect = timeouts.read = timeouts.write = seconds;
  http::ClientRequest request(method, url, {}, {}, timeouts);
  http::Client client(co_await boost::asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  // The status is all that is wanted: the body is not read.
  auto answer = co_await client.open_stream(std::move(request));
  const double latency = elapsed_ms(start);
  if (!answer) {
    const std::string error =
        is_timeout(answer.error().kind) ? "超时（" + std::to_string(timeout) + "s）" : answer.error().message;
    co_return bj::object{{"reachable", false}, {"status_code", 0}, {"latency_ms", latency}, {"error", error}};
  }
  // The status is read before close. Any status, 404 included, counts as reachable because the
  // server answered.
  const int status = answer.value().status();
  answer.value().close();
  co_return bj::object{{"reachable", true}, {"status_code", status}, {"latency_ms", latency}, {"error", ""}};
}

// Both lambdas capture the same ValidationTools, which keeps the context alive as long as the
// registry holds them. Definitions with other names are skipped, and missing arguments default to
// protocol "openai", method "GET" and a 10-second timeout.
void register_validation_tools(ToolRegistry& registry, std::shared_ptr<ToolContext> context) {
  auto tools = std::make_shared<ValidationTools>(context);
  for (const ToolDefinition& d : tool_definitions()) {
    if (d.name == "test_api_key") {
      registry.register_tool(
          d.name,
          [tools](bj::object a) -> boost::asio::awaitable<bj::value> {
            std::string key = base::json::get_string(a, "api_key");
            std::string base_url = base::json::get_string(a, "base_url");
            std::string protocol = base::json::get_string(a, "protocol", "openai");
            co_return co_await tools->test_api_key(std::move(key), std::move(base_url), std::move(protocol));
          },
          d.description, d.parameters);
    } else if (d.name == "test_endpoint") {
      registry.register_tool(
          d.name,
          [tools](bj::object a) -> boost::asio::awaitable<bj::value> {
            std::string url = base::json::get_string(a, "url");
            std::string method = base::json::get_string(a, "method", "GET");
            const std::int64_t timeout = base::json::get_int(a, "timeout", 10);
            co_return co_await tools->test_endpoint(std::move(url), std::move(method), timeout);
          },
          d.description, d.parameters);
    }
  }
}

}  // namespace lumaro::agent_config::tools
