#include "token_counter/fallback.h"

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

#include <algorithm>
#include <cmath>

namespace lumaro::token_counter {

namespace {

constexpr std::size_t SAMPLE_CHARS = 500;
constexpr double CJK_SHARE = 0.3;
constexpr double LINE_FEED_SHARE = 0.02;
constexpr std::size_t LINE_STRUCTURED_MIN_CHARS = 100;
constexpr std::int64_t IMAGE_TOKENS = 1000;
constexpr std::int64_t MESSAGE_FRAMING_TOKENS = 4;

struct CjkRange {
  char32_t first, last;
};
constexpr CjkRange CJK_RANGES[] = {
    {0x3041, 0x3096},   {0x30A1, 0x30FA},   {0x3100, 0x312F},   {0x3131, 0x318E},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xAC00, 0xD7A3},   {0x20000, 0x2A6DF}, {0x2A700, 0x2B73F}, {0x2B740, 0x2B81F},
    {0x2B820, 0x2CEAF}, {0x2CEB0, 0x2EBEF}, {0x30000, 0x3134F},
};

std::int64_t divide(std::size_t n, double divisor) {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(static_cast<double>(n) / divisor)));
}

std::int64_t estimate_block(const boost::json::object& block) {
  const auto* type = block.if_contains("type");
  if (!type || !type->is_string()) return 0;
  auto member_text = [&](std::string_view key) -> std::string {
    const auto* v = block.if_contains(key);
    return v ? text_form(*v) : std::string();
  };
  const auto& t = type->get_string();
  if (t == "text") return estimate_tokens(member_text("text"));
  if (t == "tool_use") return estimate_tokens(member_text("name")) + estimate_tokens(member_text("input"));
  if (t == "tool_result") return estimate_tokens(member_text("content"));
  if (t == "image") return IMAGE_TOKENS;
  return 0;  // chat image parts, thinking, documents
}

}  // namespace

bool is_cjk(char32_t cp) {
  return std::any_of(std::begin(CJK_RANGES), std::end(CJK_RANGES),
                     [cp](const CjkRange& r) { return cp >= r.first && cp <= r.last; });
}

std::int64_t estimate_tokens(std::string_view text) {
  if (text.empty()) return 0;

  std::size_t n = 0, sample_cjk = 0, line_feeds = 0;
  char32_t first_visible = 0;
  bool seen_visible = false;
  std::size_t pos = 0;
  // Code point by code point while the sample or the first visible letter
  // is still open; tool outputs of 50 KB then go through the fast path.
  while (pos < text.size() && (n < SAMPLE_CHARS || !seen_visible)) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    char32_t cp = byte < 0x80 ? (++pos, char32_t{byte}) : base::utf8::decode(text, pos);
    if (n < SAMPLE_CHARS && cp >= CJK_RANGES[0].first && is_cjk(cp)) ++sample_cjk;
    if (cp == U'\n') ++line_feeds;
    if (!seen_visible && !base::text::is_space(cp)) {
      seen_visible = true;
      first_visible = cp;
    }
    ++n;
  }
  std::string_view rest = text.substr(pos);
  unsigned char high_bits = 0;
  std::size_t rest_line_feeds = 0;
  for (char c : rest) {  // one pass the compiler can vectorise
    high_bits |= static_cast<unsigned char>(c);
    rest_line_feeds += c == '\n';
  }
  line_feeds += rest_line_feeds;
  if (high_bits < 0x80) {
    n += rest.size();
  } else {
    // Invalid sequences count as the replacement characters they decode to.
    for (std::size_t at = 0; at < rest.size(); ++n) base::utf8::decode(rest, at);
  }
  const std::size_t sample = std::min(n, SAMPLE_CHARS);

  if (static_cast<double>(sample_cjk) / static_cast<double>(sample) > CJK_SHARE) return divide(n, 1.5);
  if (first_visible == U'{' || first_visible == U'[' || first_visible == U'"') return divide(n, 4.0);
  if (n > LINE_STRUCTURED_MIN_CHARS && static_cast<double>(line_feeds) / static_cast<double>(n) > LINE_FEED_SHARE)
    return divide(n, 3.8);
  return divide(n, 3.5);
}

std::string text_form(const boost::json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  return base::json::dump_python(value, /*ensure_ascii=*/false);
}

std::int64_t estimate_message_tokens(const boost::json::value& message) {
  std::int64_t total = MESSAGE_FRAMING_TOKENS;
  const auto* fields = message.if_object();
  const auto* content = fields ? fields->if_contains("content") : nullptr;
  if (!content) return total;
  if (content->is_string()) {
    total += estimate_tokens(content->get_string());
  } else if (const auto* blocks = content->if_array()) {
    for (const auto& block : *blocks)
      if (const auto* b = block.if_object()) total += estimate_block(*b);
  }
  return total;
}

std::int64_t estimate_messages_tokens(const boost::json::array& messages) {
  std::int64_t total = 0;
  for (const auto& message : messages) total += estimate_message_tokens(message);
  return total;
}

}  // namespace lumaro::token_counter
