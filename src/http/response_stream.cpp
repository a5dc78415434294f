// Reading an answer's body as lines, pieces or a whole.
#include "http/response_stream_impl.h"

#include <vector>

namespace lumaro::http {

namespace net = boost::asio;
using Piece = ClientResult<std::optional<std::string>>;

ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

int ResponseStream::status() const { return impl_->status; }
const Headers& ResponseStream::headers() const { return impl_->headers; }

net::awaitable<Piece> ResponseStream::read_some() {
  if (impl_->pending_start < impl_->pending.size()) co_return Piece(impl_->take_pending());
  if (impl_->at_end) co_return Piece(std::nullopt);
  auto piece = co_await impl_->next_piece();
  if (piece.ok() && !piece.value()) impl_->at_end = true;
  co_return piece;
}

net::awaitable<Piece> ResponseStream::read_line(std::size_t max_length) {
  co_return co_await next_line(max_length, false);
}

net::awaitable<Piece> ResponseStream::read_raw_line(std::size_t max_length) {
  co_return co_await next_line(max_length, true);
}

net::awaitable<Piece> ResponseStream::next_line(std::size_t max_length, bool keep_end) {
  auto& pending = impl_->pending;
  auto& start = impl_->pending_start;
  std::size_t scanned = start;
  for (;;) {
    auto end = pending.find_first_of("\r\n", scanned);
    // A '\r' as the last byte may be the first half of "\r\n": wait for more.
    if (end != std::string::npos && !(pending[end] == '\r' && end + 1 == pending.size() && !impl_->at_end)) {
      std::size_t skip = (pending[end] == '\r' && end + 1 < pending.size() && pending[end + 1] == '\n') ? 2 : 1;
      std::string line = pending.substr(start, end - start + (keep_end ? skip : 0));
      start = end + skip;
      if (start == pending.size()) impl_->take_pending();
      co_return Piece(std::move(line));
    }
    if (impl_->at_end) {
      if (start == pending.size()) {
        impl_->take_pending();
        co_return Piece(std::nullopt);
      }
      co_return Piece(impl_->take_pending());
    }
    scanned = end == std::string::npos ? pending.size() : end;
    if (scanned - start > max_length) {
      close();
      co_return ClientError{ErrorKind::response_too_large,
                            "line of the answer longer than " + std::to_string(max_length) + " bytes"};
    }
    // Drop the lines already handed out once per piece that arrives, not
    // once per line.
    if (start > 0) {
      pending.erase(0, start);
      scanned -= start;
      start = 0;
    }
    auto piece = co_await impl_->next_piece();
    if (!piece.ok()) co_return piece;
    if (!piece.value()) {
      impl_->at_end = true;
    } else {
      pending += *piece.value();
    }
  }
}

net::awaitable<ClientResult<std::string>> ResponseStream::read_all(std::size_t limit) {
  // The pieces are kept apart until the end and joined once: a body grown
  // by doubling would hold up to twice its size while it is copied, and
  // a body refused at the limit is never copied at all.
  std::vector<std::string> pieces;
  std::size_t size = 0;
  if (std::string first = impl_->take_pending(); !first.empty()) {
    size = first.size();
    pieces.push_back(std::move(first));
  }
  while (!impl_->at_end && size <= limit) {
    auto piece = co_await impl_->next_piece();
    if (!piece.ok()) co_return piece.error();
    if (!piece.value()) break;
    size += piece.value()->size();
    pieces.push_back(std::move(*piece.value()));
  }
  impl_->at_end = true;
  if (size > limit) {
    close();
    co_return ClientError{ErrorKind::response_too_large, "answer longer than " + std::to_string(limit) + " bytes"};
  }
  if (pieces.size() == 1) co_return ClientResult<std::string>(std::move(pieces.front()));
  std::string body;
  body.reserve(size);
  for (const auto& piece : pieces) body += piece;
  co_return ClientResult<std::string>(std::move(body));
}

net::awaitable<ClientResult<std::string>> ResponseStream::read_prefix(std::size_t limit) {
  std::string body = impl_->take_pending();
  while (!impl_->at_end && body.size() < limit) {
    auto piece = co_await impl_->next_piece();
    if (!piece.ok()) co_return piece.error();
    if (!piece.value()) impl_->at_end = true;
    else body += *piece.value();
  }
  if (body.size() > limit) body.resize(limit);
  // Whatever is left is not wanted: the connection goes rather than
  // reading it to its end.
  if (!impl_->at_end) close();
  impl_->at_end = true;
  co_return ClientResult<std::string>(std::move(body));
}

void ResponseStream::close() {
  impl_->close();
  impl_->take_pending();
  impl_->at_end = true;
}

}  // namespace lumaro::http
