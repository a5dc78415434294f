#include "auto_config/apps/platform.h"

#include <iconv.h>

#include "base/utf8.h"

namespace lumaro::auto_config {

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
