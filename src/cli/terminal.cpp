#include "cli/terminal.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace lumaro::cli {
namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

// SIGINT caught for the lifetime of the object, the previous action restored after.
class InterruptCatcher {
 public:
  InterruptCatcher() {
    interrupted = 0;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: read() returns EINTR
    installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
  }
  ~InterruptCatcher() {
    if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
  }
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace

bool ProcessTerminal::interactive() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

std::optional<std::string> ProcessTerminal::ask(std::ostream& out, std::string_view question) {
  InterruptCatcher catcher;
  out << question;
  out.flush();
  std::string line;
  for (;;) {
    if (interrupted) return std::nullopt;  // while the question was written
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      if (c == '\n') break;
      line.push_back(c);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      if (interrupted) return std::nullopt;
      continue;
    }
    // End of input (or a read error): a line without its line end still counts.
    if (line.empty()) return std::nullopt;
    break;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace lumaro::cli
