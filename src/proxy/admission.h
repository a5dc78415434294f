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

// Runs the road for `key`. `request` is what routing reads of the
// request's messages (gathered with the parse, off the loop for a large
// body); `stream` is whether the client asked for a stream (a paused key's
// refusal is then a stream). Either the refusal to answer with, or the
// admitted request.
boost::asio::awaitable<std::variant<http::Reply, Admission>> admit(const ProxyServices& services,
                                                                   const ClientProtocol& protocol, std::string key,
                                                                   bool stream, const router::RequestView& request,
                                                                   std::string model_hint);

}  // namespace lumaro::proxy
