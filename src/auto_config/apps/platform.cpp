/*
 * Answers platform questions for the application configurator from a Platform record, and falls
 * back to this process's environment and working folder where the record leaves a field unset.
 * Paths from rules get Windows %NAME% expansion and tilde handling. Child output is turned into
 * UTF-8 text. The search-path refresh collects folders, either from registry Path values or from a
 * login shell's PATH plus known tool folders, and hands them to base::search_path::extend.
 */
#include "auto_config/apps/platform.h"

#include <iconv.h>

#include <cstdlib>

#include "base/log.h"
#include "base/process.h"
#include "base/search_path.h"
#include "base/text.h"
#include "base/utf8.h"

namespace lumaro::auto_config {

namespace fs = std::filesystem;

namespace {

// What the login shell prints before this is a profile's chatter.
constexpr std::string_view PATH_MARKER = "__LUMARO_PATH_7f3a__";

}  // namespace

// With neither platform.home nor HOME set, the working folder at call time stands in as home.
fs::path home_of(const Platform& platform) {
  if (!platform.home.empty()) return platform.home;
  const char* home = std::getenv("HOME");
  return home ? fs::path(home) : fs::current_path();
}

std::optional<std::string> getenv_of(const Platform& platform, std::string_view name) {
  // A set getenv hook answers alone: the process environment is not consulted, even when the hook
  // returns nothing.
  if (platform.getenv) return platform.getenv(name);
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Only the words macos, windows and linux can match, and any other word is ignored, so a list of
// only unknown words matches nothing; linux matches every system identifier starting with linux.
bool matches_platform(const Platform& platform, const std::vector<std::string>& platforms) {
  if (platforms.empty()) return true;
  for (const auto& word : platforms) {
    if (word == "macos" && platform.system == "darwin") return true;
    if (word == "windows" && platform.system == "win32") return true;
    if (word == "linux" && platform.system.starts_with("linux")) return true;
  }
  return false;
}

std::optional<fs::path> resolve_path(const Platform& platform, std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string text(path);
  if (platform.system == "win32") {
    // Expansion runs before the tilde checks, so a variable whose value begins with ~/ is then
    // taken from home as well.
    text = expand_windows_vars(text, [&](std::string_view name) { return getenv_of(platform, name); });
  }
  const fs::path home = home_of(platform);
  if (text == "~") return home;
  // Both separators are accepted on every system, so ~\x also means home/x on Linux.
  if (text.starts_with("~/") || text.starts_with("~\\")) return home / text.substr(2);
  fs::path p(text);
  // Relative text is joined to the working folder as it is at call time, not to home.
  return p.is_absolute() ? p : fs::current_path() / p;
}

std::string expand_windows_vars(std::string_view text,
                                const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('%', i);
    // close is searched only after an opening %; with no pair left the loop stops and the rest is
    // copied unchanged, as with 100%.
    const auto close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    // An empty name (%%) is treated like an unset variable without calling lookup. Example
    // %%APPDATA%: the pair at 0..1 copies one %, i becomes 1, then %APPDATA% is replaced by its
    // value, giving %A.
    const auto value = close > open + 1 ? lookup(text.substr(open + 1, close - open - 1)) : std::nullopt;
    if (!value) {
      out.append(text.substr(i, close - i));  // the closing % may open the next reference
      i = close;
      continue;
    }
    out.append(text.substr(i, open - i));
    out += *value;
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

std::string decode_output(std::string_view bytes, std::string_view system) {
  if (system != "win32") return base::utf8::sanitize(bytes);
  // Windows output is read as GBK; if iconv cannot open that conversion, the bytes are only
  // sanitised as UTF-8.
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return base::utf8::sanitize(bytes);
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buf;
    std::size_t dst_left = sizeof buf;
    // iconv advances in and in_left past what it converted and fills buf; whatever it wrote is
    // appended before its error is looked at.
    const std::size_t rc = ::iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    // E2BIG only means buf filled up, so the loop goes on with an empty buffer; any other failure
    // emits one U+FFFD and skips a single byte, as the test's trailing 0xFF shows.
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";  // an undecodable or cut-off byte
      ++in;
      --in_left;
    }
  }
  ::iconv_close(cd);
  return out;
}

std::vector<std::string> refresh_search_path_blocking(const Platform& platform) {
  if (platform.system == "win32") {
    std::vector<std::string> entries;
    if (platform.registry_paths) {
      for (const auto& value : platform.registry_paths()) {
        for (const auto& entry : base::text::split(value, ";")) {
          if (!entry.empty()) entries.push_back(entry);
        }
      }
    }
    return base::search_path::extend(entries);
  }
  std::vector<std::string> found;
  const auto shell = getenv_of(platform, "SHELL");
  base::process::ProcessOptions options;
  options.argv = {shell && !shell->empty() ? *shell : "/bin/bash", "-l", "-c",
                  "printf '%s' '" + std::string(PATH_MARKER) + "'; printf '%s' \"$PATH\""};
  options.env = base::search_path::child_environment();
  options.timeout_seconds = 5;
  const auto run = base::process::run_blocking(options);
  const auto marker = run.out.rfind(PATH_MARKER);
  // A failed or timed-out run, or one without the marker, adds no shell folders, but the common
  // tool folders below are still checked.
  if (run.ok() && marker != std::string::npos) {
    for (const auto& entry : base::text::split(std::string_view(run.out).substr(marker + PATH_MARKER.size()), ":")) {
      const std::string folder(base::text::strip(entry));
      std::error_code ec;
      // Only folders that exist: whatever else was printed is not a path.
      if (fs::path(folder).is_absolute() && fs::is_directory(folder, ec)) found.push_back(folder);
    }
  } else {
    base::logger("lumaro.config-apps.platform")
        ->debug("登录 shell 未给出 PATH: {}", run.error.empty() ? decode_output(run.err, platform.system) : run.error);
  }
  // These folders are added whatever the shell gave, each only if it exists as a directory now.
  for (const fs::path& p : base::search_path::common_tool_folders(home_of(platform), platform.system)) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) found.push_back(p.string());
  }
  // The return value is whatever extend answers for the collected list; the header describes it as
  // the folders added.
  return base::search_path::extend(found);
}

}  // namespace lumaro::auto_config
