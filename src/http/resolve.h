// Name resolution under a deadline. Asio's resolver runs getaddrinfo on a
// thread of its own that cannot be interrupted; waiting for it would let a
// stuck DNS server hold a call past its connect deadline. Used by the client
// on its executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace lumaro::http {

struct Resolved {
  boost::system::error_code error;
  boost::asio::ip::tcp::resolver::results_type endpoints;
  bool timed_out = false;
};

using LookupDone = std::function<void(boost::system::error_code, boost::asio::ip::tcp::resolver::results_type)>;
// Starts a lookup that calls `done` once, on the awaiting executor's thread.
using StartLookup = std::function<void(LookupDone done)>;

// Waits for the lookup until `deadline` (none: no limit). A lookup still
// running then is left behind; its late answer is dropped.
boost::asio::awaitable<Resolved> await_lookup(StartLookup start,
                                              std::optional<std::chrono::steady_clock::time_point> deadline);

// The system resolver's lookup of host and port (numeric when `numeric`).
StartLookup system_lookup(boost::asio::any_io_executor executor, std::string host, std::string port, bool numeric);

}  // namespace lumaro::http
