// One admitted request from its slot onwards, for every client protocol:
// compression, the request in the provider's protocol, transient retries,
// one backup switch, the answer in one piece or the stream relay, and the
// accounting. Where the protocols differ the call asks its ClientProtocol.
// The call runs on the gateway's event loop; a streamed answer hands the
// accounting object and the protocol over to its producer.
#pragma once

#include "http/server.h"
#include "proxy/admission.h"
#include "proxy/client_protocol.h"
#include "proxy/services.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace lumaro::proxy {

// Completes once the request's client has gone (http::Request::wait_client_gone).
using ClientGone = std::function<boost::asio::awaitable<void>()>;

// Serves an admitted request whose body's model is still the client's.
boost::asio::awaitable<http::Reply> forward_call(const ProxyServices& services,
                                                 std::shared_ptr<const ClientProtocol> protocol, Admission admission,
                                                 CallRequest request);

// A request from its raw body, sent from `peer_address`: the road for the
// request's messages, then the call. The key is judged after the body, so a body that is no JSON is
// refused first. Until its answer starts, the request is given up, and the
// connection cut, once `client_gone` completes: wherever it waits (routing,
// the queue for its slot, the upstream), it is sent no further.
boost::asio::awaitable<http::Reply> serve_call(const ProxyServices& services,
                                               std::shared_ptr<const ClientProtocol> protocol, std::string key,
                                               std::string peer_address, std::string raw_body,
                                               ClientGone client_gone = {});

}  // namespace lumaro::proxy
