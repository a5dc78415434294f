// The terminal the prompts talk to: whether the user sits at one, and one
// answer line read from it. Owned by the command-line process's root and
// lent to the commands; used from its one thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace lumaro::cli {

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Standard input and standard output are both terminals.
  virtual bool interactive() = 0;
  // Writes `question` to `out` (flushed) and reads one line, without its
  // line end; std::nullopt at end of input or when the user interrupts
  // (Ctrl-C) once the question is shown.
  virtual std::optional<std::string> ask(std::ostream& out, std::string_view question) = 0;
};

// The process's own standard input and output. While a line is read, SIGINT
// is caught by a handler installed (before the question is written) without
// SA_RESTART, so the interrupt ends the read (and counts as a cancel)
// instead of the process.
class ProcessTerminal final : public Terminal {
 public:
  bool interactive() override;
  std::optional<std::string> ask(std::ostream& out, std::string_view question) override;
};

}  // namespace lumaro::cli
