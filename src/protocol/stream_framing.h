// How a client protocol's streamed answer is made from an upstream stream,
// one upstream line at a time: the upstream's events passed on, or converted
// where the provider speaks the other protocol; the frames that end the
// stream; the protocol's error frames; and the usage read on the way. One
// framing per streamed answer, owned by the stream relay and used on its
// loop only; the framing of each protocol is a class of its own.
#pragma once

#include "protocol/errors.h"
#include "protocol/usage.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::protocol {

// The kinds a failed upstream stream is recorded with: the upstream sent an
// error event, or its stream ended without its protocol's finish
// (message_stop, [DONE], response.completed).
inline constexpr std::string_view UPSTREAM_ERROR = "upstream_error";
inline constexpr std::string_view STREAM_INCOMPLETE = "stream_incomplete";
inline constexpr std::string_view INCOMPLETE_MESSAGE = "The upstream stream ended before the answer was complete";

// The text of an upstream error event's `error` member: its message, else
// the member itself as text.
std::string upstream_error_text(const boost::json::object& event);

class StreamFraming {
 public:
  virtual ~StreamFraming() = default;

  // A new upstream attempt; after a backup switch `convert` and `model` may
  // differ from the first attempt's.
  virtual void start_attempt(bool convert, const std::string& model) = 0;
  // Whether the current attempt passes the upstream's events through
  // (the provider speaks the client's protocol): the relay then sends the
  // upstream's own bytes, line ends and all.
  virtual bool passes_through() const = 0;
  // One upstream line without its line end. Converting, the client's bytes
  // for it (possibly none); passing through, only what goes out after the
  // upstream's own line (nothing, but for the end of a failed stream).
  virtual std::string on_line(std::string_view line) = 0;
  // The upstream body ended: the frames that finish the client's stream, or
  // its error frame when the upstream's finish never came.
  virtual std::string on_end() = 0;
  // How much of the client's pending bytes is whole frames, ready to send.
  virtual std::size_t complete_prefix(std::string_view pending) const;

  // One error frame in the client's protocol.
  virtual std::string error_frame(std::string_view type, std::string_view message) const = 0;
  // What the client gets for an upstream error status: the error type of
  // the status (rate_limit_error for 429, else api_error) with `message`,
  // else a text naming the status.
  virtual std::string status_frame(int status, std::string_view message) const;
  // What the client gets for an upstream error status whose body said
  // `said` (nothing where it said nothing readable): passed through, the
  // status's frame with the provider's message; converted, the provider's
  // type and message, as the answer in one piece has them.
  virtual std::string upstream_error_frame(int status, const std::optional<UpstreamError>& said);
  // What the client gets when the relay gives up after a failure.
  virtual std::string failure_frame(std::string_view error) { return error_frame("api_error", error); }

  // What the framing writes a piece at a time (the closing events of a long
  // answer, which repeat what it kept): it follows the bytes its call
  // returned. The relay sends each piece before it asks for the next, and
  // takes them all before it gives the framing anything more.
  virtual bool has_pieces() const { return false; }
  // The next piece; empty once there is none.
  virtual std::string next_piece() { return {}; }

  // The bytes of the answer the framing holds back or keeps (pieces that
  // wait for their block, what the closing events repeat): the relay bounds
  // them together with the bytes it has not sent yet.
  virtual std::size_t held_bytes() const { return 0; }

  // The counts read so far (0 where nothing was reported).
  virtual NormalizedUsage usage() const = 0;
  // The text generated so far, for an output estimate when the upstream
  // reported no output count; empty when the framing keeps none.
  virtual std::string generated_text() const { return {}; }

  // Set once the upstream stream failed (an error event, or an end without
  // the finish): its kind, one of the two above, and its text. The client
  // has its error frame by then, and nothing more is read.
  const std::string& failure_kind() const { return failure_kind_; }
  const std::string& failure_message() const { return failure_message_; }

 protected:
  void fail(std::string_view kind, std::string_view message) {
    failure_kind_ = kind;
    failure_message_ = message;
  }
  bool failed() const { return !failure_kind_.empty(); }

 private:
  std::string failure_kind_;
  std::string failure_message_;
};

}  // namespace lumaro::protocol
