// One client protocol as the gateway serves it: the shape and wording of its
// refusals and failures, how its requests are forwarded and its answers read
// back, how its streams are framed, and the rules its calls follow after a
// failure. Each front end has one (MessagesProtocol, ChatProtocol,
// ResponsesProtocol); admission, the forwarded call and the stream relay ask
// it wherever the protocols differ. A protocol object is made per request
// (it may carry the client's headers), is immutable once made, and is shared
// by the call and its stream producer; any thread.
#pragma once

#include "base/clock.h"
#include "base/log.h"
#include "config/config.h"
#include "http/client.h"
#include "http/server.h"
#include "protocol/converter.h"
#include "protocol/stream_framing.h"
#include "protocol/usage.h"
#include "proxy/upstream.h"
#include "router/routing_context.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumaro::proxy {

// The memory a parsed client body lives in (see serve_call). It may be
// moved, never assigned: an assignment would free the memory a body still
// points into.
struct BodyStorage {
  BodyStorage() = default;
  BodyStorage(BodyStorage&&) noexcept = default;
  BodyStorage& operator=(BodyStorage&&) = delete;
  std::unique_ptr<boost::json::memory_resource> arena;
};

// The client's request as a call forwards it: its body, and the messages
// that routing and compression read, which are the body's own "messages"
// list or, for a body without one, a list derived from it.
// A parsed body lives in `storage`, declared first so that it goes last.
// Whatever is taken out of the body to outlive the request must be copied
// into other storage (JSON copy constructors keep the source's; assignment
// keeps the target's).
struct CallRequest {
  CallRequest() = default;
  // Takes `parsed` where it lives. Assigned to a default-built request's
  // body instead, a body parsed into an arena would be copied, node by node,
  // onto the heap.
  explicit CallRequest(boost::json::object parsed) : body(std::move(parsed)) {}

  BodyStorage storage;
  boost::json::object body;
  // Held apart, so that what borrows the messages (router::RequestView)
  // still sees them once the request has moved.
  std::unique_ptr<boost::json::array> derived_messages;
  // The length of the client's body text: what decides whether work on
  // this request runs on the loop (see body_work).
  std::size_t text_size = 0;

  // Null when the body has no message list and none was derived.
  const boost::json::array* messages() const;
  // Compression's result takes the messages' place.
  void replace_messages(boost::json::array messages);
};

// The body `forward` sent: its own, or the client's where it sent that.
const boost::json::object& sent_body(const Forward& forward, const CallRequest& request);

// The answer headers of a server-sent-event stream.
http::Headers stream_headers();

// A refusal of the HTTP layer (413, 500) on an agent route, in the error
// shape of the route's protocol; nothing for any other path.
std::optional<http::Response> agent_route_refusal(std::string_view path, int status, std::string_view message);

// How a missing address names its provider: "Provider '<name>'", or the
// default provider for a model no provider lists.
std::string provider_label(const config::AppConfig& cfg, std::string_view model, std::string_view provider);

// Thrown by ClientProtocol::forward when the provider has no address the
// request could go to; the text says which addresses are missing
// (ClientProtocol::missing_address).
struct NoProviderUrl : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The request for a provider, or why the client's request cannot go there
// in the provider's protocol (a 400 to the client).
using Forwarded = boost::system::result<Forward, protocol::RequestRefusal>;

class ClientProtocol {
 public:
  virtual ~ClientProtocol() = default;

  // --- Names
  // The request record's protocol: "anthropic", "openai" or "responses".
  virtual std::string_view record_name() const = 0;
  // The front end as its log lines name it, and its logger.
  virtual std::string_view log_name() const = 0;
  virtual std::string_view logger() const = 0;

  // --- Admission
  // The entry protocols this front end serves, and how its refusal names them.
  virtual bool accepts(std::string_view entry_protocol) const = 0;
  virtual std::string_view accepted_name() const = 0;
  // Key and queue refusals carry an OpenAI-style `code`.
  virtual bool coded() const = 0;
  // The text of the queue time-out refusal.
  virtual std::string queue_message(long long wait_ms) const = 0;
  // Records keep the routing label itself as their classification.
  virtual bool label_is_classification() const { return false; }

  // --- Error shapes
  // An error answer of this protocol; `code` is left out when empty.
  virtual http::Response error(int status, std::string_view type, std::string_view message,
                               std::string_view code = {}) const = 0;
  // The one frame of a refused stream.
  virtual std::string stream_refusal(std::string_view type, std::string_view message, std::string_view code) const = 0;
  // The answer to a failure after the slot was taken.
  virtual http::Response failure_reply(std::string_view target, std::string_view provider,
                                       std::string_view error) const = 0;

  // --- The request
  // The client's parsed body as a call request, in the storage it was
  // parsed into (by default its messages are the body's own list).
  virtual CallRequest read_request(boost::json::object body) const;
  // The request for `model` at `provider` from the client's request (model
  // replaced, compression applied); `backup` for the backup's request. A
  // URL that is only the path means the provider has no address for it,
  // unless NoProviderUrl says so. Refused when the provider's protocol has
  // no form for something the client sent.
  virtual Forwarded forward(const config::AppConfig& cfg, const CallRequest& request, std::string_view model,
                            std::string_view provider, bool backup) const = 0;
  // Whether the request for `model` at `provider` carries the call request's
  // messages (compression is asked only then: what it would save on a body
  // sent as the client wrote it never reaches the provider).
  virtual bool sends_messages(const config::AppConfig& cfg, std::string_view model, std::string_view provider) const {
    return true;
  }
  // Whether a model at a provider has an address this protocol's requests
  // can go to; routing skips candidates without one. By default: the
  // provider's Messages or Chat address, as its downstream protocol says.
  virtual router::AddressCheck address_check() const;
  // Why `model` at `provider` cannot be served to this protocol's clients:
  // the provider, and the addresses it lacks (by default a Messages and a
  // Chat Completions address).
  virtual std::string missing_address(const config::AppConfig& cfg, std::string_view model,
                                      std::string_view provider) const;
  // The level of the compression log lines (off: none).
  virtual spdlog::level::level_enum compression_log_level() const { return spdlog::level::debug; }
  // Whether the compression saving is recorded for a request sent as `sent`
  // (false where the compressed messages never reached the provider).
  virtual bool counts_compression(const Forward& sent) const { return true; }
  // Whether records carry the compression ratio, and whether the record of
  // an upstream error status carries any compression figure.
  virtual bool records_compression_ratio() const { return true; }
  virtual bool error_records_compression() const { return true; }

  // --- The answer in one piece
  struct Answer {
    http::Response response;  // what the client gets
    protocol::NormalizedUsage usage;
    // An output count of 0 is estimated from the response's body.
    bool estimate_output = true;
  };
  // A successful upstream answer to `request` as the client gets it;
  // `parsed` is its body's one parse (null when the body is no JSON object),
  // `converted` when it came in the other protocol. Fails when it cannot be
  // read.
  virtual protocol::Converted<Answer> read_answer(http::ClientResponse upstream, const boost::json::object* parsed,
                                                  bool converted, const CallRequest& request) const = 0;
  // An answer that cannot be read is a failure of the call (fail-over and
  // the failure reply), not only a bad gateway.
  virtual bool unreadable_answer_fails() const { return false; }
  // What the client gets for an upstream error status: the provider's
  // answer as it came, or where it came in the other protocol (`converted`)
  // its status, error type and message in this protocol's error shape.
  virtual http::Response error_answer(http::ClientResponse upstream, bool converted) const;
  // The text an input estimate is taken from when the upstream reported no
  // input count; nothing: no estimate.
  virtual std::optional<std::string> prompt_text(const Forward& first, const CallRequest& request) const = 0;

  // --- Failures
  // Extra attempts after a transient failure, and whether a failed first
  // choice switches once to a backup model.
  virtual int transient_retries() const { return TRANSIENT_RETRIES; }
  // How the warning of a transient retry in one piece begins.
  virtual std::string_view transient_retry_wording() const { return "Transient upstream error"; }
  virtual bool switches_to_backup() const { return true; }
  // Seconds of provider cooldown after a failure of `kind` (0: none), and
  // the fail-over cooldown (0: the role's or category's own). No kind: a
  // failure that was not the upstream exchange's.
  virtual int provider_cooldown(std::optional<http::ErrorKind> kind) const = 0;
  virtual int failover_cooldown(std::optional<http::ErrorKind> kind) const = 0;
  // The fail-over message of an upstream error status in one piece.
  virtual std::string status_failover_message(int status, std::string_view body) const;

  // --- The stream
  virtual http::Headers stream_headers() const { return proxy::stream_headers(); }
  // The framing of the streamed answer to `request`.
  virtual std::unique_ptr<protocol::StreamFraming> framing(const base::Clock& clock,
                                                           const CallRequest& request) const = 0;
  // Whether an upstream error status that opens a stream counts toward
  // fail-over (by default only 429).
  virtual bool status_fails_over(int status) const { return status == 429; }
  // Whether a stream that gives up after a failure counts toward fail-over
  // and cools its provider down.
  virtual bool stream_failure_fails_over() const { return true; }
  // A stream is judged by its counts alone: one that reported neither input
  // nor output is the error "stream_empty_response", any other a success.
  virtual bool judges_stream_by_counts() const { return false; }
  // The text a stream's input estimate is taken from; by default the JSON
  // text of the messages sent in the current attempt.
  virtual std::string stream_prompt_text(const Forward& current, const CallRequest& request) const;
};

}  // namespace lumaro::proxy
