/*
 * Runs a tool executable as a child process in its own folder and turns its output into JSON or a
 * LocalLlmError, and finds a tool's executable inside an extracted folder tree. run_cli_blocking
 * checks existence and execute permission up front, then maps spawn failure, timeout and non-zero
 * exit to error texts in that order before looking for JSON. find_executable_blocking tries exact
 * paths first and only then walks the tree through find_below.
 */
#include "local_llm/run_cli.h"

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

namespace lumaro::local_llm {
namespace fs = std::filesystem;
namespace {

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  // Both tests must hold, since a folder can pass access(X_OK) without being a regular file.
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Depth first, entries in name order; links to folders are not entered.
std::optional<fs::path> find_below(const fs::path& folder, const std::string& name, bool need_exec) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // A folder that cannot be listed sets ec and ends the loop, so a nonexistent folder yields no
  // entries and the search finds nothing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Sorting makes the result independent of the order the file system lists entries: "0" is
  // searched before "a", which comes before "b".
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    // is_directory follows the link, so this skips exactly the links whose target is a folder,
    // which also keeps a link back to an ancestor from recursing without end.
    if (e.is_symlink(ec) && e.is_directory(ec)) continue;
    if (e.is_directory(ec)) {
      if (auto found = find_below(e.path(), name, need_exec)) return found;
    } else if (e.path().filename() == name && (need_exec ? is_executable_file(e.path()) : e.is_regular_file(ec))) {
      return e.path();
    }
  }
  return std::nullopt;
}

std::string command_line(const fs::path& exe, const std::vector<std::string>& args) {
  std::string out = exe.string();
  for (const auto& a : args) out += " " + a;
  return out;
}

}  // namespace

boost::json::value run_cli_blocking(const fs::path& exe, const std::vector<std::string>& args, double timeout_seconds) {
  std::error_code ec;
  // Checked before spawning so the two common failures get their own messages; the spawn-failure
  // branch below maps the same cases when they only show up at spawn time.
  if (!fs::exists(exe, ec)) throw LocalLlmError("Binary not found: " + exe.string());
  if (::access(exe.c_str(), X_OK) != 0) throw LocalLlmError("Permission denied: " + exe.string());

  base::process::ProcessOptions options;
  // The absolute path keeps the program name independent of cwd being switched to the executable's
  // folder.
  options.argv.push_back(fs::absolute(exe).string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = fs::absolute(exe).parent_path();
  options.timeout_seconds = timeout_seconds;
  const auto result = base::process::run_blocking(options);

  if (result.spawn_failed) {
    // Leaving out the first letter matches both "Permission" and "permission".
    if (result.error.find("ermission denied") != std::string::npos)
      throw LocalLlmError("Permission denied: " + exe.string());
    throw LocalLlmError("Binary not found: " + exe.string() + " (" + result.error + ")");
  }
  if (result.timed_out)
    throw LocalLlmError(fmt::format("CLI timeout ({:.1f}s): {}", timeout_seconds, command_line(exe, args)));
  const std::string out = base::utf8::sanitize(base::text::strip(result.out));
  const std::string err = base::utf8::sanitize(base::text::strip(result.err));
  if (result.exit_code != 0) {
    // A death by signal is reported as the negated signal number, for example -9 when term_signal
    // is 9.
    const int code = result.term_signal != 0 ? -result.term_signal : result.exit_code;
    // The detail uses the unstripped standard error, falling back to standard output only when
    // error output is empty, and is cut to 500 characters.
    const std::string raw_detail = base::utf8::sanitize(result.err.empty() ? result.out : result.err);
    throw LocalLlmError(fmt::format("CLI exit code {}: {}", code, base::utf8::cut(raw_detail, 500)));
  }

  // Parsing starts at the first brace or bracket, so "loading\n{...}" yields the object; any text
  // after the value makes the parse fail and gives the raw object instead.
  const auto start = out.find_first_of("{[");
  if (start != std::string::npos) {
    boost::system::error_code perr;
    auto parsed = boost::json::parse(std::string_view(out).substr(start), perr);
    if (!perr) return parsed;
  }
  // The fallback keeps the stripped, sanitized output and error text so callers can still show
  // them.
  boost::json::object raw;
  raw["raw_output"] = out;
  raw["stderr"] = err;
  return raw;
}

std::optional<fs::path> find_executable_blocking(const fs::path& folder, std::string_view name,
                                                 std::string_view platform) {
  const std::string plain(name);
  const std::string exe = plain + ".exe";
  const bool win = platform == "win";
  // The exact name is tried before any walk, so a tool at the top of the folder beats a same-named
  // one deeper down.
  if (is_executable_file(folder / plain)) return folder / plain;
  std::error_code ec;
  if (win && fs::is_regular_file(folder / exe, ec)) return folder / exe;
  if (auto found = find_below(folder, plain, true)) return found;
  // Only on Windows is a regular .exe accepted without an execute bit.
  if (win) return find_below(folder, exe, false);
  return std::nullopt;
}

unsigned no_window_flags(std::string_view platform) { return platform == "win" ? 0x08000000u : 0u; }

}  // namespace lumaro::local_llm
