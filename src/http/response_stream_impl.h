// What a ResponseStream needs from the connection behind it. The connection
// (plain or TLS) is made by the Client; the stream turns its body pieces into
// lines, pieces or the whole rest.
#pragma once

#include "http/client.h"

#include <boost/asio/awaitable.hpp>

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
  std::string pending;  // read but not yet handed out (the unfinished line)
  bool at_end = false;  // next_piece reported the end
};

}  // namespace lumaro::http
