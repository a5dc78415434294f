#include "http/response_stream_impl.h"

#include "fakes/run_coro.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace lumaro::http {
namespace {

namespace net = boost::asio;
using fakes::run_coro;

// Hands out a body in the given pieces, then its end (or an error).
struct Pieces final : ResponseStream::Impl {
  std::deque<std::string> pieces;
  std::optional<ClientError> error_at_end;
  net::awaitable<ClientResult<std::optional<std::string>>> next_piece() override {
    if (pieces.empty()) {
      if (error_at_end) co_return *error_at_end;
      co_return std::optional<std::string>();
    }
    std::string piece = std::move(pieces.front());
    pieces.pop_front();
    co_return std::optional<std::string>(std::move(piece));
  }
  void close() override { pieces.clear(); }
};

ResponseStream stream_of(std::deque<std::string> pieces) {
  auto impl = std::make_unique<Pieces>();
  impl->pieces = std::move(pieces);
  return ResponseStream(std::move(impl));
}

std::vector<std::string> all_lines(ResponseStream& stream, bool raw = false) {
  return run_coro([&]() -> net::awaitable<std::vector<std::string>> {
    std::vector<std::string> lines;
    for (;;) {
      // Two co_awaits in one conditional expression are miscompiled by GCC 12.
      ClientResult<std::optional<std::string>> line(std::nullopt);
      if (raw) line = co_await stream.read_raw_line();
      else line = co_await stream.read_line();
      EXPECT_TRUE(line.ok());
      if (!line.ok() || !line.value()) break;
      lines.push_back(*line.value());
    }
    co_return lines;
  }());
}

TEST(ResponseStream, ReadLineGivesTheSameLinesWhereverTheBodyIsSplit) {
  const std::string body = "event: a\r\ndata: {\"x\":1}\r\n\r\ndata: two\n\nlast\rtail";
  const std::vector<std::string> expected{"event: a", "data: {\"x\":1}", "", "data: two", "", "last", "tail"};
  // Raw lines keep their line ends as they came.
  const std::vector<std::string> raw{"event: a\r\n", "data: {\"x\":1}\r\n", "\r\n", "data: two\n", "\n", "last\r",
                                     "tail"};
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto stream = stream_of({body.substr(0, cut), body.substr(cut)});
    EXPECT_EQ(all_lines(stream), expected);
    auto raw_stream = stream_of({body.substr(0, cut), body.substr(cut)});
    EXPECT_EQ(all_lines(raw_stream, true), raw);
  }
  std::deque<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  auto byte_by_byte = stream_of(bytes);
  EXPECT_EQ(all_lines(byte_by_byte), expected);
  auto raw_byte_by_byte = stream_of(bytes);
  EXPECT_EQ(all_lines(raw_byte_by_byte, true), raw);
}

TEST(ResponseStream, ErrorMidBodyIsReportedAfterTheCompleteLines) {
  auto impl = std::make_unique<Pieces>();
  impl->pieces = {"one\ntw"};
  impl->error_at_end = ClientError{ErrorKind::remote_protocol_error, "cut"};
  ResponseStream stream(std::move(impl));
  run_coro([&]() -> net::awaitable<void> {
    auto first = co_await stream.read_line();
    EXPECT_EQ(first.value(), "one");
    auto second = co_await stream.read_line();
    CO_ASSERT(!second.ok());
    EXPECT_EQ(second.error().kind, ErrorKind::remote_protocol_error);
  }());
}

TEST(ResponseStream, ReadSomeAndReadAllKeepEveryByte) {
  auto stream = stream_of({"line one\npar", "tial", " rest"});
  run_coro([&]() -> net::awaitable<void> {
    auto line = co_await stream.read_line();
    EXPECT_EQ(line.value(), "line one");
    auto some = co_await stream.read_some();
    EXPECT_EQ(some.value(), "par");  // what read_line had buffered comes first
    auto rest = co_await stream.read_all();
    EXPECT_EQ(rest.value(), "tial rest");
    auto end = co_await stream.read_some();
    EXPECT_EQ(end.value(), std::nullopt);
  }());

  // Several lines in one piece: what follows the lines handed out, and only that.
  auto lines_then_rest = stream_of({"a\nb\r\nc", "d\ne"});
  run_coro([&]() -> net::awaitable<void> {
    EXPECT_EQ((co_await lines_then_rest.read_line()).value(), "a");
    EXPECT_EQ((co_await lines_then_rest.read_line()).value(), "b");
    EXPECT_EQ((co_await lines_then_rest.read_line()).value(), "cd");
    EXPECT_EQ((co_await lines_then_rest.read_all()).value(), "e");
  }());
  auto line_then_some = stream_of({"a\nb\nrest"});
  run_coro([&]() -> net::awaitable<void> {
    EXPECT_EQ((co_await line_then_some.read_line()).value(), "a");
    EXPECT_EQ((co_await line_then_some.read_some()).value(), "b\nrest");
    EXPECT_EQ((co_await line_then_some.read_some()).value(), std::nullopt);
  }());
}

}  // namespace
}  // namespace lumaro::http

namespace lumaro::http {
namespace {

// What a bounded read gives for a body, as text: the body, or the error kind.
std::string bounded(std::deque<std::string> pieces,
                    const std::function<net::awaitable<std::string>(ResponseStream&)>& read) {
  auto stream = stream_of(std::move(pieces));
  return run_coro(read(stream));
}

TEST(ResponseStream, BoundedReadsStopAtTheirLimit) {
  auto all_up_to_8 = [](ResponseStream& s) -> net::awaitable<std::string> {
    auto r = co_await s.read_all(8);
    co_return r ? r.value() : std::string(to_string(r.error().kind));
  };
  auto prefix_of_8 = [](ResponseStream& s) -> net::awaitable<std::string> {
    auto r = co_await s.read_prefix(8);
    co_return r ? r.value() : std::string(to_string(r.error().kind));
  };
  auto lines_up_to_8 = [](ResponseStream& s) -> net::awaitable<std::string> {
    std::string out;
    for (;;) {
      auto r = co_await s.read_line(8);
      if (!r) co_return out + std::string(to_string(r.error().kind));
      if (!r.value()) co_return out;
      out += *r.value() + "|";
    }
  };
  struct Case {
    std::deque<std::string> pieces;
    std::string all, prefix, lines;
  } cases[] = {
      {{"12345", "678"}, "12345678", "12345678", "12345678|"},
      {{"12345", "6789"}, "ResponseTooLarge", "12345678", "ResponseTooLarge"},
      {{"1234\n5678\n", "abcdefgh\n"}, "ResponseTooLarge", "1234\n567", "1234|5678|abcdefgh|"},
      // A line without its end is judged on what has arrived so far.
      {{"123", "456", "789", "\n"}, "ResponseTooLarge", "12345678", "ResponseTooLarge"},
      {{}, "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bounded(c.pieces, all_up_to_8), c.all);
    EXPECT_EQ(bounded(c.pieces, prefix_of_8), c.prefix);
    EXPECT_EQ(bounded(c.pieces, lines_up_to_8), c.lines);
  }
}

}  // namespace
}  // namespace lumaro::http
