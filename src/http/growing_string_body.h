// A Beast body for requests read into a std::string.
// Beast's string_body reserves the whole declared Content-Length before a
// byte of the body arrives, so a few requests that only declare 64 MB would
// take that much memory each. This body reserves at most BODY_RESERVE_MAX
// until that much has arrived, then the declared length; without one it grows
// (geometrically) as the bytes come. Used inside src/http only.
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
      if (length) {
        declared_ = static_cast<std::size_t>(*length);
        body_.reserve(std::min(declared_, BODY_RESERVE_MAX));
      }
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      // A client that has sent more than the first reserve gets the rest of
      // its declared length at once: the body is then never copied to grow,
      // and its pages are taken as its bytes arrive.
      if (body_.capacity() - body_.size() < boost::asio::buffer_size(buffers) && declared_ > body_.capacity())
        body_.reserve(declared_);
      // Appended as they come: no zero-fill of bytes about to be written.
      std::size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        const boost::asio::const_buffer piece(*it);
        body_.append(static_cast<const char*>(piece.data()), piece.size());
        n += piece.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t declared_ = 0;  // the Content-Length, when there is one
  };
};

}  // namespace lumaro::http
