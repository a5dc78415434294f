/*
 * Holds long text in SlicedText and frames SSE events whose JSON points at that text instead of
 * copying it. A caller takes a mark, places it as a string in the data given to push, and write
 * turns it into a segment that refers to the text; marks last only until that push. next drains
 * the queued segments in pieces of roughly max bytes, escaping, copying or base64-encoding the
 * text as it goes. Each SlicedText must outlive the segments that point at it.
 */
#include "protocol/kept_text.h"

#include "base/crypto.h"
#include "base/json.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cassert>
#include <charconv>

namespace lumaro::protocol {
namespace bj = boost::json;

namespace {

constexpr std::size_t STORED_SLICE_BYTES = 1024 * 1024;

// A mark is this byte and the text's number: 0xFF never occurs in UTF-8.
constexpr char MARK = '\xFF';

}  // namespace

void SlicedText::append(std::string_view text) {
  if (text.empty()) return;
  // A new slice starts when the text won't fit; a text over 1 MiB gets a slice reserved to its own
  // size, and the next append starts another.
  if (slices_.empty() || slices_.back().size() + text.size() > STORED_SLICE_BYTES) {
    slices_.emplace_back().reserve(std::max(STORED_SLICE_BYTES, text.size()));
  }
  slices_.back() += text;
  size_ += text.size();
}

std::string SlicedText::str() const {
  std::string text;
  text.reserve(size_);
  for (const auto& slice : slices_) text += slice;
  return text;
}

std::string KeptTextFrames::add_mark(Marked marked) {
  marked_.push_back(std::move(marked));
  // E.g. pushes_ 4 and a third mark give the byte 0xFF, then "4.2".
  return MARK + std::to_string(pushes_) + '.' + std::to_string(marked_.size() - 1);
}

std::string KeptTextFrames::mark(const SlicedText& text) {
  return add_mark(Marked{&text, Form::escaped, 0, text.size(), {}, {}});
}

std::string KeptTextFrames::mark_base64(const SlicedText& text, std::string_view prefix, std::string_view suffix) {
  return add_mark(Marked{&text, Form::base64, 0, text.size(), std::string(prefix), std::string(suffix)});
}

std::string KeptTextFrames::mark_json_inside(const SlicedText& text, std::size_t begin, std::size_t end) {
  assert(begin <= end && end <= text.size());
  return add_mark(Marked{&text, Form::json_inside, begin, end, {}, {}});
}

const KeptTextFrames::Marked* KeptTextFrames::marked_by(std::string_view s) const {
  // The shortest mark is 0xFF, a digit, a dot and a digit: four bytes.
  if (s.size() < 4 || s[0] != MARK) return nullptr;
  const char* end = s.data() + s.size();
  std::size_t push = 0, n = 0;
  auto [dot, ec] = std::from_chars(s.data() + 1, end, push);
  if (ec != std::errc() || dot == end || *dot != '.') return nullptr;
  auto [last, ec2] = std::from_chars(dot + 1, end, n);
  // Any byte after the number makes the string ordinary.
  if (ec2 != std::errc() || last != end) return nullptr;
  // A mark made for another event is a mistake of the caller's.
  assert(push == pushes_ && n < marked_.size());
  // Without asserts, a stale mark is written as an ordinary string.
  return push == pushes_ && n < marked_.size() ? &marked_[n] : nullptr;
}

void KeptTextFrames::literal(std::string_view bytes) {
  if (bytes.empty()) return;
  // Literal bytes join the last segment unless that segment points at text.
  if (segments_.empty() || segments_.back().text != nullptr) segments_.emplace_back();
  segments_.back().bytes += bytes;
  queued_ += bytes.size();
}

void KeptTextFrames::push_bytes(std::string bytes) { literal(bytes); }

// As base::json::dump writes it, compact; a mark's text goes in a segment
// of its own between its quotes.
void KeptTextFrames::write(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::object: {
      literal("{");
      bool first = true;
      for (const auto& member : v.get_object()) {
        std::string key;
        if (!first) key += ',';
        first = false;
        base::json::append_quoted(key, member.key(), false);
        key += ':';
        literal(key);
        write(member.value());
      }
      literal("}");
      return;
    }
    case bj::kind::array: {
      literal("[");
      bool first = true;
      for (const auto& element : v.get_array()) {
        if (!first) literal(",");
        first = false;
        write(element);
      }
      literal("]");
      return;
    }
    case bj::kind::string: {
      const bj::string& s = v.get_string();
      if (const Marked* m = marked_by(s)) {
        std::string open = "\"";
        base::json::append_string_inside(open, m->prefix);
        literal(open);
        // An empty range queues no segment; only the quotes and any prefix and suffix are written.
        if (m->end > m->begin) {
          segments_.push_back(Segment{{}, m->text, m->form, m->begin, m->end});
          // queued_ counts raw text bytes, not the escaped or encoded bytes they become.
          queued_ += m->end - m->begin;
        }
        std::string close;
        base::json::append_string_inside(close, m->suffix);
        literal(close + "\"");
        return;
      }
      std::string quoted;
      base::json::append_quoted(quoted, s, false);
      literal(quoted);
      return;
    }
    default: literal(base::json::dump(v)); return;
  }
}

void KeptTextFrames::push(std::string_view type, const bj::value& data) {
  // As http::sse_event frames it; the data's JSON has no line breaks.
  literal("event: ");
  literal(type);
  literal("\ndata: ");
  write(data);
  literal("\n\n");
  marked_.clear();
  // Bumping pushes_ makes every earlier mark fail the check in marked_by.
  ++pushes_;
}

bool KeptTextFrames::write_text(const Segment& front, std::string& out, std::size_t max) {
  const auto& slices = front.text->slices();
  // The first call for a segment finds its starting slice: with a 1 MiB first slice, a begin at
  // 1.5 MiB gives slice 1, offset 0.5 MiB.
  if (!begun_) {
    begun_ = true;
    slice_ = 0;
    offset_ = front.begin;
    while (slice_ < slices.size() && offset_ >= slices[slice_].size()) offset_ -= slices[slice_++].size();
    left_ = front.end - front.begin;
    group_.clear();
  }
  // max bounds out only loosely: escaping can turn room raw bytes into more output, and a started
  // base64 group is finished whatever the room.
  while (left_ > 0 && out.size() < max) {
    const std::string_view rest = std::string_view(slices[slice_]).substr(offset_, left_);
    const std::size_t room = max - out.size();
    std::size_t used = 0;
    switch (front.form) {
      case Form::escaped: {
        used = std::min(rest.size(), room);
        base::json::append_string_inside(out, rest.substr(0, used));
        break;
      }
      case Form::json_inside: {
        used = std::min(rest.size(), room);
        out += rest.substr(0, used);
        break;
      }
      case Form::base64: {
        // Whole groups of three bytes; one that a slice's end splits is
        // finished from the next slice.
        while (!group_.empty() && group_.size() < 3 && used < rest.size()) group_ += rest[used++];
        if (group_.size() == 3) {
          out += base::crypto::base64_encode(group_);
          group_.clear();
        }
        // Three input bytes make four output bytes, so a room of 100 takes 75 bytes; the count is
        // at least 3 so a tiny room still makes progress, and a multiple of 3 so no padding falls
        // in the middle of the text.
        std::size_t n = std::min(rest.size() - used, std::max<std::size_t>(3, room / 4 * 3));
        n -= n % 3;
        out += base::crypto::base64_encode(rest.substr(used, n));
        used += n;
        // A tail of 1 or 2 bytes waits in group_ for the next slice.
        if (rest.size() - used < 3) {
          group_ += rest.substr(used);
          used = rest.size();
        }
        break;
      }
    }
    queued_ -= used;
    offset_ += used;
    left_ -= used;
    if (offset_ == slices[slice_].size()) {
      ++slice_;
      offset_ = 0;
    }
  }
  // When max stops the write, begun_ stays set, so the next call resumes at slice_ and offset_ in
  // the same segment.
  if (left_ > 0) return false;
  // Only the text's final partial group is encoded with padding.
  if (!group_.empty()) {
    out += base::crypto::base64_encode(group_);
    group_.clear();
  }
  begun_ = false;
  return true;
}

std::string KeptTextFrames::next(std::size_t max) {
  std::string out;
  // max is checked between segments, so a literal segment is added whole even when it overshoots.
  while (!segments_.empty() && out.size() < max) {
    Segment& front = segments_.front();
    if (front.text == nullptr) {
      out += front.bytes;
      queued_ -= front.bytes.size();
      segments_.pop_front();
      continue;
    }
    if (!write_text(front, out, max)) break;
    segments_.pop_front();
  }
  return out;
}

std::string KeptTextFrames::take_all() {
  std::string out;
  out.reserve(queued_);
  while (!segments_.empty()) out += next(SIZE_MAX);
  return out;
}

}  // namespace lumaro::protocol
