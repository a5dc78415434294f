// Splits an upstream stream body into lines as its bytes arrive, for the
// stream relays, which handle one line at a time. One per upstream attempt,
// owned by the relay and used on its loop only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::proxy {

// Lines end at "\n", "\r\n" or a lone "\r" and come out without their line
// end; a line or a "\r\n" pair cut between two reads is put back together.
class LineSplitter {
 public:
  // The lines completed by `bytes`.
  std::vector<std::string> feed(std::string_view bytes);
  // The body ended: the last line when it had no line end.
  std::optional<std::string> finish();

 private:
  std::string partial_;
  bool after_cr_ = false;  // a "\n" right after it belongs to the same line end
};

// The payload of a "data:" line without its leading blanks; nothing for any
// other line (event names, comments, blank separators).
std::optional<std::string_view> data_payload(std::string_view line);

}  // namespace lumaro::proxy
