#include "compress/headroom.h"

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "base/utf8.h"
#include "token_counter/fallback.h"

namespace lumaro::compress::headroom {
namespace bj = boost::json;

namespace {

// Tool outputs shorter than this are never cut to head and tail.
constexpr std::size_t MIN_KEEP_CHARS = 1500;
// Average bytes per estimated token when sizing a cut.
constexpr double BYTES_PER_TOKEN = 3.6;

bool is_fence(std::string_view line) {
  line = base::text::lstrip(line, " \t");
  return line.starts_with("```") || line.starts_with("~~~");
}

std::string_view rtrim(std::string_view line) { return base::text::rstrip(line, " \t\r"); }

template <class F>
void for_each_line(std::string_view text, F&& fn) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      fn(text.substr(start), false);
      return;
    }
    fn(text.substr(start, nl - start), true);
    start = nl + 1;
  }
}

// Whether two lines are equal once every run of digits counts as one
// digit, so log lines that differ only in times, counters or ids match.
bool same_but_digits(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      while (i < a.size() && digit(a[i])) ++i;
      while (j < b.size() && digit(b[j])) ++j;
      continue;
    }
    if (a[i] != b[j]) return false;
    ++i, ++j;
  }
  return i == a.size() && j == b.size();
}

// Backs up to the start of a UTF-8 sequence.
std::size_t char_boundary(std::string_view s, std::size_t pos) {
  while (pos > 0 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

enum class Kind { Tool, User, System, Assistant };

// One text inside the message list that may be rewritten. The estimator
// counts a list as the sum of independent parts; `unit` is the part whose
// count changes with this text (a tool result's list of blocks counts as
// one), null when the text counts on its own.
struct Segment {
  bj::string* text;
  Kind kind;
  const bj::value* unit = nullptr;
};

std::int64_t unit_tokens(const Segment& s) {
  return s.unit ? token_counter::estimate_tokens(token_counter::text_form(*s.unit))
                : token_counter::estimate_tokens(*s.text);
}

void add_text_parts(bj::array& parts, Kind kind, std::vector<Segment>& out, const bj::value* unit = nullptr) {
  for (auto& part : parts) {
    auto* block = part.if_object();
    if (!block) continue;
    auto* type = block->if_contains("type");
    if (!type || !type->is_string() || type->get_string() != "text") continue;
    if (auto* text = block->if_contains("text"); text && text->is_string())
      out.push_back({&text->get_string(), kind, unit});
  }
}

// The rewritable texts of the unprotected messages, by the switches.
std::vector<Segment> collect(bj::array& messages, const CompressOptions& o) {
  std::vector<Segment> out;
  std::size_t protect = static_cast<std::size_t>(std::max<std::int64_t>(0, o.protect_recent));
  std::size_t end = messages.size() > protect ? messages.size() - protect : 0;
  for (std::size_t i = 0; i < end; ++i) {
    auto* message = messages[i].if_object();
    if (!message) continue;
    auto* role_value = message->if_contains("role");
    std::string_view role = role_value && role_value->is_string() ? std::string_view(role_value->get_string()) : "";
    std::optional<Kind> own;
    if (role == "tool") own = Kind::Tool;
    else if (role == "user" && o.compress_user_messages) own = Kind::User;
    else if ((role == "system" || role == "developer") && o.compress_system_messages) own = Kind::System;
    else if (role == "assistant") own = Kind::Assistant;

    auto* content = message->if_contains("content");
    if (!content) continue;
    if (content->is_string()) {
      if (own) out.push_back({&content->get_string(), *own});
      continue;
    }
    auto* parts = content->if_array();
    if (!parts) continue;
    if (own) add_text_parts(*parts, *own, out);
    // Tool results ride in user messages; their text is tool output whatever
    // the user switch says. Their ids and order are not touched.
    for (auto& part : *parts) {
      auto* block = part.if_object();
      if (!block) continue;
      auto* type = block->if_contains("type");
      if (!type || !type->is_string() || type->get_string() != "tool_result") continue;
      auto* inner = block->if_contains("content");
      if (!inner) continue;
      if (inner->is_string()) out.push_back({&inner->get_string(), Kind::Tool});
      else if (auto* inner_parts = inner->if_array()) add_text_parts(*inner_parts, Kind::Tool, out, inner);
    }
  }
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

}  // namespace

std::string_view version() { return "1.0.0"; }

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_fence = false;
  int blank_run = 0;
  bool any_line = false;
  for_each_line(text, [&](std::string_view line, bool) {
    std::string_view trimmed = rtrim(line);
    if (is_fence(trimmed)) {
      in_fence = !in_fence;
      blank_run = 0;
    } else if (!in_fence && trimmed.empty()) {
      // Outside code, a run of blank lines says no more than one does.
      if (++blank_run > 1) return;
    } else {
      blank_run = 0;
    }
    if (any_line) out += '\n';
    out.append(trimmed);
    any_line = true;
  });
  // A text that ended with a line end keeps one.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!text.empty() && (text.back() == '\n' || text.back() == '\r')) out += '\n';
  return out;
}

std::optional<std::string> compact_json(std::string_view text) {
  const std::string_view body = base::text::lstrip(text, " \t\r\n");
  if (!body.starts_with('{') && !body.starts_with('[')) return std::nullopt;
  boost::system::error_code ec;
  (void)bj::parse(text, ec);
  if (ec) return std::nullopt;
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

std::string crush_structured(std::string_view text) {
  if (auto compact = compact_json(text)) return *compact;
  std::string normal = normalize_whitespace(text);
  return normal.size() < text.size() ? normal : std::string(text);
}

std::string fold_repeated_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  bool trailing_newline = !text.empty() && text.back() == '\n';
  for_each_line(trailing_newline ? text.substr(0, text.size() - 1) : text,
                [&](std::string_view line, bool) { lines.push_back(line); });
  std::vector<bool> fenced(lines.size(), false);
  bool in_fence = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_fence(lines[i])) in_fence = !in_fence, fenced[i] = true;
    else fenced[i] = in_fence;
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
    std::string_view key = rtrim(lines[i]);
    std::size_t j = i + 1;
    bool identical = true;
    while (j < lines.size() && !fenced[j] && same_but_digits(rtrim(lines[j]), key)) {
      identical = identical && rtrim(lines[j]) == rtrim(lines[i]);
      ++j;
    }
    std::size_t run = j - i;
    if (identical && run >= 3) {
      put(lines[i]);
      put(fmt::format("[... previous line repeated {} more times ...]", run - 1));
    } else if (!identical && run >= 4) {
      put(lines[i]);
      put(fmt::format("[... {} similar lines omitted ...]", run - 2));
      put(lines[j - 1]);
    } else {
      for (std::size_t k = i; k < j; ++k) put(lines[k]);
    }
    i = j;
  }
  if (trailing_newline) out += '\n';
  return out;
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
  std::string_view cut = text.substr(head_end, tail_start - head_end);
  std::size_t lines = static_cast<std::size_t>(std::count(cut.begin(), cut.end(), '\n'));
  std::string out(text.substr(0, head_end));
  out += fmt::format("\n[... {} lines, {} characters omitted ...]\n", lines, base::utf8::length(cut));
  out.append(text.substr(tail_start));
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

  std::vector<Segment> segments = collect(result.messages, options);
  auto any = [](const Segment&) { return true; };
  auto tool = [](const Segment& s) { return s.kind == Kind::Tool; };
  // Counted once whole; every rewrite then adjusts the count by the part it
  // changed, so long lists are not estimated again after each cut.
  std::int64_t after = result.tokens_before;

  if (cfg.json_noise_removal &&
      apply(segments, after, any, [](std::string_view t) { return compact_json(t).value_or(std::string(t)); }))
    note(result.transforms, JSON_COMPACT);
  if (cfg.whitespace_normalization && apply(segments, after, any, normalize_whitespace))
    note(result.transforms, WHITESPACE);

  if (options.target_ratio && cfg.tool_output_crusher) {
    double ratio = std::clamp(*options.target_ratio, 0.0, 1.0);
    auto target = static_cast<std::int64_t>(std::ceil(ratio * static_cast<double>(result.tokens_before)));
    if (after > target && apply(segments, after, tool, fold_repeated_lines)) note(result.transforms, LINE_FOLDING);
    if (after > target) {
      std::vector<Segment*> longest;
      for (auto& s : segments)
        if (s.kind == Kind::Tool && s.text->size() > MIN_KEEP_CHARS &&
            std::string_view(*s.text).find("```") == std::string_view::npos)
          longest.push_back(&s);
      std::stable_sort(longest.begin(), longest.end(),
                       [](const Segment* a, const Segment* b) { return a->text->size() > b->text->size(); });
      for (Segment* s : longest) {
        if (after <= target) break;
        auto excess = static_cast<std::size_t>(static_cast<double>(after - target) * BYTES_PER_TOKEN);
        std::size_t size = s->text->size();
        std::size_t keep = size > excess + MIN_KEEP_CHARS ? size - excess : MIN_KEEP_CHARS;
        std::string cut = keep_head_and_tail(std::string_view(*s->text), keep);
        if (cut.size() >= size) continue;
        std::int64_t old_tokens = unit_tokens(*s);
        *s->text = cut;
        after += unit_tokens(*s) - old_tokens;
        note(result.transforms, HEAD_TAIL);
      }
    }
  }
  result.tokens_after = after;
  result.tokens_saved = result.tokens_before - after;
  result.compression_ratio = static_cast<double>(result.tokens_saved) / static_cast<double>(result.tokens_before);
  return result;
}

namespace {
bool is_image_part(const bj::value& v) {
  auto* o = v.if_object();
  if (!o) return false;
  auto* type = o->if_contains("type");
  return type && type->is_string() && (type->get_string() == "image" || type->get_string() == "image_url");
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
    auto* o = m.if_object();
    auto* content = o ? o->if_contains("content") : nullptr;
    auto* parts = content ? content->if_array() : nullptr;
    if (!parts) continue;
    for (auto& part : *parts) {
      auto* block = part.if_object();
      if (!block || !is_image_part(part) || block->at("type").get_string() != "image_url") continue;
      auto* image = block->if_contains("image_url");
      auto* fields = image ? image->if_object() : nullptr;
      if (!fields) continue;
      auto* detail = fields->if_contains("detail");
      if (!detail || (detail->is_string() && (detail->get_string() == "high" || detail->get_string() == "auto")))
        (*fields)["detail"] = "low";
    }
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
