// The road every proxied request takes before it reaches a provider:
// authentication, the entry's protocol, the in-flight count, routing, time
// control, the provider choice and the slot. The client protocols differ
// only in the shape and wording of their refusals, which their
// ClientProtocol gives. Free functions on the gateway's event loop.
#pragma once

#include "http/server.h"
#include "proxy/client_protocol.h"
#include "proxy/request_accounting.h"
#include "proxy/services.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <cstdint>
#include <functional>
#include <map>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace lumaro::proxy {

// "Invalid JSON" as the whole body, without a content type.
http::Response invalid_json();

// The refusal of a key whose entry is `known` but not active, or (null)
// of a key that names no entry.
http::Reply refuse_key(const ClientProtocol& protocol, const EntryPtr& known, bool stream);

// A user whose agent still sends an old key finds the cause in the log: a
// refusal for a key that matches no entry (or for none) leaves one warning
// with the client's address and protocol, never the key; at most one line
// per protocol and INTERVAL_SECONDS, the next one counting the refusals left
// out. Owned by the composition root; lives on the gateway's loop.
class UnknownKeyWarnings {
 public:
  static constexpr double INTERVAL_SECONDS = 60;
  explicit UnknownKeyWarnings(const base::Clock& clock) : clock_(clock) {}
  void refused(const ClientProtocol& protocol, std::string_view peer_address, bool key_given);

 private:
  struct Last {
    double at = 0;
    std::uint64_t left_out = 0;
  };
  const base::Clock& clock_;
  std::map<std::string, Last, std::less<>> last_;  // by protocol: a few at most
};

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

// Runs the road for `key`, sent from `peer_address`. `request` is what routing reads of the
// request's messages (gathered with the parse, off the loop for a large
// body); `stream` is whether the client asked for a stream (a paused key's
// refusal is then a stream). Either the refusal to answer with, or the
// admitted request.
boost::asio::awaitable<std::variant<http::Reply, Admission>> admit(const ProxyServices& services,
                                                                   const ClientProtocol& protocol, std::string key,
                                                                   std::string_view peer_address, bool stream,
                                                                   const router::RequestView& request,
                                                                   std::string model_hint);

}  // namespace lumaro::proxy
