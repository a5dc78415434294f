// The streamed answer of a proxied request: opens the upstream stream,
// retries transient failures while nothing has reached the client, switches
// once to a backup model, relays the upstream's events (its own bytes where
// the provider speaks the client's protocol, else converted by the client
// protocol's framing), and in one final step does the request's accounting.
// The relay is protocol-neutral: its ClientProtocol gives the framing, the
// headers and the rules after a failure. The relay is the body producer of
// one streamed answer: it owns the request's accounting object and the
// framing, shares the protocol and the request, borrows the services table,
// and runs on the gateway's event loop.
#pragma once

#include "base/log.h"
#include "protocol/errors.h"
#include "protocol/stream_framing.h"
#include "proxy/client_protocol.h"
#include "proxy/request_accounting.h"
#include "proxy/upstream.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumaro::http {
class StreamWriter;
}

namespace lumaro::proxy {

// The most of one unfinished event a passed-through stream holds: its lines
// are bounded one by one, and an event of endless lines must be too.
inline constexpr std::size_t MAX_STREAM_EVENT_BYTES = 4 * 1024 * 1024;

struct RelayPlan {
  ConfigPtr cfg;
  Forward first;
  // The backup's request after the first choice failed, or nothing.
  std::function<std::optional<Forward>()> backup;
  // The client's request, for the backup and the input estimate; released
  // with `backup` once the answer has begun, when neither can be used
  // again (a long stream should not hold the parsed request).
  std::shared_ptr<const CallRequest> request = std::make_shared<const CallRequest>();
  // `first` is already the backup: the first choice had nowhere to go.
  bool first_is_backup = false;
};

class StreamRelay {
 public:
  StreamRelay(const ProxyServices& services, std::unique_ptr<RequestAccounting> accounting,
              std::shared_ptr<const ClientProtocol> protocol, RelayPlan plan);
  ~StreamRelay();
  StreamRelay(const StreamRelay&) = delete;
  StreamRelay& operator=(const StreamRelay&) = delete;

  // Relays until the upstream ends, fails, or the client goes away (which
  // stops the upstream read at once), then runs the final step.
  boost::asio::awaitable<void> run(http::StreamWriter& out);

 private:
  boost::asio::awaitable<void> relay(http::StreamWriter& out);
  // One attempt's answer, relayed until it ends (std::nullopt: the relay is
  // over) or fails before its end (the failure).
  boost::asio::awaitable<std::optional<http::ClientError>> relay_raw(http::StreamWriter& out,
                                                                     http::ResponseStream& stream);
  boost::asio::awaitable<std::optional<http::ClientError>> relay_converted(http::StreamWriter& out,
                                                                           http::ResponseStream& stream);
  // What the stream holds past its bounds, as the failure that ends it: the
  // unfinished event (`unit`: "event", a converted stream's "frame") past
  // MAX_STREAM_EVENT_BYTES, or that with what the framing holds back past
  // an answer in one piece (MAX_ANSWER_BYTES).
  std::optional<http::ClientError> past_bounds(const std::string& pending, std::string_view unit) const;
  // A line of the answer arrived: no retry or backup can follow.
  void relaying();
  // The upstream's stream ended: `rest` goes out.
  boost::asio::awaitable<void> end_of_stream(http::StreamWriter& out, const std::string& rest);
  boost::asio::awaitable<bool> send(http::StreamWriter& out, const std::string& bytes);
  // `bytes` from the framing, then what it writes a piece at a time.
  boost::asio::awaitable<bool> send_framed(http::StreamWriter& out, const std::string& bytes);
  boost::asio::awaitable<void> give_up(http::StreamWriter& out, const http::ClientError& error);
  boost::asio::awaitable<void> final_step();
  // Once the client has had a byte: no retry or backup can follow.
  void release_request();
  // The client's request as the input estimate reads it: the plan's, or
  // rebuilt into `rebuilt` from what was sent once the plan's is released.
  const CallRequest& sent_request(std::optional<CallRequest>& rebuilt) const;
  // Whether the framing saw the upstream stream fail (logged once).
  bool upstream_failed();

  const ProxyServices& services_;
  std::shared_ptr<const ClientProtocol> protocol_;
  base::Logger log_;
  std::unique_ptr<RequestAccounting> acct_;
  std::unique_ptr<protocol::StreamFraming> framing_;
  RelayPlan plan_;
  Forward current_;
  bool backup_used_ = false;
  bool error_ = false;
  // Given up with an answer past its bounds: recorded as that, whatever
  // was counted.
  bool out_of_bounds_ = false;
  // Failed (given up, the upstream's stream failed, an exception): no
  // compression saving is recorded.
  bool failed_ = false;
  std::string error_type_;
  int status_code_ = 0;
  // Set when the provider itself failed the call: its error's text (empty
  // for an error status), for the provider's live verdicts.
  std::optional<std::string> upstream_message_;
  // A line of the answer arrived.
  bool relayed_ = false;
  // Some of the answer reached the client; the client has gone.
  bool delivered_ = false;
  bool client_left_ = false;
};

}  // namespace lumaro::proxy
