// For tests: one whole HTTP exchange with a local server, run to its end on
// the calling thread. Throws std::runtime_error when the exchange fails.
#pragma once

#include "fakes/run_coro.h"
#include "http/client.h"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace lumaro::fakes {

inline http::ClientResponse call_local(std::uint16_t port, std::string method, std::string target,
                                       http::Headers headers = {}, std::string body = {}) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  return run_coro([&]() -> boost::asio::awaitable<http::ClientResponse> {
    http::Client client(co_await boost::asio::this_coro::executor);
    auto r = co_await client.request(http::ClientRequest(method, url, headers, body, http::Timeouts{5, 60, 5}));
    if (!r) throw std::runtime_error(r.error().message);
    co_return std::move(r.value());
  }());
}

}  // namespace lumaro::fakes
