// The Chat Completions front end: POST /v1/chat/completions, in one piece
// or streamed. It takes the Messages front end's road and relay; providers
// with a Messages endpoint are spoken to in that protocol, the request
// converted by OpenAIToAnthropic and the answer or stream converted back.
// The route borrows the services table, which must outlive the router; it
// runs on the gateway's event loop and keeps no state between requests.
#pragma once

#include "http/server.h"
#include "proxy/services.h"
#include "proxy/stream_converter.h"
#include "proxy/stream_relay.h"

#include <memory>
#include <string>
#include <string_view>

namespace lumaro::proxy {

// Seconds a provider's model rests after the connection to it failed or
// timed out in an answer in one piece.
inline constexpr int CHAT_CONNECT_COOLDOWN = 300;

// Mounts POST /v1/chat/completions.
void add_chat_routes(http::Router& router, const ProxyServices& services);

// Chat client: Chat upstream lines pass unchanged (their usage read on the
// way); Messages upstream "data:" lines go through OpenAIToAnthropicStream,
// and every other line of theirs is dropped. A converted stream ends with
// exactly one "data: [DONE]".
class ChatFraming final : public RelayFraming {
 public:
  void start_attempt(bool convert, const std::string& model) override;
  std::string on_line(std::string_view line) override;
  std::string on_end() override;
  std::string error_event(std::string_view type, std::string_view message) const override;
  // The error frame of a stream that gave up carries the error as text.
  std::string failure_event(std::string_view error) const override;
  NormalizedUsage usage() const override;

 private:
  std::unique_ptr<OpenAIToAnthropicStream> converter_;
  boost::json::object last_usage_;
};

}  // namespace lumaro::proxy
