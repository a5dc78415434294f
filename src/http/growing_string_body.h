// A Beast body for requests read into a std::string.
// Beast's string_body reserves the whole declared Content-Length before a
// byte of the body arrives, so a few requests that only declare 64 MB would
// take that much memory each. This body reserves at most BODY_RESERVE_MAX and
// grows (geometrically) as the bytes come. Used inside src/http only.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace lumaro::http {

inline constexpr std::size_t BODY_RESERVE_MAX = 1024 * 1024;

struct GrowingStringBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool is_request, class Fields>
    reader(boost::beast::http::header<is_request, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, BODY_RESERVE_MAX)));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const std::size_t n = boost::asio::buffer_size(buffers);
      const std::size_t at = body_.size();
      body_.resize(at + n);
      ec = {};
      return boost::asio::buffer_copy(boost::asio::buffer(body_.data() + at, n), buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace lumaro::http
