/*
 * Turns the deltas of a Chat Completions stream into Steps (a block opens, gets pieces, closes)
 * for a client whose answer is a list of blocks. add_delta sends each delta's reasoning and text
 * through add_text, and each tool_calls element through add_call_delta, which uses call_of to pick
 * or start a call. While a call's block is open, other text and other calls' pieces are queued in
 * waiting_ or a call's own unsent, and counted in held_. feed tracks the open call's braces and
 * closes it when its object completes; release then drains the queue in arrival order until
 * another call opens. finish closes whatever remains at stream end.
 */
#include "protocol/chat_stream_blocks.h"

#include "base/json.h"
#include "base/log.h"
#include "protocol/converter.h"

#include <boost/json/array.hpp>

namespace lumaro::protocol {
namespace bj = boost::json;
using base::json::get_string;

namespace {

// What waited goes out in pieces of at most this many bytes, so that no
// single frame carries a whole held run.
constexpr std::size_t WAITED_SLICE_BYTES = 64 * 1024;

// The four JSON whitespace characters; anything else counts as the start of a call's arguments.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// npos for an empty or all-blank string, which is how callers tell that nothing has begun yet.
std::size_t first_non_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_blank(s[i])) return i;
  }
  return std::string_view::npos;
}

// Where a slice of at most `n` bytes of `s` ends without splitting a
// character.
std::size_t slice_end(std::string_view s, std::size_t n) {
  // Backs off over UTF-8 continuation bytes (10xxxxxx) so the slice ends just before a lead byte.
  // Example: s = 'x' followed by a three-byte character, n = 2: s[2] is a continuation byte, so
  // end goes to 1 and the slice is just "x". If every byte back to 0 is a continuation byte, it
  // cuts at n.
  if (n >= s.size()) return s.size();
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return end > 0 ? end : n;
}

// A static empty object lets this return a reference even when the delta has no "function".
const bj::object& function_of(const bj::object& delta) {
  static const bj::object none;
  const bj::object* function = base::json::get_object(delta, "function");
  return function != nullptr ? *function : none;
}

// A missing or null "arguments" gives nothing; a string is used as it stands; any other JSON value
// is serialized, so an object {"x":1} arrives as its text.
std::string arguments_piece(const bj::object& function) {
  const bj::value* arguments = function.if_contains("arguments");
  if (arguments == nullptr || arguments->is_null()) return {};
  if (arguments->is_string()) return std::string(arguments->get_string());
  return base::json::dump(*arguments);
}

base::Logger tool_log() { return base::logger("lumaro.anthropic"); }

}  // namespace

// With a numeric "index", the call is the latest one whose key matches it; without one, the delta
// continues the last call. The id and name checks below can still turn the match into a new call.
std::size_t ChatStreamBlocks::call_of(const bj::object& delta) const {
  const bj::value* index = delta.if_contains("index");
  const bool indexed = index != nullptr && index->is_number();
  std::size_t found = calls_.size();
  if (indexed) {
    const std::int64_t key = base::json::get_int(delta, "index", 0);
    // Searches from the newest call back, so when two id-less calls share index 0, a later delta
    // goes to the second one.
    for (std::size_t i = calls_.size(); i-- > 0;) {
      if (states_[i].key == key) {
        found = i;
        break;
      }
    }
  } else if (!calls_.empty()) {
    found = calls_.size() - 1;
  }
  // An index seen for the first time, or a first delta of the stream, starts a call.
  if (found == calls_.size()) return found;
  // A call's id comes with its first delta only: another id is another call.
  if (const std::string id = get_string(delta, "id"); !id.empty())
    return id == calls_[found].id ? found : calls_.size();
  // Without an id, a function named again is another call, unless an index
  // says it is the same one (some providers repeat the name); a call whose
  // object is complete takes nothing more.
  const bool names = !get_string(function_of(delta), "name").empty();
  // Example: a call at index 0 named "f" has closed, and another delta at index 0 names "f" again:
  // this returns calls_.size(), a new call. Had that call still been open, the repeated name would
  // continue it.
  if (names && !calls_[found].name.empty() && (!indexed || states_[found].state == State::closed)) return calls_.size();
  return found;
}

// Everything held goes through here; each place that later gives out or drops held text subtracts
// its size from held_, so held_bytes returns to zero once all is out.
void ChatStreamBlocks::hold(std::string& into, std::string_view text) {
  into += text;
  held_ += text.size();
}

// Closing first is what keeps exactly one block open at a time.
void ChatStreamBlocks::open(Kind kind, std::size_t call, Steps& out) {
  close_open(out);
  has_open_ = true;
  open_ = kind;
  open_call_ = call;
  if (kind == Kind::call) states_[call].state = State::open;
  out.push_back(Step{Step::Op::open, kind, call, {}, {}});
}

// A call's block closes through close_call, so its Arguments are settled; a text or reasoning
// close carries the pending signature and clears it for the next block.
void ChatStreamBlocks::close_open(Steps& out) {
  if (!has_open_) return;
  if (open_ == Kind::call) return close_call(open_call_, out);
  has_open_ = false;
  out.push_back(Step{Step::Op::close, open_, 0, {}, std::exchange(open_signature_, {})});
}

// Text of up to 64 KiB goes out as one piece. Longer text is cut by slice_end, so 200 KiB of
// waited text yields at least four pieces.
void ChatStreamBlocks::give(Kind kind, std::size_t call, std::string text, Steps& out) {
  if (text.size() <= WAITED_SLICE_BYTES) {
    out.push_back(Step{Step::Op::piece, kind, call, std::move(text), {}});
    return;
  }
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t n = slice_end(rest, WAITED_SLICE_BYTES);
    out.push_back(Step{Step::Op::piece, kind, call, std::string(rest.substr(0, n)), {}});
    rest.remove_prefix(n);
  }
}

// While a call's block is open, the piece joins the last waiting run if that run has the same
// kind, otherwise starts a new one. When no call is open, a block of another kind is closed by
// open().
void ChatStreamBlocks::add_text(Kind kind, std::string piece, Steps& out) {
  if (piece.empty()) return;
  if (call_open()) {
    if (waiting_.empty() || waiting_.back().kind != kind) waiting_.push_back(Waiting{kind, 0, {}, {}});
    hold(waiting_.back().text, piece);
    return;
  }
  if (!has_open_ || open_ != kind) open(kind, 0, out);
  give(kind, 0, std::move(piece), out);
}

// A signature goes to the newest waiting reasoning run while a call is open, or to the open
// reasoning block otherwise. Anything else is warned about and dropped.
void ChatStreamBlocks::sign(std::string signature) {
  if (signature.empty()) return;
  if (call_open() && !waiting_.empty() && waiting_.back().kind == Kind::reasoning) {
    waiting_.back().signature = std::move(signature);
  } else if (!call_open() && has_open_ && open_ == Kind::reasoning) {
    open_signature_ = std::move(signature);
  } else {
    tool_log()->warn("A reasoning signature came after its thinking block closed: it signs nothing and is left out");
  }
}

// chat_content gets logged_, so an unknown part type is logged once per stream rather than once
// per delta. Reasoning and its signature are handled before text and calls, which fixes their
// relative order.
void ChatStreamBlocks::add_delta(const bj::object& delta, Steps& out) {
  ChatContent content = chat_content(delta, &logged_);
  if (with_reasoning_) {
    add_text(Kind::reasoning, std::move(content.reasoning), out);
    sign(chat_signed_reasoning(delta));
  }
  add_text(Kind::text, std::move(content.text), out);
  if (const bj::array* calls = base::json::get_array(delta, "tool_calls")) {
    for (const auto& entry : *calls) {
      if (const bj::object* call = entry.if_object()) add_call_delta(*call, out);
    }
  }
}

// For a new call, the key is its index, or else -1, -2, … from next_unindexed_. It waits if
// another call's block is open, and opens its own block otherwise.
void ChatStreamBlocks::add_call_delta(const bj::object& delta, Steps& out) {
  const bj::object& function = function_of(delta);
  const std::size_t n = call_of(delta);
  if (n == calls_.size()) {
    const bj::value* index = delta.if_contains("index");
    CallState state;
    state.key = index != nullptr && index->is_number() ? base::json::get_int(delta, "index", 0) : next_unindexed_--;
    calls_.push_back(Call{chat_call_id(delta), get_string(function, "name")});
    states_.push_back(std::move(state));
    if (call_open()) waiting_.push_back(Waiting{Kind::call, n, {}, {}});
    else open(Kind::call, n, out);
  }
  // A delta without an argument piece only registers or opens the call.
  std::string piece = arguments_piece(function);
  if (piece.empty()) return;
  // A waiting call keeps its pieces in unsent. The open call feeds them on, and when its object
  // completes the queue is released. A closed call's non-blank leftovers are logged and dropped.
  switch (states_[n].state) {
    case State::waiting: hold(states_[n].unsent, piece); break;
    case State::open:
      if (feed(n, std::move(piece), out)) release(out);
      break;
    case State::closed:
      if (first_non_blank(piece) != std::string_view::npos) {
        tool_log()->warn("Tool call {} ({}): arguments after its object closed are left out: {}",
                         base::log_safe(calls_[n].id), base::log_safe(calls_[n].name), base::log_safe(piece, 2000));
      }
      break;
  }
}

// The scanner state lives in CallState, so an object split anywhere across pieces is still
// followed correctly.
bool ChatStreamBlocks::feed(std::size_t call, std::string text, Steps& out) {
  CallState& s = states_[call];
  // Leading blanks are held until the first non-blank character shows whether the arguments are an
  // object; then the held blanks are put back in front, so the client sees them.
  if (!s.begun) {
    const std::size_t at = first_non_blank(text);
    if (at == std::string_view::npos) {
      hold(s.unsent, text);
      return false;
    }
    s.begun = true;
    s.object = text[at] == '{';
    held_ -= s.unsent.size();
    text.insert(0, std::exchange(s.unsent, {}));
  }
  // Non-object arguments held for an objects_only client stay counted in held_ until close_call
  // drops them.
  if (!s.object) {
    if (objects_only_) hold(s.unsent, text);
    else give(Kind::call, call, std::move(text), out);
    return false;
  }
  // Braces count only outside strings, and a string ends only at a quote
  // that no backslash escapes.
  std::size_t end = std::string::npos;
  // Trace of {"k":"}"}: the brace after the opening quote is inside a string and ignored, and
  // depth goes 1 to 0 only at the last character.
  for (std::size_t i = 0; i < text.size() && end == std::string::npos; ++i) {
    const char c = text[i];
    if (s.in_string) {
      if (s.escaped) s.escaped = false;
      else if (c == '\\') s.escaped = true;
      else if (c == '"') s.in_string = false;
    } else if (c == '"') {
      s.in_string = true;
    } else if (c == '{') {
      ++s.depth;
    } else if (c == '}' && --s.depth == 0) {
      end = i + 1;
    }
  }
  // No closing brace yet: the whole piece goes out and the call stays open.
  if (end == std::string::npos) {
    give(Kind::call, call, std::move(text), out);
    return false;
  }
  // Text after the closing brace is not given out; only non-blank text is logged.
  const std::string rest = text.substr(end);
  text.resize(end);
  give(Kind::call, call, std::move(text), out);
  close_call(call, out);
  if (first_non_blank(rest) != std::string_view::npos) {
    tool_log()->warn("Tool call {} ({}): arguments after its object closed are left out: {}",
                     base::log_safe(calls_[call].id), base::log_safe(calls_[call].name), base::log_safe(rest, 2000));
  }
  // true tells add_call_delta to release what waited.
  return true;
}

// Called when an object completes, at finish, or through close_open. Whatever unsent still holds
// is uncounted and used only for the log.
void ChatStreamBlocks::close_call(std::size_t call, Steps& out) {
  CallState& s = states_[call];
  Call& c = calls_[call];
  s.state = State::closed;
  if (has_open_ && open_ == Kind::call && open_call_ == call) has_open_ = false;
  held_ -= s.unsent.size();
  const std::string written = std::exchange(s.unsent, {});
  // Nothing, or only blanks, was written.
  if (!s.begun) {
    c.arguments = Arguments::none;
  } else if (!s.object) {
    c.arguments = Arguments::other;
    if (objects_only_) {
      tool_log()->warn(
          "Tool call {} ({}): the provider's arguments are no JSON object and reach the client as {{}}: {}",
          base::log_safe(c.id), base::log_safe(c.name), base::log_safe(written, 2000));
    }
  } else if (s.depth > 0) {
    c.arguments = Arguments::cut;
    cut_ = true;
    tool_log()->warn("Tool call {} ({}): the answer ended before its arguments' object closed", base::log_safe(c.id),
                     base::log_safe(c.name));
  } else {
    c.arguments = Arguments::object;
  }
  out.push_back(Step{Step::Op::close, Kind::call, call, {}, {}});
}

// Drains waiting_ from the front. A text or reasoning run reopens its kind of block and takes its
// signature. A waiting call opens and replays its unsent through feed; if that completes the
// object, the loop goes on, and otherwise the call stays open and the rest keeps waiting.
void ChatStreamBlocks::release(Steps& out) {
  while (!call_open() && !waiting_.empty()) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    if (next.kind != Kind::call) {
      held_ -= next.text.size();
      if (!has_open_ || open_ != next.kind) open(next.kind, 0, out);
      if (!next.signature.empty()) open_signature_ = std::move(next.signature);
      give(next.kind, 0, std::move(next.text), out);
      continue;
    }
    open(Kind::call, next.call, out);
    CallState& s = states_[next.call];
    // Subtracted before feed, because feed may hold blanks or non-object text again and count them
    // anew.
    held_ -= s.unsent.size();
    if (std::string pieces = std::exchange(s.unsent, {}); !pieces.empty()) feed(next.call, std::move(pieces), out);
  }
}

// Each pass closes the open call where it stands and releases the queue, which may open the next
// waiting call, so every call closes in arrival order before the last text or reasoning block
// does.
void ChatStreamBlocks::finish(Steps& out) {
  while (call_open() || !waiting_.empty()) {
    if (call_open()) close_call(open_call_, out);
    release(out);
  }
  close_open(out);
}

}  // namespace lumaro::protocol
