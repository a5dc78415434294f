// What a ResponseStream needs from the connection behind it. The connection
// (plain or TLS) is made by the Client; the stream turns its body pieces into
// lines, pieces or the whole rest.
#pragma once

#include "http/client.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace lumaro::http {

struct ResponseStream::Impl {
  virtual ~Impl() = default;
  // The next body bytes as they arrive (never empty); std::nullopt at the end.
  virtual boost::asio::awaitable<ClientResult<std::optional<std::string>>> next_piece() = 0;
  virtual void close() = 0;

  int status = 0;
  Headers headers;
  // Read but not yet handed out: pending[pending_start...]. read_line moves
  // the start instead of erasing each line from the front.
  std::string pending;
  std::size_t pending_start = 0;
  bool at_end = false;  // next_piece reported the end

  // Hands out everything pending and empties it.
  std::string take_pending() {
    std::string rest = pending_start == 0 ? std::move(pending) : pending.substr(pending_start);
    pending.clear();
    pending_start = 0;
    return rest;
  }
};

}  // namespace lumaro::http
