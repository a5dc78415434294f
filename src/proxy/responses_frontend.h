// The Responses front end: POST /v1/responses, in one piece or streamed.
// It takes the shared road to the slot; then one upstream attempt, forwarded
// as it is to a provider with a Responses endpoint, else reduced to a Chat
// Completions request whose answer or stream is built back into a minimal
// Responses one. The route borrows the services table, which must outlive
// the router; it runs on the gateway's event loop and keeps no state between
// requests.
#pragma once

#include "http/server.h"
#include "proxy/services.h"
#include "proxy/stream_relay.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace lumaro::proxy {

// Mounts POST /v1/responses.
void add_responses_routes(http::Router& router, const ProxyServices& services);

// The chat messages a Responses `input` stands for: a string is one user
// message; of a list, each "message" item gives its role (default "user")
// and its text (a string content, else the texts of its text parts joined
// by line feeds); no message at all gives the user message "Hello".
boost::json::array responses_messages(const boost::json::object& body);

// The Chat Completions request for `model` sent when the provider has no
// Responses endpoint; a stream asks for its usage.
boost::json::object responses_chat_body(const boost::json::object& body, std::string_view model,
                                        boost::json::array messages);

// The Responses answer built from a Chat Completions answer.
boost::json::object responses_answer_from_chat(const boost::json::object& completion,
                                               const NormalizedUsage& usage, const base::Clock& clock);

// Responses client. Direct: the upstream's lines pass unchanged and its
// response.completed event gives the usage. Converted: Chat chunks become
// one JSON object a line (response.created, response.output_item.added,
// response.delta per text piece, response.output_item.done,
// response.completed).
class ResponsesFraming final : public RelayFraming {
 public:
  void start_attempt(bool convert, const std::string& model) override;
  std::string on_line(std::string_view line) override;
  std::string on_end() override;
  std::size_t complete_prefix(const std::string& pending) const override;
  std::string error_event(std::string_view type, std::string_view message) const override;
  std::string status_event(int status) const override;
  // A failed stream just ends.
  std::string failure_event(std::string_view) const override { return {}; }
  NormalizedUsage usage() const override;
  std::string generated_text() const override { return text_; }

 private:
  std::string opening();
  void read_completed(std::string_view payload);

  bool convert_ = false;
  bool started_ = false;
  std::int64_t input_ = 0;
  std::int64_t output_ = 0;
  boost::json::object last_usage_;
  std::string text_;
};

}  // namespace lumaro::proxy
