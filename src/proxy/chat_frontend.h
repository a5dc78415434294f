// The Chat Completions front end: POST /v1/chat/completions, in one piece
// or streamed, and ChatProtocol, the protocol's rules for the shared road,
// call and relay. Providers with a Messages endpoint are spoken to in that
// protocol, the request converted by messages_request_from_chat and the answer or
// stream converted back. The route borrows the services table, which must
// outlive the router; it runs on the gateway's event loop and keeps no state
// between requests.
#pragma once

#include "http/server.h"
#include "proxy/client_protocol.h"
#include "proxy/services.h"

#include <string>
#include <string_view>

namespace lumaro::proxy {

// Seconds a provider's model rests after the connection to it failed or
// timed out in an answer in one piece.
inline constexpr int CHAT_CONNECT_COOLDOWN = 300;

// Mounts POST /v1/chat/completions.
void add_chat_routes(http::Router& router, const ProxyServices& services);

// A Chat client: Chat providers are spoken to as they are (a stream asks for
// its usage), providers with a Messages endpoint through messages_request_from_chat.
class ChatProtocol final : public ClientProtocol {
 public:
  explicit ChatProtocol(std::string anthropic_version = {}, const base::Clock& clock = base::system_clock())
      : version_(std::move(anthropic_version)), clock_(clock) {}

  std::string_view record_name() const override { return "openai"; }
  std::string_view log_name() const override { return "OpenAI"; }
  std::string_view transient_retry_wording() const override { return "OpenAI transient upstream error"; }
  std::string_view logger() const override { return "lumaro.openai"; }

  bool accepts(std::string_view entry_protocol) const override { return entry_protocol == "openai"; }
  std::string_view accepted_name() const override { return "openai"; }
  bool coded() const override { return true; }
  std::string queue_message(long long wait_ms) const override;

  http::Response error(int status, std::string_view type, std::string_view message,
                       std::string_view code = {}) const override;
  std::string stream_refusal(std::string_view type, std::string_view message, std::string_view code) const override;
  http::Response failure_reply(std::string_view target, std::string_view provider,
                               std::string_view error) const override;

  Forwarded forward(const config::AppConfig& cfg, const CallRequest& request, std::string_view model,
                    std::string_view provider, bool backup) const override;

  protocol::Converted<Answer> read_answer(http::ClientResponse upstream, const boost::json::object* parsed,
                                          bool converted, const CallRequest& request) const override;
  // The client's messages after compression, whatever was sent upstream.
  std::optional<std::string> prompt_text(const Forward& first, const CallRequest& request) const override;

  int provider_cooldown(std::optional<http::ErrorKind> kind) const override;
  int failover_cooldown(std::optional<http::ErrorKind>) const override { return 0; }

  std::unique_ptr<protocol::StreamFraming> framing(const base::Clock& clock, const CallRequest& request) const override;

 private:
  std::string version_;
  const base::Clock& clock_;
};

}  // namespace lumaro::proxy
