#include "http/headers.h"

#include "base/text.h"

#include <algorithm>
#include <array>

namespace lumaro::http {

namespace {
// HTTP's optional blanks around list items and cookie parts.
std::string_view trim(std::string_view s) { return base::text::strip(s, " \t"); }

constexpr std::array<std::string_view, 7> COOKIE_ATTRIBUTES = {"Path",     "Domain", "Expires", "Max-Age",
                                                               "HttpOnly", "Secure", "SameSite"};
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return base::text::ascii_lower(x) == base::text::ascii_lower(y);
         });
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

void set_header(Headers& headers, std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> find_cookie(const Headers& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (!iequals(field, "cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view item = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = item.find('=');
      if (eq != std::string_view::npos && trim(item.substr(0, eq)) == name)
        return std::string(trim(item.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> set_cookies(const Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [field, value] : headers) {
    if (!iequals(field, "set-cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      const std::string_view segment = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const auto eq = segment.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view name = trim(segment.substr(0, eq));
      if (name.empty() ||
          std::find(COOKIE_ATTRIBUTES.begin(), COOKIE_ATTRIBUTES.end(), name) != COOKIE_ATTRIBUTES.end())
        continue;
      out.emplace_back(name, trim(segment.substr(eq + 1)));
    }
  }
  return out;
}

std::optional<std::string> find_set_cookie(const Headers& headers, std::string_view name) {
  for (auto& [cookie, value] : set_cookies(headers))
    if (cookie == name) return std::move(value);
  return std::nullopt;
}

}  // namespace lumaro::http
