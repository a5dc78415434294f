#include "auto_config/apps/platform.h"

#include <iconv.h>

#include <cstdlib>

#include "base/utf8.h"

namespace lumaro::auto_config {

namespace fs = std::filesystem;

fs::path home_of(const Platform& platform) {
  if (!platform.home.empty()) return platform.home;
  const char* home = std::getenv("HOME");
  return home ? fs::path(home) : fs::current_path();
}

std::optional<std::string> getenv_of(const Platform& platform, std::string_view name) {
  if (platform.getenv) return platform.getenv(name);
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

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
    text = expand_windows_vars(text, [&](std::string_view name) { return getenv_of(platform, name); });
  }
  const fs::path home = home_of(platform);
  if (text == "~") return home;
  if (text.starts_with("~/") || text.starts_with("~\\")) return home / text.substr(2);
  fs::path p(text);
  return p.is_absolute() ? p : fs::current_path() / p;
}

std::string expand_windows_vars(std::string_view text,
                                const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('%', i);
    const auto close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) break;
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
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return base::utf8::sanitize(bytes);
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buf;
    std::size_t dst_left = sizeof buf;
    const std::size_t rc = ::iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";  // an undecodable or cut-off byte
      ++in;
      --in_left;
    }
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace lumaro::auto_config
