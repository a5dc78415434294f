// Lines that state a failure: what a lossy cut of a tool output must keep
// whatever it costs, because the reader asked about exactly that failure.
#include "compress/headroom.h"

#include <re2/re2.h>

#include <stdexcept>
#include <string>

namespace lumaro::compress::headroom {
namespace {

// Severities, outcomes and errno names, each as a whole word in any case;
// an exception type may carry a prefix (NullPointerException).
constexpr std::string_view FAILURE_WORDS =
    R"(\b(?:fatal|panic(?:ked|king|s)?|critical|crit|emerg(?:ency)?|alert|denied|refused|)"
    R"(abort(?:ed|ing|s)?|killed|segfault(?:ed)?|segmentation[ \t]+fault|timed[ \t]+out|time-?outs?|)"
    R"(e(?:perm|noent|srch|intr|io|nxio|2big|noexec|badf|child|again|wouldblock|nomem|acces|fault|busy|exist|)"
    R"(xdev|nodev|notdir|isdir|inval|nfile|mfile|notty|txtbsy|fbig|nospc|spipe|rofs|mlink|pipe|dom|range|)"
    R"(deadlk|nametoolong|nolck|nosys|notempty|loop|nomsg|idrm|nostr|nodata|time|nosr|nolink|proto|)"
    R"(badmsg|overflow|ilseq|notsock|destaddrreq|msgsize|prototype|noprotoopt|protonosupport|)"
    R"(opnotsupp|notsup|afnosupport|addrinuse|addrnotavail|netdown|netunreach|netreset|connaborted|)"
    R"(connreset|nobufs|isconn|notconn|shutdown|timedout|connrefused|hostdown|hostunreach|already|)"
    R"(inprogress|stale|dquot|canceled|ownerdead|notrecoverable|nomedium|notblk|notuniq|remoteio))\b|)"
    R"(\b[a-z0-9_]*exceptions?\b|=[ \t]*-1\b)";

// Failure statements of tools whose lines carry no severity word: linkers
// (GNU ld, ld64, lld), container builds and orchestrators, CI and package
// runners, make, shells and TAP test runners.
constexpr std::string_view FAILURE_PHRASES =
    R"(\bundefined[ \t]+(?:reference|symbols?)\b|\bmultiple[ \t]+definition[ \t]+of\b|)"
    R"(\bno[ \t]+such[ \t]+file[ \t]+or[ \t]+directory\b|\bcommand[ \t]+not[ \t]+found\b|)"
    R"(\bnon-?zero[ \t]+(?:exit[ \t]+)?(?:code|status)\b|)"
    R"(\b(?:oomkilled|crashloopbackoff|imagepullbackoff|errimagepull|createcontainererror)\b|)"
    R"(\berr!|\bmake(?:\[[0-9]+\])?:[ \t]+\*\*\*|)"
    R"(^[ \t]*(?:not[ \t]+ok\b|[✕✗✘×][ \t]))";

// An exit or status code and the number it gives.
constexpr std::string_view EXIT_CODE =
    R"(\b(?:exit(?:ed)?(?:[ \t]+with)?(?:[^0-9\n]{0,20}?(?:code|status))?|exitcode|exitstatus|exit_group|)"
    R"(status[ \t_-]*code|return[ \t_-]*code|returncode)["']?[ \t]*[:=]?[ \t]*\(?(-?[0-9]+)\b)";

// The linker's form, the number before the words: "ld returned 1 exit status".
constexpr std::string_view RETURNED_STATUS = R"(\breturned[ \t]+(-?[0-9]+)[ \t]+exit[ \t]+status\b)";

RE2::Options failure_pattern_options() {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  return options;
}

const RE2& failure_words() {
  static const RE2 re(re2::StringPiece(FAILURE_WORDS.data(), FAILURE_WORDS.size()), failure_pattern_options());
  return re;
}

const RE2& failure_phrases() {
  static const RE2 re(re2::StringPiece(FAILURE_PHRASES.data(), FAILURE_PHRASES.size()), failure_pattern_options());
  return re;
}

const RE2& exit_code() {
  static const RE2 re(re2::StringPiece(EXIT_CODE.data(), EXIT_CODE.size()), failure_pattern_options());
  return re;
}

const RE2& returned_status() {
  static const RE2 re(re2::StringPiece(RETURNED_STATUS.data(), RETURNED_STATUS.size()), failure_pattern_options());
  return re;
}

bool has_nonzero_exit_code(std::string_view line) {
  for (const RE2* pattern : {&exit_code(), &returned_status()}) {
    re2::StringPiece rest(line.data(), line.size());
    std::string code;
    while (RE2::FindAndConsume(&rest, *pattern, &code))
      if (code.find_first_not_of("-0") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool states_failure(std::string_view line) {
  // pytest's failure detail lines: "E       assert 1 == 2".
  if (line.starts_with("E ") || line.starts_with("E\t")) return true;
  if (!failure_words().ok() || !failure_phrases().ok() || !exit_code().ok() || !returned_status().ok())
    throw std::logic_error("bad failure-line pattern");
  const re2::StringPiece text(line.data(), line.size());
  return RE2::PartialMatch(text, failure_words()) || RE2::PartialMatch(text, failure_phrases()) ||
         has_nonzero_exit_code(line);
}

}  // namespace lumaro::compress::headroom
