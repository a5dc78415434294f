// One admitted Messages or Chat Completions request from its slot onwards:
// compression, the request in the provider's protocol, transient retries,
// one backup switch, the answer in one piece or the stream relay, and the
// accounting. What differs between the two client protocols is a
// CallDialect. The call runs on the gateway's event loop; a streamed answer
// hands the accounting object and the dialect over to its producer.
#pragma once

#include "http/server.h"
#include "proxy/converter.h"
#include "proxy/road.h"
#include "proxy/stream_relay.h"
#include "proxy/upstream.h"
#include "proxy/usage.h"

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::proxy {

// How one client protocol talks to providers. Immutable once made; shared
// by a call and its stream producer.
class CallDialect {
 public:
  virtual ~CallDialect() = default;

  // "Anthropic" / "OpenAI", as the log lines name the front end.
  virtual std::string_view log_name() const = 0;
  virtual std::string_view logger() const = 0;
  virtual bool compression_log_info() const = 0;

  // The request for `model` at `provider` from the client's body (model
  // replaced, compression applied); `backup` for the backup's request.
  virtual Forward forward(const config::AppConfig& cfg, const boost::json::object& body, std::string_view model,
                          std::string_view provider, bool backup) const = 0;

  // A successful answer as the client gets it, with its usage.
  struct Answer {
    std::string content;
    NormalizedUsage usage;
  };
  virtual Converted<Answer> read_answer(std::string body, bool converted) const = 0;

  // The messages an input estimate is taken from.
  virtual const boost::json::array* estimate_messages(const Forward& first, const boost::json::object& body) const = 0;

  // Seconds of provider cooldown after a failure of `kind` (0: none), and
  // the fail-over cooldown (0: the role's or category's own). No kind: a
  // failure that was not the upstream exchange's.
  virtual int provider_cooldown(std::optional<http::ErrorKind> kind) const = 0;
  virtual int failover_cooldown(std::optional<http::ErrorKind> kind) const = 0;
  // The answer to a failure after the slot was taken.
  virtual http::Response failure_reply(std::string_view target, std::string_view provider,
                                       std::string_view error) const = 0;

  virtual std::unique_ptr<RelayFraming> framing(const base::Clock& clock) const = 0;
};

// Serves an admitted request whose body's model is still the client's.
boost::asio::awaitable<http::Reply> forward_call(const ProxyServices& services,
                                                 std::shared_ptr<const CallDialect> dialect, Admission admission,
                                                 boost::json::object body);

// A Messages or Chat request from its raw body: the road for the body's
// `messages`, then the call with the dialect `make_dialect` gives.
boost::asio::awaitable<http::Reply> serve_message_list(
    const ProxyServices& services, const Dialect& road, std::string key, const std::string& raw_body,
    const std::function<std::shared_ptr<const CallDialect>()>& make_dialect);

// The answer headers of a server-sent-event stream.
http::Headers stream_headers();

}  // namespace lumaro::proxy
