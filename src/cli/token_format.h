// What the token commands compute and show besides the entry itself: the
// period statistics of an entry from request_log, the routing and quota
// texts, the `--addition` parser and the tag list. Stateless functions; the
// statistics read blocks on SQLite.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "stats/connection.h"
#include "stats/entry.h"

namespace lumaro::cli {

// One entry's use in one period, from the request_log rows at or after `since`.
struct PeriodStats {
  std::int64_t total_calls = 0;
  std::int64_t success = 0;
  std::int64_t error = 0;
  std::int64_t total_input_tokens = 0;
  std::int64_t total_output_tokens = 0;
  std::int64_t avg_latency_ms = 0;  // nearest whole number, halves to even
  std::int64_t flash_calls = 0;
  std::int64_t medium_calls = 0;
  std::int64_t pro_calls = 0;

  std::int64_t total_tokens() const { return total_input_tokens + total_output_tokens; }
  boost::json::object to_json() const;
};

// std::nullopt when the entry has no row in the period.
std::optional<PeriodStats> period_stats_blocking(stats::Connection& db, const std::string& entry_id, double since);
boost::json::value stats_json(const std::optional<PeriodStats>& stats);

// "🎯 <provider>/<model>" for a pinned model, else the policy's label.
std::string routing_text(const stats::Entry& entry);
// "<period>额度: Token 1,000/Call 5", or "不限".
std::string quota_text(const stats::Entry& entry);
// A policy's or a period's label; an unknown value unchanged.
std::string routing_label(const std::string& policy);
std::string period_label(const std::string& period);

// The text with its control characters (C0, DEL and C1) written as escapes
// ("\n", "\t", "\r", else "\x1b" and the like), so that a name shown in
// the terminal cannot steer it.
std::string escape_controls(std::string_view text);

// Comma-separated tags, each trimmed, empty ones dropped.
std::vector<std::string> split_tags(std::string_view text);
// Python's repr of a list of texts: ['a', 'b'].
std::string tags_repr(const std::vector<std::string>& tags);

// The `--addition` value as the `additional` text: empty for empty input; a
// value starting with "{" kept as given (warned about on `err` when it is not
// JSON); otherwise key=value pairs as a JSON object text, pieces without "="
// skipped with a warning; empty when no pair is left.
std::string parse_addition(std::string_view input, std::ostream& err);

}  // namespace lumaro::cli
