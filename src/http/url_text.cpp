/*
 * Decodes percent-encoded URL text. percent_decode copies the text one character at a time and
 * replaces each valid %XX escape with its byte; parse_query splits a query on '&' and '=', then
 * decodes each name and value with '+' read as a space.
 */
#include "http/url_text.h"

namespace lumaro::http {

namespace {
// Gives the value 0–15 of one hex digit in either case, or -1 for anything else, so the caller can
// reject a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // e.g. "%2F": hi 2, lo 15, so the byte is 47; i then skips both digits.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // "a&&b" yields the pieces "a", "" and "b"; the empty one is skipped below.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(percent_decode(piece, true), std::string());
    } else {
      // Only the first '=' splits the piece, so "a=b=c" gives the name "a" and the value "b=c".
      params.emplace_back(percent_decode(piece.substr(0, eq), true), percent_decode(piece.substr(eq + 1), true));
    }
  }
  return params;
}

}  // namespace lumaro::http
