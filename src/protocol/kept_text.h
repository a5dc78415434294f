// Long text a converted stream keeps for the events that repeat it when a
// block ends (a Responses stream's *.done events, output_item.done and the
// final response), and the writer of those events: they are written from
// the kept slices a piece at a time, so that repeating a long answer never
// builds it again as one string, nor a frame that holds it. Used on one
// relay's loop only.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::protocol {

// Text kept in slices of at most 1 MiB, so that growing it never copies
// what it holds: a string that doubles its storage would hold a long
// answer twice for a moment.
class SlicedText {
 public:
  void append(std::string_view text);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The whole text as one string (for short texts, and estimates).
  std::string str() const;
  const std::vector<std::string>& slices() const { return slices_; }

 private:
  std::vector<std::string> slices_;
  std::size_t size_ = 0;
};

// Server-sent events ("event: <type>\ndata: <json>\n\n") whose long strings
// are kept text, queued whole and taken a piece at a time. An event's data
// is built as any other, with mark(text) in place of each kept text; the
// texts must stay as they are, and alive, until their events are taken.
class KeptTextFrames {
 public:
  // The bytes a piece holds at most, but for a text's escapes (up to six
  // bytes for one).
  static constexpr std::size_t PIECE_BYTES = 1024 * 1024;

  // A string that stands for `text` in the data of the next push, and of
  // that push only: a short mark that no text from outside can be (those
  // are UTF-8; the mark is not).
  std::string mark(const SlicedText& text);
  // A mark for `prefix` (ASCII), the base64 of `text`, then `suffix`
  // (ASCII), the text written from its slices: a long text is never
  // encoded as one string.
  std::string mark_base64(const SlicedText& text, std::string_view prefix, std::string_view suffix = {});
  // A mark for the bytes [begin, end) of `text` written as they stand:
  // they must be the inside of a JSON string already (escaped as JSON).
  std::string mark_json_inside(const SlicedText& text, std::size_t begin, std::size_t end);
  // Queues the event, each mark in `data` written as its text.
  void push(std::string_view type, const boost::json::value& data);
  // Queues bytes that are whole frames.
  void push_bytes(std::string bytes);

  bool empty() const { return segments_.empty(); }
  // Some mark was made for the next push.
  bool marked() const { return !marked_.empty(); }
  // The bytes queued, each text counted as it is kept (escapes add some).
  std::size_t queued_bytes() const { return queued_; }
  // The next piece of the queued bytes, in order (empty when none); the
  // pieces join to whole frames.
  std::string next(std::size_t max = PIECE_BYTES);
  // Everything queued, as one string.
  std::string take_all();

 private:
  // How a kept text is written between its quotes.
  enum class Form { escaped, base64, json_inside };
  struct Marked {
    const SlicedText* text = nullptr;
    Form form = Form::escaped;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string prefix;
    std::string suffix;
  };
  // Literal bytes, or the bytes [begin, end) of a kept text.
  struct Segment {
    std::string bytes;
    const SlicedText* text = nullptr;
    Form form = Form::escaped;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::string add_mark(Marked marked);
  void literal(std::string_view bytes);
  // What a mark of this push stands for; null for any other string.
  const Marked* marked_by(std::string_view s) const;
  void write(const boost::json::value& v);
  // Writes from the front text segment, where `slice_`, `offset_` stand,
  // up to about `max` bytes in all in `out`; true once it is all written.
  bool write_text(const Segment& front, std::string& out, std::size_t max);

  std::vector<Marked> marked_;
  std::size_t pushes_ = 0;
  std::deque<Segment> segments_;
  std::size_t queued_ = 0;
  // Where the front text segment's writing stands: its next byte, the
  // bytes of it left, and the bytes of a base64 group that a slice's end
  // split.
  bool begun_ = false;
  std::size_t slice_ = 0;
  std::size_t offset_ = 0;
  std::size_t left_ = 0;
  std::string group_;
};

}  // namespace lumaro::protocol
