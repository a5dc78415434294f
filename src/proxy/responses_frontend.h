// The Responses front end: POST /v1/responses, in one piece or streamed, and
// ResponsesProtocol, the protocol's rules for the shared road, call and
// relay. One upstream attempt (no transient retry, no backup switch, no
// provider cooldown), forwarded as it is to a provider with a Responses
// endpoint, else reduced to a Chat Completions request whose answer or
// stream is built back into a minimal Responses one. The route borrows the
// services table, which must outlive the router; it runs on the gateway's
// event loop and keeps no state between requests.
#pragma once

#include "http/server.h"
#include "proxy/client_protocol.h"
#include "proxy/services.h"

#include <string>
#include <string_view>

namespace lumaro::proxy {

// Mounts POST /v1/responses.
void add_responses_routes(http::Router& router, const ProxyServices& services);

// A Responses client. Its messages come from the body's `input`; records
// keep the routing label; the compression
// saving counts only where the compressed messages were sent.
class ResponsesProtocol final : public ClientProtocol {
 public:
  explicit ResponsesProtocol(const base::Clock& clock = base::system_clock()) : clock_(clock) {}

  std::string_view record_name() const override { return "responses"; }
  std::string_view log_name() const override { return "Responses"; }
  std::string_view logger() const override { return "lumaro.responses"; }

  bool accepts(std::string_view entry_protocol) const override {
    return entry_protocol == "openai" || entry_protocol == "responses";
  }
  std::string_view accepted_name() const override { return "openai/responses"; }
  bool coded() const override { return true; }
  std::string queue_message(long long) const override { return "Request queued too long"; }
  bool label_is_classification() const override { return true; }

  http::Response error(int status, std::string_view type, std::string_view message,
                       std::string_view code = {}) const override;
  std::string stream_refusal(std::string_view type, std::string_view message, std::string_view code) const override;
  // 500 with the error's text only.
  http::Response failure_reply(std::string_view target, std::string_view provider,
                               std::string_view error) const override;

  CallRequest read_request(boost::json::object body) const override;
  Forwarded forward(const config::AppConfig& cfg, const CallRequest& request, std::string_view model,
                    std::string_view provider, bool backup) const override;
  // A Responses address, else a Chat one.
  std::string missing_address(const config::AppConfig& cfg, std::string_view model,
                              std::string_view provider) const override;
  router::AddressCheck address_check() const override;
  spdlog::level::level_enum compression_log_level() const override { return spdlog::level::off; }
  bool sends_messages(const config::AppConfig& cfg, std::string_view model, std::string_view provider) const override;
  bool counts_compression(const Forward& sent) const override { return sent.convert; }
  bool records_compression_ratio() const override { return false; }
  bool error_records_compression() const override { return false; }

  protocol::Converted<Answer> read_answer(http::ClientResponse upstream, const boost::json::object* parsed,
                                          bool converted, const CallRequest& request) const override;
  bool unreadable_answer_fails() const override { return true; }
  // The upstream's body and status, without a content type.
  http::Response error_answer(http::ClientResponse upstream, bool converted) const override;
  // Direct: the client's `input`; converted: no estimate.
  std::optional<std::string> prompt_text(const Forward& first, const CallRequest& request) const override;

  int transient_retries() const override { return 0; }
  bool switches_to_backup() const override { return false; }
  int provider_cooldown(std::optional<http::ErrorKind>) const override { return 0; }
  int failover_cooldown(std::optional<http::ErrorKind>) const override { return 0; }
  std::string status_failover_message(int status, std::string_view body) const override;

  http::Headers stream_headers() const override { return {{"Content-Type", "text/event-stream"}}; }
  std::unique_ptr<protocol::StreamFraming> framing(const base::Clock& clock, const CallRequest& request) const override;
  bool status_fails_over(int) const override { return true; }
  bool stream_failure_fails_over() const override { return false; }
  bool judges_stream_by_counts() const override { return true; }
  std::string stream_prompt_text(const Forward& current, const CallRequest& request) const override;

 private:
  const base::Clock& clock_;
};

}  // namespace lumaro::proxy
