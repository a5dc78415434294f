#include "compress/headroom.h"

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "base/text.h"
#include "base/utf8.h"
#include "token_counter/fallback.h"

namespace lumaro::compress::headroom {
namespace bj = boost::json;

namespace {

// Tool outputs shorter than this are never cut.
constexpr std::size_t MIN_KEEP_CHARS = 1500;

bool is_fence(std::string_view line) {
  line = base::text::lstrip(line, " \t");
  return line.starts_with("```") || line.starts_with("~~~");
}

std::string_view rtrim(std::string_view line) { return base::text::rstrip(line, " \t\r"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The lines of a text without their line ends; a final line end gives no
// empty last line (`ends_with_newline` says whether there was one).
struct Lines {
  std::vector<std::string_view> lines;
  bool ends_with_newline = false;
};

Lines split_lines(std::string_view text) {
  Lines out;
  out.ends_with_newline = !text.empty() && text.back() == '\n';
  if (out.ends_with_newline) text.remove_suffix(1);
  if (text.empty() && !out.ends_with_newline) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.lines.push_back(text.substr(start));
      return out;
    }
    out.lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string join_lines(const std::vector<std::string>& lines, bool ends_with_newline, std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  if (ends_with_newline) out += '\n';
  return out;
}

// Reads a decimal number at `pos`; nullopt when there is none.
std::optional<std::int64_t> read_number(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  std::int64_t n = 0;
  while (pos < s.size() && is_digit(s[pos]) && pos - start < 12) n = n * 10 + (s[pos++] - '0');
  if (pos == start) return std::nullopt;
  return n;
}

// Which lines are the body of a unified diff hunk, counted from each
// "@@ -a,b +c,d @@" header: those are kept byte for byte by every step.
std::vector<bool> hunk_body_lines(const std::vector<std::string_view>& lines) {
  std::vector<bool> body(lines.size(), false);
  std::int64_t old_left = 0, new_left = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (old_left > 0 || new_left > 0) {
      const char c = line.empty() ? ' ' : line[0];
      if (c == ' ' || c == '-' || c == '+' || c == '\\') {
        body[i] = true;
        if (c != '+' && c != '\\') --old_left;
        if (c != '-' && c != '\\') --new_left;
        continue;
      }
      old_left = new_left = 0;  // the counts were wrong: the hunk ended early
    }
    if (i > 0 && body[i - 1] && line.starts_with("\\")) {  // "\ No newline at end of file"
      body[i] = true;
      continue;
    }
    if (!line.starts_with("@@ -")) continue;
    std::size_t pos = 4;
    auto range = [&](std::int64_t& count) {
      if (!read_number(line, pos)) return false;
      count = 1;
      if (pos < line.size() && line[pos] == ',') {
        ++pos;
        auto n = read_number(line, pos);
        if (!n) return false;
        count = *n;
      }
      return true;
    };
    std::int64_t old_count = 0, new_count = 0;
    if (!range(old_count) || line.substr(pos, 2) != " +") continue;
    pos += 2;
    if (!range(new_count) || line.substr(pos, 3) != " @@") continue;
    old_left = old_count;
    new_left = new_count;
  }
  return body;
}

// Splits a line into its blank-separated words with their offsets.
struct Word {
  std::size_t begin, end;
};
std::vector<Word> words_of(std::string_view line, std::size_t max_words = SIZE_MAX) {
  std::vector<Word> out;
  std::size_t i = 0;
  while (i < line.size() && out.size() < max_words) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::size_t b = i;
    while (i < line.size() && line[i] != ' ') ++i;
    out.push_back({b, i});
  }
  return out;
}

// An `ls -l` line with its eight columns before the name made single-spaced;
// nullopt when it is not one or nothing changes.
std::optional<std::string> unpad_ls_line(std::string_view line) {
  if (line.size() < 12 || std::string_view("-dlpsbcD").find(line[0]) == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 1; i < 10; ++i)
    if (std::string_view("rwxsStTl-").find(line[i]) == std::string_view::npos) return std::nullopt;
  if (line[0] == 'c' || line[0] == 'b') return std::nullopt;  // "major, minor" in place of a size
  auto words = words_of(line, 8);
  if (words.size() < 8 || words[7].end + 1 >= line.size() || line[words[7].end] != ' ') return std::nullopt;
  for (std::size_t i = 1; i < 8; ++i)
    if (line.substr(words[i].begin, words[i].end - words[i].begin).find(',') != std::string_view::npos)
      return std::nullopt;
  if (!is_digit(line[words[1].begin]) || !is_digit(line[words[4].begin])) return std::nullopt;
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out.append(line.substr(w.begin, w.end - w.begin));
  }
  out += ' ';
  out.append(line.substr(words[7].end + 1));  // the name, as written
  if (out.size() >= line.size()) return std::nullopt;
  return out;
}

// A table header: at least four upper-case column names, padded apart.
std::optional<std::vector<Word>> table_header(std::string_view line) {
  if (line.find("  ") == std::string_view::npos) return std::nullopt;
  auto words = words_of(line);
  if (words.size() < 4) return std::nullopt;
  for (const auto& w : words) {
    std::string_view name = line.substr(w.begin, w.end - w.begin);
    if (!(name[0] >= 'A' && name[0] <= 'Z') && name[0] != '%') return std::nullopt;
    for (char c : name)
      if (!((c >= 'A' && c <= 'Z') || is_digit(c) || c == '%' || c == '_' || c == '-' || c == '+')) return std::nullopt;
  }
  return words;
}

// A row under `header` single-spaced, or nullopt when a cell does not sit
// under its column (the row has an empty cell: its spacing is its meaning).
std::optional<std::string> unpad_row(std::string_view line, const std::vector<Word>& header) {
  const std::size_t n = header.size();
  auto words = words_of(line, n - 1);
  if (words.size() < n - 1 || words.back().end >= line.size()) return std::nullopt;
  for (std::size_t i = 0; i < n - 1; ++i) {
    std::size_t left = i == 0 ? 0 : header[i - 1].end;
    std::size_t right = header[i + 1].begin;
    if (words[i].end <= left || words[i].begin >= right) return std::nullopt;
  }
  std::string_view rest = base::text::lstrip(line.substr(words.back().end), " ");
  if (rest.empty()) return std::nullopt;
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out.append(line.substr(w.begin, w.end - w.begin));
  }
  out += ' ';
  out.append(rest);
  return out;
}

// A `cat -n` style line: padding, a number, a tab or an arrow.
struct Numbered {
  std::size_t pad = 0;
  std::int64_t number = -1;
};
constexpr std::string_view ARROW = "\xE2\x86\x92";  // →

Numbered numbered(std::string_view line) {
  Numbered n;
  std::size_t pos = 0;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  std::size_t pad = pos;
  auto value = read_number(line, pos);
  if (!value) return n;
  if (pos < line.size() && line[pos] != '\t' && line.substr(pos, ARROW.size()) != ARROW) return n;
  n.pad = pad;
  n.number = *value;
  return n;
}

// Whether two lines are equal once their timestamp-like fields (dates,
// times of day with optional fractions) are blanked out. A time counts only
// where it starts a word: "main.c:12:34:" holds a position, not a time.
std::string timestamp_key(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  auto digits = [&](std::size_t at, std::size_t min, std::size_t max) {
    std::size_t n = 0;
    while (at + n < line.size() && is_digit(line[at + n]) && n < max) ++n;
    return n >= min ? n : 0;
  };
  while (i < line.size()) {
    bool word_start = i == 0 || !(is_alpha(line[i - 1]) || is_digit(line[i - 1]) || line[i - 1] == ':' ||
                                  line[i - 1] == '.' || line[i - 1] == '-');
    if (word_start && is_digit(line[i])) {
      std::size_t j = i;
      bool stamp = false;
      // 2026-12-15
      if (digits(j, 4, 4) == 4 && j + 10 <= line.size() && line[j + 4] == '-' && digits(j + 5, 2, 2) == 2 &&
          line[j + 7] == '-' && digits(j + 8, 2, 2) == 2) {
        j += 10;
        stamp = true;
        if (j + 1 < line.size() && (line[j] == 'T' || line[j] == ' ') && is_digit(line[j + 1])) {
          std::size_t t = j + 1;
          std::size_t h = digits(t, 1, 2);
          if (h && t + h < line.size() && line[t + h] == ':') j = t;  // a time follows
        }
      }
      // 09:41, 09:41:07, 09:41:07.123
      if (std::size_t h = digits(j, 1, 2); h && j + h < line.size() && line[j + h] == ':' && digits(j + h + 1, 2, 2)) {
        std::size_t k = j + h + 3;
        if (k < line.size() && line[k] == ':' && digits(k + 1, 2, 2)) k += 3;
        if (k < line.size() && (line[k] == '.' || line[k] == ',') && digits(k + 1, 1, 9)) k += 1 + digits(k + 1, 1, 9);
        // "12:34:" would be a position (file:line:col:), not a time.
        if (!(k < line.size() && line[k] == ':')) {
          j = k;
          stamp = true;
        }
      }
      if (stamp) {
        out += '\x01';
        i = j;
        continue;
      }
    }
    out += line[i++];
  }
  return out;
}

bool contains_ci(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && base::text::ascii_lower(text[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

// Backs up to the start of a UTF-8 sequence.
std::size_t char_boundary(std::string_view s, std::size_t pos) {
  while (pos > 0 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

// --- JSON cut along its structure -------------------------------------------

// Spans of an already validated JSON text.
struct JsonNode {
  enum Type { scalar, string, array, object } type = scalar;
  std::size_t begin = 0, end = 0;
  std::vector<std::pair<std::size_t, std::size_t>> keys;  // objects: the key's span, quotes included
  std::vector<JsonNode> children;
};

class JsonSpans {
 public:
  explicit JsonSpans(std::string_view text) : t_(text) {}
  JsonNode value() {
    skip();
    JsonNode n;
    n.begin = pos_;
    char c = t_[pos_];
    if (c == '"') {
      n.type = JsonNode::string;
      string_end();
    } else if (c == '[' || c == '{') {
      n.type = c == '[' ? JsonNode::array : JsonNode::object;
      char close = c == '[' ? ']' : '}';
      ++pos_;
      skip();
      if (t_[pos_] == close) {
        ++pos_;
      } else {
        while (true) {
          skip();
          if (n.type == JsonNode::object) {
            std::size_t kb = pos_;
            string_end();
            n.keys.emplace_back(kb, pos_);
            skip();
            ++pos_;  // ':'
          }
          n.children.push_back(value());
          skip();
          if (t_[pos_++] == close) break;  // else ','
        }
      }
    } else {
      while (pos_ < t_.size() && std::string_view(",]} \t\r\n").find(t_[pos_]) == std::string_view::npos) ++pos_;
    }
    n.end = pos_;
    return n;
  }

 private:
  void skip() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\r' || t_[pos_] == '\n')) ++pos_;
  }
  void string_end() {
    ++pos_;
    while (t_[pos_] != '"') pos_ += t_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }
  std::string_view t_;
  std::size_t pos_ = 0;
};

struct JsonLimits {
  std::size_t items;    // array items and object members kept
  std::size_t strings;  // bytes of a string kept
};

// A JSON text (an item, a member, a line of a string) that a cut keeps, as
// the text cut keeps the like line: a diagnostic, a failure above all.
bool diagnostic_item(std::string_view span) { return span.size() <= 2000 && is_diagnostic_line(span); }

// What follows a string's cut at `cut` of its escaped text `raw`: its
// diagnostic lines (split at "\n" escapes) stay (the cut one whole), with
// markers of what was left out around them.
void write_string_rest(std::string& out, std::string_view raw, std::size_t cut) {
  std::size_t omitted = 0;
  bool open_line = true;  // the text so far ends inside a line
  for (std::size_t start = 0;;) {
    std::size_t end = start;
    while (end < raw.size() && !(raw[end] == '\\' && raw[end + 1] == 'n'))
      end += raw[end] == '\\' ? (raw[end + 1] == 'u' ? 6 : 2) : 1;
    const bool last = end >= raw.size();
    if (end >= cut) {
      const std::size_t from = std::max(start, cut);
      const std::string_view part = raw.substr(from, end - from);
      if (diagnostic_item(raw.substr(start, end - start))) {
        if (omitted) {
          out += fmt::format("[... {} characters omitted ...]", omitted);
          omitted = 0;
          open_line = true;
        }
        if (from == start && open_line) out += "\\n";
        out.append(part);
        if (!last) out += "\\n";
        open_line = last;
      } else {
        omitted += base::utf8::length(part) + (last ? 0 : 2);
      }
    }
    if (last) break;
    start = end + 2;
  }
  if (omitted) out += fmt::format("[... {} characters omitted ...]", omitted);
}

void write_json(std::string& out, std::string_view text, const JsonNode& n, const JsonLimits& limits) {
  auto span = [&](std::size_t begin, std::size_t end) { return text.substr(begin, end - begin); };
  switch (n.type) {
    case JsonNode::scalar: out.append(span(n.begin, n.end)); return;
    case JsonNode::string: {
      std::string_view raw = text.substr(n.begin + 1, n.end - n.begin - 2);
      if (raw.size() <= limits.strings + 40) {
        out.append(span(n.begin, n.end));
        return;
      }
      // Cut on a character, never inside an escape.
      std::size_t cut = 0;
      while (cut < limits.strings) cut += raw[cut] == '\\' ? (raw[cut + 1] == 'u' ? 6 : 2) : 1;
      cut = char_boundary(raw, cut);
      out += '"';
      out.append(raw.substr(0, cut));
      write_string_rest(out, raw, cut);
      out += '"';
      return;
    }
    case JsonNode::array: {
      out += '[';
      const std::size_t count = n.children.size();
      const std::size_t head = count > limits.items ? std::max<std::size_t>(1, limits.items * 2 / 3) : count;
      const std::size_t tail = count > limits.items ? limits.items - head : 0;
      std::size_t omitted = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const JsonNode& item = n.children[i];
        const bool cut = i >= head && i < count - tail && !diagnostic_item(span(item.begin, item.end));
        if (cut) ++omitted;
        if (omitted && (!cut || i + 1 == count - tail)) {
          out += fmt::format("\"[... {} items omitted ...]\",", omitted);
          omitted = 0;
        }
        if (cut) continue;
        write_json(out, text, item, limits);
        out += ',';
      }
      if (out.back() == ',') out.pop_back();
      out += ']';
      return;
    }
    case JsonNode::object: {
      out += '{';
      const std::size_t count = n.children.size();
      std::size_t omitted = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const JsonNode& value = n.children[i];
        if (i >= limits.items && !diagnostic_item(span(n.keys[i].first, value.end))) {
          ++omitted;
          continue;
        }
        out.append(span(n.keys[i].first, n.keys[i].second));
        out += ':';
        write_json(out, text, value, limits);
        out += ',';
      }
      if (omitted) out += fmt::format("\"[...]\":\"{} members omitted\",", omitted);
      if (out.back() == ',') out.pop_back();
      out += '}';
      return;
    }
  }
}

// --- the message list ---------------------------------------------------------

// A message's content when it is a list of blocks; null otherwise.
template <class Value>
auto* content_list(Value& message) {
  auto* fields = message.if_object();
  auto* content = fields ? fields->if_contains("content") : nullptr;
  return content ? content->if_array() : nullptr;
}

bool is_block_of(const bj::object& block, std::string_view type) {
  auto* value = block.if_contains("type");
  return value && value->is_string() && value->get_string() == type;
}

// Calls visit(block) for each block of `type` in a message's content list.
template <class Value, class F>
void for_each_block_of(Value& message, std::string_view type, F&& visit) {
  if (auto* parts = content_list(message))
    for (auto& part : *parts)
      if (auto* block = part.if_object(); block && is_block_of(*block, type)) visit(*block);
}

enum class Kind { tool, user, system, assistant };

// One text inside the message list that may be rewritten. The estimator
// counts a list as the sum of independent parts; `unit` is the part whose
// count changes with this text (a tool result's list of blocks counts as
// one), null when the text counts on its own. Texts of the protected recent
// messages take only the lossless steps.
struct Segment {
  bj::string* text;
  Kind kind;
  const bj::value* unit = nullptr;
  bool is_protected = false;
  bool is_json = false;  // set before the lossy steps; no lossless step changes it
};

std::int64_t unit_tokens(const Segment& s) {
  return s.unit ? token_counter::estimate_tokens(token_counter::text_form(*s.unit))
                : token_counter::estimate_tokens(*s.text);
}

void add_text_parts(bj::array& parts, Kind kind, bool is_protected, std::vector<Segment>& out,
                    const bj::value* unit = nullptr) {
  for (auto& part : parts) {
    auto* block = part.if_object();
    if (!block || !is_block_of(*block, "text")) continue;
    if (auto* text = block->if_contains("text"); text && text->is_string())
      out.push_back({&text->get_string(), kind, unit, is_protected});
  }
}

// The rewritable texts of one message, by the switches.
void collect_message(bj::value& value, const CompressOptions& o, bool is_protected, std::vector<Segment>& out) {
  auto* message = value.if_object();
  if (!message) return;
  auto* role_value = message->if_contains("role");
  std::string_view role = role_value && role_value->is_string() ? std::string_view(role_value->get_string()) : "";
  std::optional<Kind> own;
  if (role == "tool") own = Kind::tool;
  else if (role == "user" && o.compress_user_messages) own = Kind::user;
  else if ((role == "system" || role == "developer") && o.compress_system_messages) own = Kind::system;
  else if (role == "assistant") own = Kind::assistant;

  auto* content = message->if_contains("content");
  if (!content) return;
  if (content->is_string()) {
    if (own) out.push_back({&content->get_string(), *own, nullptr, is_protected});
    return;
  }
  auto* parts = content->if_array();
  if (!parts) return;
  if (own) add_text_parts(*parts, *own, is_protected, out);
  // Tool results ride in user messages; their text is tool output whatever
  // the user switch says. Their ids and order are not touched.
  for_each_block_of(value, "tool_result", [&](bj::object& block) {
    auto* inner = block.if_contains("content");
    if (!inner) return;
    if (inner->is_string()) out.push_back({&inner->get_string(), Kind::tool, nullptr, is_protected});
    else if (auto* inner_parts = inner->if_array()) add_text_parts(*inner_parts, Kind::tool, is_protected, out, inner);
  });
}

// The rewritable texts of every message, each marked protected when it is
// in the recent tail.
std::vector<Segment> collect(bj::array& messages, const CompressOptions& o) {
  std::vector<Segment> out;
  std::size_t protect = static_cast<std::size_t>(std::max<std::int64_t>(0, o.protect_recent));
  std::size_t end = messages.size() > protect ? messages.size() - protect : 0;
  for (std::size_t i = 0; i < messages.size(); ++i) collect_message(messages[i], o, i >= end, out);
  return out;
}

// Applies fn to each segment that `pick` accepts and keeps `tokens`, the
// count of the whole list, up to date; true when one changed.
template <class Pick, class F>
bool apply(std::vector<Segment>& segments, std::int64_t& tokens, Pick&& pick, F&& fn) {
  bool changed = false;
  for (auto& s : segments) {
    if (!pick(s)) continue;
    std::string next = fn(std::string_view(*s.text));
    if (next.size() < s.text->size()) {
      std::int64_t old_tokens = unit_tokens(s);
      *s.text = next;
      tokens += unit_tokens(s) - old_tokens;
      changed = true;
    }
  }
  return changed;
}

void note(std::vector<std::string>& transforms, std::string_view name) {
  if (std::find(transforms.begin(), transforms.end(), name) == transforms.end()) transforms.emplace_back(name);
}

// The steps that change no information, in their order.
void lossless_steps(std::vector<Segment>& segments, std::int64_t& tokens, const CompressConfig& cfg,
                    std::vector<std::string>& transforms) {
  auto any = [](const Segment&) { return true; };
  if (cfg.json_noise_removal &&
      apply(segments, tokens, any, [](std::string_view t) { return compact_json(t).value_or(std::string(t)); }))
    note(transforms, JSON_COMPACT);
  if (cfg.whitespace_normalization) {
    if (apply(segments, tokens, any, unpad_line_numbers)) note(transforms, NUMBER_PADDING);
    if (apply(segments, tokens, any, unpad_columns)) note(transforms, COLUMN_PADDING);
    if (apply(segments, tokens, any, normalize_whitespace)) note(transforms, WHITESPACE);
  }
}

// The blocks of a tool result's content list: where an agent puts the
// `cache_control` marker of its prompt cache, on a different message each
// turn.
template <class Value, class F>
void for_each_tool_result_block(Value& message, F&& visit) {
  for_each_block_of(message, "tool_result", [&](auto& block) {
    auto* inner = block.if_contains("content");
    if (auto* inner_parts = inner ? inner->if_array() : nullptr)
      for (auto& inner_part : *inner_parts)
        if (auto* inner_block = inner_part.if_object()) visit(*inner_block);
  });
}

// The message as its form is judged: without the cache markers inside tool
// results, which the estimate of such a list would otherwise count, so that
// a message near the threshold would be rewritten on one turn and sent as it
// came on the next. Null when there is none to leave out.
std::optional<bj::value> without_cache_markers(const bj::value& message) {
  bool marked = false;
  for_each_tool_result_block(message,
                             [&](const bj::object& block) { marked = marked || block.contains("cache_control"); });
  if (!marked) return std::nullopt;
  bj::value bare = message;
  for_each_tool_result_block(bare, [](bj::object& block) { block.erase("cache_control"); });
  return bare;
}

// The texts the steps rewrote in `from` go to the same places in `to`, a
// message of the same shape (it differs only in its cache markers).
void copy_texts(bj::value& from, bj::value& to, const CompressOptions& options) {
  std::vector<Segment> source, target;
  collect_message(from, options, true, source);
  collect_message(to, options, true, target);
  for (std::size_t k = 0; k < source.size() && k < target.size(); ++k) *target[k].text = *source[k].text;
}

// The lossless steps message by message, each judged on its own estimate:
// one below the threshold, or one the steps would make larger (a shorter
// text can be estimated higher when it changes kind), stays as it came.
// `out` is a copy of `in`; gives the change of the estimate (never above 0),
// judged, like the form, without the cache markers.
std::int64_t per_message(const bj::array& in, bj::array& out, const CompressOptions& options, const CompressConfig& cfg,
                         std::vector<std::string>& transforms) {
  std::int64_t change = 0;
  std::vector<Segment> segments;
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::optional<bj::value> bare = without_cache_markers(out[i]);
    bj::value& judged = bare ? *bare : out[i];
    const std::int64_t own = token_counter::estimate_message_tokens(judged);
    if (own < options.min_tokens) continue;
    segments.clear();
    collect_message(judged, options, /*is_protected=*/true, segments);
    std::int64_t after = own;
    std::vector<std::string> steps;
    lossless_steps(segments, after, cfg, steps);
    if (after > own) {
      out[i] = in[i];
      continue;
    }
    if (bare) copy_texts(*bare, out[i], options);
    change += after - own;
    for (const auto& step : steps) note(transforms, step);
  }
  return change;
}

bool looks_like_json(std::string_view text) {
  std::string_view body = base::text::lstrip(text, " \t\r\n");
  return body.starts_with('{') || body.starts_with('[');
}

bool parses_as_json(std::string_view text) {
  if (!looks_like_json(text)) return false;
  boost::system::error_code ec;
  (void)bj::parse(text, ec);
  return !ec;
}

}  // namespace

std::string_view version() { return "1.1.0"; }

std::string normalize_whitespace(std::string_view text) {
  Lines split = split_lines(text);
  auto body = hunk_body_lines(split.lines);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < split.lines.size(); ++i) {
    if (i) out += '\n';
    out.append(body[i] ? split.lines[i] : rtrim(split.lines[i]));
  }
  if (split.ends_with_newline) out += '\n';
  return out;
}

std::optional<std::string> compact_json(std::string_view text) {
  if (!parses_as_json(text)) return std::nullopt;
  // Lexical: drop white space outside strings, so that numbers and escapes
  // stay exactly as written (a parse and re-dump would round big numbers).
  std::string out;
  out.reserve(text.size());
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  if (out.size() >= text.size()) return std::nullopt;
  return out;
}

std::string unpad_line_numbers(std::string_view text) {
  Lines split = split_lines(text);
  auto body = hunk_body_lines(split.lines);
  std::vector<Numbered> marks(split.lines.size());
  for (std::size_t i = 0; i < split.lines.size(); ++i)
    if (!body[i]) marks[i] = numbered(split.lines[i]);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < split.lines.size()) {
    std::size_t j = i + 1;
    if (marks[i].number >= 0)
      while (j < split.lines.size() && marks[j].number == marks[j - 1].number + 1) ++j;
    const bool run = marks[i].number >= 0 && j - i >= 3;
    for (std::size_t k = i; k < j; ++k) {
      if (k) out += '\n';
      out.append(run ? split.lines[k].substr(marks[k].pad) : split.lines[k]);
    }
    i = j;
  }
  if (split.ends_with_newline) out += '\n';
  return out;
}

std::string unpad_columns(std::string_view text) {
  Lines split = split_lines(text);
  auto body = hunk_body_lines(split.lines);
  std::vector<std::string> out_lines;
  out_lines.reserve(split.lines.size());
  std::optional<std::vector<Word>> header;
  for (std::size_t i = 0; i < split.lines.size(); ++i) {
    std::string_view line = split.lines[i];
    if (body[i]) {
      header.reset();
      out_lines.emplace_back(line);
      continue;
    }
    if (header) {
      if (auto row = unpad_row(line, *header)) {
        out_lines.push_back(std::move(*row));
        continue;
      }
      header.reset();
    }
    if (auto ls = unpad_ls_line(line)) {
      out_lines.push_back(std::move(*ls));
      continue;
    }
    if ((header = table_header(line))) {
      std::string joined;
      for (const auto& w : *header) {
        if (!joined.empty()) joined += ' ';
        joined.append(line.substr(w.begin, w.end - w.begin));
      }
      out_lines.push_back(std::move(joined));
      continue;
    }
    out_lines.emplace_back(line);
  }
  return join_lines(out_lines, split.ends_with_newline, text.size());
}

std::string crush_structured(std::string_view text) {
  if (auto compact = compact_json(text)) return *compact;
  std::string normal = normalize_whitespace(text);
  return normal.size() < text.size() ? normal : std::string(text);
}

std::string fold_repeated_lines(std::string_view text) {
  Lines split = split_lines(text);
  const auto& lines = split.lines;
  auto body = hunk_body_lines(lines);
  std::vector<bool> fenced(lines.size(), false);
  bool in_fence = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_fence(lines[i])) in_fence = !in_fence, fenced[i] = true;
    else fenced[i] = in_fence || body[i];
  }
  std::string out;
  out.reserve(text.size());
  bool first = true;
  auto put = [&](std::string_view line) {
    if (!first) out += '\n';
    out.append(line);
    first = false;
  };
  std::size_t i = 0;
  while (i < lines.size()) {
    if (fenced[i] || rtrim(lines[i]).empty()) {
      put(lines[i++]);
      continue;
    }
    std::string_view line = rtrim(lines[i]);
    std::size_t j = i + 1;
    while (j < lines.size() && !fenced[j] && rtrim(lines[j]) == line) ++j;
    if (j - i >= 3) {
      put(lines[i]);
      put(fmt::format("[... previous line repeated {} more times ...]", j - i - 1));
      i = j;
      continue;
    }
    const std::string key = timestamp_key(line);
    j = i + 1;
    if (key.find('\x01') != std::string::npos)
      while (j < lines.size() && !fenced[j] && timestamp_key(rtrim(lines[j])) == key) ++j;
    if (j - i >= 4 && !states_failure(line)) {
      put(lines[i]);
      put(fmt::format("[... {} similar lines omitted ...]", j - i - 2));
      put(lines[j - 1]);
    } else {
      for (std::size_t k = i; k < j; ++k) put(lines[k]);
    }
    i = j;
  }
  if (split.ends_with_newline) out += '\n';
  return out;
}

bool is_diagnostic_line(std::string_view line) {
  for (std::string_view word : {"error", "warning", "fail", "traceback"})
    if (contains_ci(line, word)) return true;
  if (states_failure(line)) return true;
  // file:line: — a name ending in a letter, ')' or '_', a colon, digits, a colon.
  for (std::size_t i = 1; i + 2 < line.size(); ++i) {
    if (line[i] != ':' || !is_digit(line[i + 1])) continue;
    char before = line[i - 1];
    if (!(is_alpha(before) || before == '_' || before == ')')) continue;
    std::size_t k = i + 1;
    while (k < line.size() && is_digit(line[k])) ++k;
    if (k < line.size() && line[k] == ':') return true;
  }
  return false;
}

std::string keep_head_and_tail(std::string_view text, std::size_t keep_chars) {
  if (keep_chars >= text.size()) return std::string(text);
  std::size_t head_end = char_boundary(text, keep_chars * 2 / 3);
  if (std::size_t nl = text.rfind('\n', head_end); nl != std::string_view::npos && nl > head_end / 2) head_end = nl;
  std::size_t tail_start = char_boundary(text, text.size() - keep_chars / 3);
  if (std::size_t nl = text.find('\n', tail_start);
      nl != std::string_view::npos && nl < text.size() - 1 && nl - tail_start < keep_chars / 6)
    tail_start = nl + 1;
  if (tail_start <= head_end) return std::string(text);

  // The part cut, in lines: diagnostics and their neighbours stay.
  std::string_view middle = text.substr(head_end, tail_start - head_end);
  if (middle.starts_with('\n')) middle.remove_prefix(1);
  if (middle.ends_with('\n')) middle.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = middle.find('\n', start);
    lines.push_back(middle.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::vector<bool> keep(lines.size(), false);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].size() > 2000 || !is_diagnostic_line(lines[i])) continue;
    for (std::size_t k = i > 0 ? i - 1 : 0; k <= std::min(lines.size() - 1, i + 2); ++k) keep[k] = true;
  }
  std::string out(text.substr(0, head_end));
  for (std::size_t i = 0; i < lines.size();) {
    std::size_t j = i;
    while (j < lines.size() && keep[j] == keep[i]) ++j;
    if (keep[i]) {
      for (std::size_t k = i; k < j; ++k) out.append("\n").append(lines[k]);
    } else {
      std::size_t chars = 0;
      for (std::size_t k = i; k < j; ++k) chars += base::utf8::length(lines[k]) + 1;
      out += fmt::format("\n[... {} lines, {} characters omitted ...]", j - i, chars);
    }
    i = j;
  }
  out += '\n';
  out.append(text.substr(tail_start));
  if (out.size() >= text.size()) return std::string(text);
  return out;
}

std::optional<std::string> cut_json(std::string_view text, std::size_t keep_chars) {
  if (!parses_as_json(text)) return std::nullopt;
  JsonNode root = JsonSpans(text).value();
  static constexpr JsonLimits LADDER[] = {{64, 4096}, {32, 2048}, {16, 1024}, {8, 512}, {4, 256}, {2, 128}};
  std::string out;
  for (const auto& limits : LADDER) {
    out.clear();
    write_json(out, text, root, limits);
    if (out.size() <= keep_chars) break;
  }
  return out;
}

Compressed compress(const bj::array& messages, const CompressOptions& options, const CompressConfig* config) {
  static const CompressConfig defaults;
  const CompressConfig& cfg = config ? *config : defaults;
  Compressed result;
  result.messages = messages;
  result.tokens_before =
      options.tokens_before ? *options.tokens_before : token_counter::estimate_messages_tokens(messages);
  result.tokens_after = result.tokens_before;
  if (result.tokens_before < options.min_tokens || result.tokens_before == 0) return result;

  if (options.per_message) {
    result.tokens_after += per_message(messages, result.messages, options, cfg, result.transforms);
    result.tokens_saved = result.tokens_before - result.tokens_after;
    result.compression_ratio = static_cast<double>(result.tokens_saved) / static_cast<double>(result.tokens_before);
    return result;
  }

  std::vector<Segment> segments = collect(result.messages, options);
  // Counted once whole; every rewrite then adjusts the count by the part it
  // changed, so long lists are not estimated again after each cut.
  std::int64_t after = result.tokens_before;

  // Lossless, on every message.
  lossless_steps(segments, after, cfg, result.transforms);

  // Lossy, on tool outputs outside the protected tail, each sized from its
  // own length and the ratio.
  if (options.target_ratio && cfg.tool_output_crusher) {
    const double ratio = std::clamp(*options.target_ratio, 0.0, 1.0);
    auto keep_of = [ratio](std::size_t size) {
      return std::max(MIN_KEEP_CHARS, static_cast<std::size_t>(std::ceil(ratio * static_cast<double>(size))));
    };
    for (auto& s : segments)
      if (s.kind == Kind::tool && !s.is_protected) s.is_json = parses_as_json(*s.text);
    auto lossy = [](const Segment& s) { return s.kind == Kind::tool && !s.is_protected; };
    auto text_output = [&](const Segment& s) { return lossy(s) && !s.is_json; };
    if (apply(segments, after, text_output, fold_repeated_lines)) note(result.transforms, LINE_FOLDING);
    auto long_json = [&](const Segment& s) { return lossy(s) && s.is_json && s.text->size() > MIN_KEEP_CHARS; };
    if (apply(segments, after, long_json,
              [&](std::string_view t) { return cut_json(t, keep_of(t.size())).value_or(std::string(t)); }))
      note(result.transforms, JSON_CUT);
    auto long_text = [&](const Segment& s) {
      return text_output(s) && s.text->size() > MIN_KEEP_CHARS &&
             std::string_view(*s.text).find("```") == std::string_view::npos;
    };
    if (apply(segments, after, long_text, [&](std::string_view t) { return keep_head_and_tail(t, keep_of(t.size())); }))
      note(result.transforms, HEAD_TAIL);
  }
  result.tokens_after = after;
  result.tokens_saved = result.tokens_before - after;
  result.compression_ratio = static_cast<double>(result.tokens_saved) / static_cast<double>(result.tokens_before);
  return result;
}

namespace {
bool is_image_part(const bj::value& v) {
  auto* o = v.if_object();
  return o && (is_block_of(*o, "image") || is_block_of(*o, "image_url"));
}
}  // namespace

bool has_images(const bj::array& messages) {
  for (const auto& m : messages) {
    auto* o = m.if_object();
    auto* content = o ? o->if_contains("content") : nullptr;
    if (!content) continue;
    if (is_image_part(*content)) return true;
    if (auto* parts = content->if_array())
      if (std::any_of(parts->begin(), parts->end(), is_image_part)) return true;
  }
  return false;
}

bj::array lower_image_detail(const bj::array& messages, std::string_view provider) {
  bj::array out = messages;
  if (provider != "openai") return out;
  for (auto& m : out) {
    for_each_block_of(m, "image_url", [](bj::object& block) {
      auto* image = block.if_contains("image_url");
      auto* fields = image ? image->if_object() : nullptr;
      if (!fields) return;
      auto* detail = fields->if_contains("detail");
      if (!detail || (detail->is_string() && (detail->get_string() == "high" || detail->get_string() == "auto")))
        (*fields)["detail"] = "low";
    });
  }
  return out;
}

PromptFeatures extract_prompt_features(std::string_view prompt, std::string_view model) {
  PromptFeatures f;
  f.prompt_tokens = token_counter::estimate_tokens(base::utf8::cut(prompt, 2000));
  return f;
}

bool load_text_model(std::string_view repo_id, std::string_view device) { return true; }

}  // namespace lumaro::compress::headroom
