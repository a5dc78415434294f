// The streamed answer of a proxied request: opens the upstream stream,
// retries transient failures while nothing has reached the client, switches
// once to a backup model, relays the upstream's events through a framing of
// the client's protocol, and in one final step does the request's
// accounting. The relay is protocol-neutral; RelayFraming says how lines
// become client bytes and error events. AnthropicFraming is the Messages
// client's framing (events passed on, or converted from Chat chunks).
// The relay is the body producer of one streamed answer: it owns the
// request's accounting object and the framing, borrows the services table,
// and runs on the gateway's event loop.
#pragma once

#include "base/log.h"
#include "proxy/request_context.h"
#include "proxy/stream_converter.h"
#include "proxy/upstream.h"
#include "proxy/usage.h"

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::http {
class StreamWriter;
}

namespace lumaro::proxy {

class RelayFraming {
 public:
  virtual ~RelayFraming() = default;
  // A new upstream attempt; after a backup switch `convert` and `model` may
  // differ from the first attempt's.
  virtual void start_attempt(bool convert, const std::string& model) = 0;
  // One upstream line without its line end; the client's bytes for it
  // (possibly none).
  virtual std::string on_line(std::string_view line) = 0;
  // The upstream body ended.
  virtual std::string on_end() = 0;
  // How much of the client's pending bytes is whole frames, ready to send.
  virtual std::size_t complete_prefix(const std::string& pending) const;
  // One error event in the client's protocol.
  virtual std::string error_event(std::string_view type, std::string_view message) const = 0;
  // What the client gets for an upstream error status.
  virtual std::string status_event(int status) const;
  // What the client gets when the relay gives up after a failure.
  virtual std::string failure_event(std::string_view error) const { return error_event("api_error", error); }
  // The counts read so far (0 where nothing was reported).
  virtual NormalizedUsage usage() const = 0;
  // The text generated so far, for an output estimate when the upstream
  // reported no output count; empty when the framing keeps none.
  virtual std::string generated_text() const { return {}; }
};

// Messages client: Messages upstream lines pass unchanged; Chat upstream
// "data:" lines go through AnthropicToOpenAIStream.
class AnthropicFraming final : public RelayFraming {
 public:
  explicit AnthropicFraming(const base::Clock& clock = base::system_clock()) : clock_(clock) {}
  void start_attempt(bool convert, const std::string& model) override;
  std::string on_line(std::string_view line) override;
  std::string on_end() override;
  std::string error_event(std::string_view type, std::string_view message) const override;
  NormalizedUsage usage() const override;

 private:
  void read_usage(std::string_view payload);
  void take_converter_usage();

  const base::Clock& clock_;
  std::unique_ptr<AnthropicToOpenAIStream> converter_;
  std::int64_t input_ = 0, output_ = 0, cache_creation_ = 0, cache_read_ = 0;
  boost::json::object start_usage_, delta_usage_, stop_usage_;
};

// An error object of the Messages protocol: {"type":"error","error":{...}}.
boost::json::object anthropic_error_body(std::string_view type, std::string_view message,
                                         std::string_view code = {});
// The same as one "event: error" frame.
std::string anthropic_error_event(std::string_view type, std::string_view message);

struct RelayPlan {
  ConfigPtr cfg;
  std::shared_ptr<const router::RoutingContext> routing;
  Forward first;
  // The backup's request after the first choice failed, or nothing.
  std::function<std::optional<Forward>()> backup;
  std::string log_name = "Anthropic";  // the front end, as its log lines name it
  std::string logger = "lumaro.anthropic";
  int transient_retries = TRANSIENT_RETRIES;
  // Every upstream error status counts toward fail-over, not only 429.
  bool failover_every_status = false;
  // A failure ends the stream without another frame, fail-over or cooldown.
  bool quiet_failures = false;
  // The outcome is judged by the counts alone: a stream that reported
  // neither input nor output is the error "stream_empty_response", any
  // other a success.
  bool empty_is_error = false;
  // The text an input estimate is taken from; unset: the JSON text of the
  // current attempt's messages.
  std::optional<std::string> prompt_text;
};

class StreamRelay {
 public:
  StreamRelay(const ProxyServices& services, std::unique_ptr<RequestAccounting> accounting,
              std::unique_ptr<RelayFraming> framing, RelayPlan plan);
  StreamRelay(const StreamRelay&) = delete;
  StreamRelay& operator=(const StreamRelay&) = delete;

  // Relays until the upstream ends, fails, or the client goes away (which
  // stops the upstream read at once), then runs the final step.
  boost::asio::awaitable<void> run(http::StreamWriter& out);

  // How often a client that left is looked for while the upstream is silent.

 private:
  boost::asio::awaitable<void> relay(http::StreamWriter& out);
  boost::asio::awaitable<bool> send(http::StreamWriter& out, const std::string& bytes);
  boost::asio::awaitable<void> give_up(http::StreamWriter& out, const http::ClientError& error);
  boost::asio::awaitable<void> final_step();

  const ProxyServices& services_;
  base::Logger log_;
  std::unique_ptr<RequestAccounting> acct_;
  std::unique_ptr<RelayFraming> framing_;
  RelayPlan plan_;
  Forward current_;
  bool backup_used_ = false;
  bool error_ = false;
  std::string error_type_;
  int status_code_ = 0;
};

}  // namespace lumaro::proxy
