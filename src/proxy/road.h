// The road every proxied request takes before it reaches a provider:
// authentication, the entry's protocol, the in-flight count, routing, time
// control, the provider choice and the slot. The three client protocols
// differ only in the shape and wording of their refusals, which a Dialect
// describes. Free functions on the gateway's event loop; the dialects are
// constants.
#pragma once

#include "http/server.h"
#include "proxy/request_context.h"
#include "proxy/services.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace lumaro::proxy {

// How one client protocol words and shapes the road's refusals.
struct Dialect {
  std::string_view protocol;  // the request record's protocol
  std::string_view logger;    // the front end's logger
  // The entry protocols this front end serves, and how its refusal names them.
  bool (*accepts)(std::string_view entry_protocol);
  std::string_view accepted_name;
  // Key and queue refusals carry an OpenAI-style `code`.
  bool coded;
  // An error answer of this protocol; `code` is left out when empty.
  http::Response (*error)(int status, std::string_view type, std::string_view message, std::string_view code);
  // The one frame of a refused stream.
  std::string (*stream_refusal)(std::string_view type, std::string_view message, std::string_view code);
  // The text of the queue time-out refusal.
  std::string (*queue_message)(long long wait_ms);
  // Records keep the routing label itself as their classification.
  bool label_is_classification = false;
};

extern const Dialect ANTHROPIC_DIALECT;
extern const Dialect OPENAI_DIALECT;
extern const Dialect RESPONSES_DIALECT;

// "Invalid JSON" as the whole body, without a content type.
http::Response invalid_json();

// The refusal of a key whose entry is `known` but not active, or (null)
// of a key that names no entry.
http::Reply refuse_key(const Dialect& dialect, const EntryPtr& known, bool stream);

// The key of an "Authorization: Bearer <key>" header, the scheme word
// written exactly so; empty otherwise.
std::string bearer_key(const http::Request& request);

// The category of a "cat_<id>" or "cache_cat_<id>" label, else "".
std::string category_context(std::string_view label);

// A request that passed the road: it is counted in flight and holds its
// slot; the accounting object does the rest.
struct Admission {
  ConfigPtr cfg;
  std::unique_ptr<RequestAccounting> acct;
  std::shared_ptr<router::RoutingContext> routing;
};

// Runs the road for `key`. `messages` are what routing reads; `stream` is
// whether the client asked for a stream (a paused key's refusal is then a
// stream). Either the refusal to answer with, or the admitted request.
boost::asio::awaitable<std::variant<http::Reply, Admission>> admit(const ProxyServices& services,
                                                                    const Dialect& dialect, std::string key,
                                                                    bool stream, const boost::json::array& messages,
                                                                    std::string model_hint);

// Runs a call from its slot on; any failure other than cancellation is
// answered by `on_failure` with the error's text.
boost::asio::awaitable<http::Reply> guarded(
    const std::function<boost::asio::awaitable<http::Reply>()>& call,
    const std::function<boost::asio::awaitable<http::Reply>(std::string error)>& on_failure);

}  // namespace lumaro::proxy
