// POSIX shell quoting and word splitting with the exact results of Python's
// shlex.quote and shlex.split (POSIX mode, no comments), for commands that
// are run through /bin/sh or split into an argv. Stateless; any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::base::shell {

// A text that cannot be split: "No closing quotation" or "No escaped character".
class SplitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `text` as one shell word: unchanged when it is made only of ASCII letters,
// digits and @%+=:,./-_ (and is not empty), else in single quotes with each
// single quote written as '"'"'.
std::string quote(std::string_view text);

// The words of a command line by POSIX shell rules: blanks separate words,
// single quotes keep everything, double quotes keep everything but a
// backslash before " or \, and a backslash outside quotes keeps the next
// character. "#" is an ordinary character. Throws SplitError.
std::vector<std::string> split(std::string_view text);

// The words of a Windows command line as the C runtime reads them: blanks
// separate words outside double quotes; 2n backslashes before a quote give n
// and the quote opens or closes, 2n+1 give n and a literal quote; two quotes
// inside quotes give one literal quote; other backslashes are literal.
std::vector<std::string> split_windows(std::string_view text);

}  // namespace lumaro::base::shell
