// The Anthropic Messages front end: POST /v1/messages (in one piece or
// streamed) and POST /v1/messages/count_tokens, and MessagesProtocol, the
// protocol's rules for the shared road, call and relay. A message request is
// authenticated, routed, scheduled, compressed, forwarded in its provider's
// protocol with retries and one backup switch, relayed and accounted for.
// The routes borrow the services table, which must outlive the router; they
// run on the gateway's event loop and keep no state between requests.
#pragma once

#include "http/server.h"
#include "proxy/client_protocol.h"
#include "proxy/services.h"

#include <string>
#include <string_view>

namespace lumaro::proxy {

// Seconds for the count_tokens call.
inline constexpr double COUNT_TIMEOUT = 30;
// The default provider of count_tokens is the one whose anthropic_url lies
// under this API domain (after the two names it is known by).
inline constexpr std::string_view DEFAULT_PROVIDER_DOMAIN = "volces.com";

// Mounts POST /v1/messages and POST /v1/messages/count_tokens.
void add_messages_routes(http::Router& router, const ProxyServices& services);

// The forwarding key: x-api-key, or when that is absent or empty the key of
// an "Authorization: Bearer" header.
std::string forwarding_key(const http::Request& request);

// count_tokens' upstream for an entry not pinned to a provider: the volcano
// section's base URL and key, replaced by those of the default provider
// where it sets them. A pinned entry's prompt is counted by its own
// provider, or by the gateway where that provider has no Messages address.
struct CountUpstream {
  std::string base_url;
  std::string api_key;
};
CountUpstream count_tokens_upstream(const config::AppConfig& cfg);

// A Messages client: Messages providers are spoken to as they are (the
// client's anthropic-version passed on), Chat-only providers through
// chat_request_from_messages. A transport failure cools the provider down.
class MessagesProtocol final : public ClientProtocol {
 public:
  explicit MessagesProtocol(std::string anthropic_version = {}) : version_(std::move(anthropic_version)) {}

  std::string_view record_name() const override { return "anthropic"; }
  std::string_view log_name() const override { return "Anthropic"; }
  std::string_view logger() const override { return "lumaro.anthropic"; }

  bool accepts(std::string_view entry_protocol) const override { return entry_protocol == "anthropic"; }
  std::string_view accepted_name() const override { return "anthropic"; }
  bool coded() const override { return false; }
  std::string queue_message(long long wait_ms) const override;

  http::Response error(int status, std::string_view type, std::string_view message,
                       std::string_view code = {}) const override;
  std::string stream_refusal(std::string_view type, std::string_view message, std::string_view code) const override;
  http::Response failure_reply(std::string_view target, std::string_view provider,
                               std::string_view error) const override;

  Forwarded forward(const config::AppConfig& cfg, const CallRequest& request, std::string_view model,
                    std::string_view provider, bool backup) const override;
  spdlog::level::level_enum compression_log_level() const override { return spdlog::level::info; }

  protocol::Converted<Answer> read_answer(http::ClientResponse upstream, const boost::json::object* parsed,
                                          bool converted, const CallRequest& request) const override;
  std::optional<std::string> prompt_text(const Forward& first, const CallRequest& request) const override;

  int provider_cooldown(std::optional<http::ErrorKind> kind) const override;
  int failover_cooldown(std::optional<http::ErrorKind> kind) const override { return provider_cooldown(kind); }

  std::unique_ptr<protocol::StreamFraming> framing(const base::Clock& clock, const CallRequest& request) const override;

 private:
  std::string version_;
};

}  // namespace lumaro::proxy
