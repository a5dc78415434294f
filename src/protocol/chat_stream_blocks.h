// The blocks a Chat Completions stream comes to for a client of another
// protocol, whose answer is a list of blocks (Messages content blocks,
// Responses output items): its reasoning, text and tool calls, one block
// open at a time, in the order they came, nothing dropped.
//
// Chat interleaves freely: a text piece may come between two argument
// pieces of one call, and two calls' pieces may alternate. A call's block
// opens when the call starts and streams its arguments as they come; once
// they start as an object it closes when that object is complete (the depth
// of braces outside strings is back to zero), else when the stream ends.
// While a call's block is open, whatever belongs to another block (text,
// reasoning, another call's pieces) waits, and goes out in arrival order
// once it closes; the open call's own pieces keep going into it. A text or
// reasoning block closes when any other block opens. What waits is counted
// (held_bytes), so that the stream relay can bound it.
//
// Call deltas are grouped into calls here, for every road: by `index`; a
// delta without one continues the last call; a delta naming another id
// starts another call, and so does one without an id that names a function
// while the call it would continue has its name already and has no index to
// say otherwise, or whose object is complete. A call without an id gets one
// of the gateway's. One per streamed answer, used on its relay's loop only.
#pragma once

#include "protocol/chat_answer.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace lumaro::protocol {

class ChatStreamBlocks {
 public:
  enum class Kind { reasoning, text, call };
  // How a call's arguments stood when its block closed.
  enum class Arguments {
    none,    // none were written (or only blanks)
    object,  // one whole JSON object
    cut,     // an object that never closed: the answer was cut short
    other,   // they did not start as an object
  };
  struct Call {
    std::string id;  // the provider's, else one of the gateway's
    std::string name;
    Arguments arguments = Arguments::none;  // set when the block closes
  };
  // What happens to the client's blocks, in order: a block opens, gets a
  // piece of its text (a call: of its arguments), closes.
  struct Step {
    enum class Op { open, piece, close };
    Op op = Op::open;
    Kind kind = Kind::text;
    std::size_t call = 0;  // a call's step: its place in calls()
    std::string text;      // a piece's text
    // A reasoning block's close: the provider's signature of it, where it
    // gave one with the block (its signed entry, see chat_signed_reasoning).
    std::string signature;
  };
  using Steps = std::vector<Step>;

  // With `objects_only` (a Messages client, whose tool input must be an
  // object), arguments that do not start as an object are held, never given
  // as pieces, and logged with the call when it closes (the client's input
  // is then the empty object); otherwise every argument piece is given as
  // it comes. Without `with_reasoning` the provider's reasoning is left out
  // (the client did not ask for it).
  explicit ChatStreamBlocks(bool objects_only, bool with_reasoning = true)
      : objects_only_(objects_only), with_reasoning_(with_reasoning) {}

  // One chunk's delta: its reasoning, its text, then its tool calls. A
  // provider's signature of its reasoning (`reasoning_details[].signature`)
  // signs the reasoning block it comes with: the one this delta's
  // reasoning went to, else the one still open (or waiting) when it came.
  // One that comes after its block closed signs nothing and is left out
  // (logged), never given to another block.
  void add_delta(const boost::json::object& delta, Steps& out);
  // The stream ended: every block closes in turn, each call where its
  // arguments stand, and whatever waited goes out first.
  void finish(Steps& out);

  const std::vector<Call>& calls() const { return calls_; }
  // Some call's object never closed.
  bool cut() const { return cut_; }
  // The bytes held back: waiting pieces, and arguments not given yet.
  std::size_t held_bytes() const { return held_; }

 private:
  enum class State { waiting, open, closed };
  struct CallState {
    std::int64_t key = 0;  // the chat index, or a key of its own for a call without one
    State state = State::waiting;
    // Arguments not given out yet: a blank start, the pieces of a call that
    // waits, or what is held of arguments that are no object.
    std::string unsent;
    // Reading the arguments: whether they began (a non-blank character),
    // as an object, and where the reader stands within it.
    bool begun = false;
    bool object = false;
    bool in_string = false;
    bool escaped = false;
    std::int64_t depth = 0;
  };
  // What waits for the open call's block to close: a run of text or
  // reasoning, or a call (its pieces wait in its own `unsent`).
  struct Waiting {
    Kind kind = Kind::text;
    std::size_t call = 0;
    std::string text;
    std::string signature;  // a run of reasoning: the provider's signature of it
  };

  // A piece of reasoning or text.
  void add_text(Kind kind, std::string piece, Steps& out);
  // A signature for the reasoning block at hand, if there is one.
  void sign(std::string signature);
  // One element of a delta's `tool_calls`.
  void add_call_delta(const boost::json::object& delta, Steps& out);
  // The call a delta belongs to; calls_.size() when it starts a new one.
  std::size_t call_of(const boost::json::object& delta) const;
  bool call_open() const { return open_ == Kind::call && has_open_; }
  void open(Kind kind, std::size_t call, Steps& out);
  void close_open(Steps& out);
  // Pieces of text for the open block, in slices a client takes at once.
  void give(Kind kind, std::size_t call, std::string text, Steps& out);
  // Arguments for the open call; its block closes when its object does
  // (true: it closed).
  bool feed(std::size_t call, std::string text, Steps& out);
  void close_call(std::size_t call, Steps& out);
  // The open call closed: what waited goes out, until a call opens again.
  void release(Steps& out);
  void hold(std::string& into, std::string_view text);

  const bool objects_only_;
  const bool with_reasoning_;
  LoggedPartTypes logged_;
  std::vector<Call> calls_;
  std::vector<CallState> states_;
  std::deque<Waiting> waiting_;
  bool has_open_ = false;
  Kind open_ = Kind::text;
  std::size_t open_call_ = 0;
  // The provider's signature of the open reasoning block.
  std::string open_signature_;
  std::int64_t next_unindexed_ = -1;
  std::size_t held_ = 0;
  bool cut_ = false;
};

}  // namespace lumaro::protocol
