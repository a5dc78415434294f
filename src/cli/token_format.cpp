/*
 * Formats token entries and their usage for the CLI. period_stats_blocking runs one aggregate
 * query per entry and period over the request log, and the other helpers turn entries, tags and
 * the addition option into display text or stored strings. The escaping helpers keep user text on
 * one line and keep raw control bytes out of the terminal.
 */
#include "cli/token_format.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <cmath>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "stats/entry_service.h"

namespace lumaro::cli {
namespace {

namespace bj = boost::json;

// Counts all rows plus success and error rows, sums tokens, averages latency, and counts three
// classification tiers for one entry at or after a timestamp. COALESCE turns empty sums into 0,
// while AVG stays NULL.
constexpr const char* PERIOD_QUERY = R"(SELECT COUNT(*),
  COALESCE(SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END), 0),
  COALESCE(SUM(CASE WHEN status = 'error' THEN 1 ELSE 0 END), 0),
  COALESCE(SUM(input_tokens), 0),
  COALESCE(SUM(output_tokens), 0),
  AVG(latency_ms),
  COALESCE(SUM(CASE WHEN classification IN ('simple', 'cache_simple', 'manual_lite') THEN 1 ELSE 0 END), 0),
  COALESCE(SUM(CASE WHEN classification IN ('medium', 'cache_medium') THEN 1 ELSE 0 END), 0),
  COALESCE(SUM(CASE WHEN classification IN ('complex', 'cache_complex', 'manual_pro') THEN 1 ELSE 0 END), 0)
  FROM request_log WHERE entry_id = ? AND timestamp >= ?)";

// Python's repr of one text.
std::string text_repr(const std::string& s) {
  // Double quotes are used only when the text has a single quote and no double quote, so it's
  // gives "it's"; otherwise single quotes are used and inner single quotes are escaped.
  const char quote = s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  // Works byte by byte, so UTF-8 passes through unchanged and only backslash, the quote, newline,
  // carriage return and tab are escaped.
  for (char c : s) {
    if (c == '\\' || c == quote) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

}  // namespace

// Decodes one code point at a time and escapes C0 and C1 controls. Newline, carriage return and
// tab get their backslash forms, and other controls become hex, so an ESC byte becomes \x1b.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = base::utf8::decode(text, pos);
    const std::string_view bytes = text.substr(start, pos - start);
    const bool control = cp < 0x20 || (cp >= 0x7f && cp < 0xa0);
    // A replacement code point decoded from bytes that are not its own encoding marks invalid
    // input, so each raw byte is hex-escaped; a genuine U+FFFD passes through.
    if (cp == base::utf8::REPLACEMENT && bytes != base::utf8::encode(base::utf8::REPLACEMENT)) {
      // Bytes that are not UTF-8 (a lone 0x9b is a terminal's CSI to some).
      for (unsigned char b : bytes) out += fmt::format("\\x{:02x}", b);
    } else if (!control) {
      out.append(bytes);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else {
      // A C1 control such as U+009B prints as \x9b, the same text as an invalid lone byte.
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    }
  }
  return out;
}

bj::object PeriodStats::to_json() const {
  return bj::object{{"total_calls", total_calls},
                    {"success", success},
                    {"error", error},
                    {"total_input_tokens", total_input_tokens},
                    {"total_output_tokens", total_output_tokens},
                    {"total_tokens", total_tokens()},
                    {"avg_latency_ms", avg_latency_ms},
                    {"flash_calls", flash_calls},
                    {"medium_calls", medium_calls},
                    {"pro_calls", pro_calls}};
}

// A period without requests gives an empty result rather than all zeros.
std::optional<PeriodStats> period_stats_blocking(stats::Connection& db, const std::string& entry_id, double since) {
  return db.run_blocking([&](SQLite::Database& d) -> std::optional<PeriodStats> {
    SQLite::Statement q(d, PERIOD_QUERY);
    q.bind(1, entry_id);
    q.bind(2, since);
    if (!q.executeStep()) return std::nullopt;
    PeriodStats s;
    s.total_calls = q.getColumn(0).getInt64();
    // A zero count returns before the other columns are read.
    if (s.total_calls == 0) return std::nullopt;
    s.success = q.getColumn(1).getInt64();
    s.error = q.getColumn(2).getInt64();
    s.total_input_tokens = q.getColumn(3).getInt64();
    s.total_output_tokens = q.getColumn(4).getInt64();
    // nearbyint in the default rounding mode: halves go to the even neighbour.
    s.avg_latency_ms =
        q.getColumn(5).isNull() ? 0 : static_cast<std::int64_t>(std::nearbyint(q.getColumn(5).getDouble()));
    s.flash_calls = q.getColumn(6).getInt64();
    s.medium_calls = q.getColumn(7).getInt64();
    s.pro_calls = q.getColumn(8).getInt64();
    return s;
  });
}

// Turns a period without requests into JSON null.
bj::value stats_json(const std::optional<PeriodStats>& stats) {
  if (!stats) return nullptr;
  return stats->to_json();
}

// An unknown policy is shown as its raw name.
std::string routing_label(const std::string& policy) {
  if (policy == "auto") return "🤖 Auto";
  if (policy == "flash_only") return "⚡ Flash";
  if (policy == "mid_only") return "🟠 Mid";
  if (policy == "pro_only") return "🔥 Pro";
  if (policy == "specific_model") return "🎯 指定";
  return policy;
}

std::string period_label(const std::string& period) {
  if (period == "daily") return "日";
  if (period == "weekly") return "周";
  if (period == "monthly") return "月";
  return period;
}

// The provider/model form needs both parts; otherwise specific_model falls back to its generic
// label.
std::string routing_text(const stats::Entry& entry) {
  if (entry.routing_policy == "specific_model" && !entry.routing_provider.empty() && !entry.routing_model.empty())
    return "🎯 " + entry.routing_provider + "/" + entry.routing_model;
  return routing_label(entry.routing_policy);
}

// Only limits above 0 are shown, so a token quota whose limit is -1 reads as unlimited. With type
// both, a daily token limit and call limit are joined by a slash after the day label.
std::string quota_text(const stats::Entry& entry) {
  if (entry.quota_type == "unlimited") return "不限";
  std::vector<std::string> parts;
  const bool tokens = entry.quota_type == "tokens" || entry.quota_type == "both";
  const bool calls = entry.quota_type == "calls" || entry.quota_type == "both";
  if (tokens && entry.quota_token_limit > 0)
    parts.push_back("Token " + stats::group_thousands(entry.quota_token_limit));
  if (calls && entry.quota_call_limit > 0) parts.push_back("Call " + stats::group_thousands(entry.quota_call_limit));
  if (parts.empty()) return "不限";
  return period_label(entry.quota_period) + "额度: " + base::text::join(parts, "/");
}

// Pieces are trimmed and empty ones dropped, so " a, ,b " gives a and b.
std::vector<std::string> split_tags(std::string_view text) {
  std::vector<std::string> tags;
  for (const std::string& piece : base::text::split(text, ",")) {
    std::string tag(base::text::strip(piece));
    if (!tag.empty()) tags.push_back(std::move(tag));
  }
  return tags;
}

// Builds Python-style list text, so a and it's show as ['a', "it's"].
std::string tags_repr(const std::vector<std::string>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) out += (i ? ", " : "") + text_repr(tags[i]);
  return out + "]";
}

// Text that starts with { after trimming is kept verbatim even if it fails to parse, with only a
// warning. Anything else is read as comma-separated key=value pairs, trimmed, with pieces lacking
// = skipped and warned about. So "a=1, b = x" maps a and b to the strings 1 and x, and input with
// no valid pair gives an empty string.
std::string parse_addition(std::string_view input, std::ostream& err) {
  if (input.empty()) return "";
  std::string_view text = base::text::strip(input);
  if (!text.empty() && text.front() == '{') {
    boost::system::error_code ec;
    bj::parse(text, ec);
    if (ec) err << "警告: --addition JSON 解析失败 (" << ec.message() << ")，保留原始字符串\n";
    return std::string(text);
  }
  bj::object pairs;
  for (const std::string& raw : base::text::split(text, ",")) {
    std::string_view piece = base::text::strip(raw);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      err << "警告: --addition 项 '" << piece << "' 缺少 '='，已跳过\n";
      continue;
    }
    std::string key(base::text::strip(piece.substr(0, eq)));
    std::string value(base::text::strip(piece.substr(eq + 1)));
    pairs[key] = value;  // a later key replaces an earlier one in its place
  }
  if (pairs.empty()) return "";
  return base::json::dump_python(pairs, /*ensure_ascii=*/false);
}

}  // namespace lumaro::cli
