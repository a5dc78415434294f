#include "router/classifier_text.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "router/classifier_prompts.h"
#include "router/request_text.h"
#include "token_counter/fallback.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace lumaro::router {
namespace {

namespace bj = boost::json;
namespace utf8 = base::utf8;

const base::Logger& classifier_text_log() {
  static const base::Logger logger = base::logger("lumaro.classifier");
  return logger;
}

constexpr std::array<std::string_view, 68> TRIVIAL_EXACT = {
    "✅",       "否",      "嗯",      "好",       "对",        "是",         "行",           "👌",
    "👍",       "🙏",       "不对",    "不是",     "了解",      "再见",       "可以",         "嗯嗯",
    "好吧",    "好嘞",    "好的",    "当然",     "感谢",      "懂了",       "拜拜",         "收到",
    "明白",    "是的",    "没错",    "继续",     "行吧",      "谢谢",       "明白了",       "没问题",
    "知道了",  "辛苦了",  "go on",   "go ahead", "thank you", "never mind", "that's right", "please continue",
    "1",       "2",       "3",       "k",        "n",         "y",          "kk",           "no",
    "ok",      "lol",     "nvm",     "pls",      "plz",       "thx",        "yep",          "yes",
    "haha",    "hehe",    "next",    "nope",     "okay",      "sure",       "right",        "thanks",
    "correct", "exactly", "proceed", "continue",
};

// Python's \s on text: ASCII white space plus the Unicode separators.
constexpr std::string_view PY_SPACE = R"([\t\n\x{0b}\f\r \x{1c}-\x{1f}\x{85}\p{Z}])";

const std::vector<std::unique_ptr<RE2>>& trivial_patterns() {
  static const auto patterns = [] {
    RE2::Options opts;
    opts.set_case_sensitive(false);
    opts.set_log_errors(false);
    const std::string sources[] = {
        R"(^(yes|no|ok|okay|sure|sure thing|alright|fine|got it|gotcha|I see)$)",
        R"(^(对|是|好|行|嗯|哦|啊|是的|对的|好的|行吧|没错|收到|明白|了解|知道了|明白了|没问题|不着急)$)",
        R"(^(继续|接着|往下|下一步|然后呢|继续吧|请继续|继续说|go on|continue|proceed|next)$)",
        R"(^(谢谢|感谢|thank you|thanks|thx|much appreciated|ty)$)",
        R"(^(把.{1,20}改成.{1,20}|将.{1,20}改为.{1,20}|换成.{1,30})$)",
        R"(^(哪个|哪[个种条]?))" + std::string(PY_SPACE) + R"(*.{0,30}\?$)",
    };
    std::vector<std::unique_ptr<RE2>> out;
    for (const auto& source : sources) {
      out.push_back(std::make_unique<RE2>(source, opts));
      if (!out.back()->ok()) throw std::logic_error("bad trivial pattern: " + out.back()->error());
    }
    return out;
  }();
  return patterns;
}

const RE2& edit_instruction() {
  static const RE2 re(R"(^(把|将|替换|改).{1,30}(成|为|→|->).{1,30}$)");
  return re;
}

constexpr std::array<std::string_view, 8> NOT_TRIVIAL_WORDS = {"设计", "架构", "分析",   "为什么",
                                                               "how",  "why",  "design", "architect"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_trivial_text(std::string_view text) {
  const std::string lowered = base::text::lower(text);
  if (std::find(TRIVIAL_EXACT.begin(), TRIVIAL_EXACT.end(), lowered) != TRIVIAL_EXACT.end()) return true;
  for (const auto& re : trivial_patterns())
    if (RE2::FullMatch(lowered, *re)) return true;
  if (utf8::length(text) < 15 && !contains(text, "`") &&
      std::none_of(NOT_TRIVIAL_WORDS.begin(), NOT_TRIVIAL_WORDS.end(),
                   [&](std::string_view w) { return contains(lowered, w); }))
    return true;
  return RE2::FullMatch(text, edit_instruction());
}

// The text of a user message, trimmed.
std::string user_text(const bj::object& message) {
  return std::string(base::text::strip(classifier_content_text(message_content(message))));
}

// Python's s[-n:].
std::string_view last_chars(std::string_view text, std::size_t n) {
  const std::size_t len = utf8::length(text);
  return n >= len ? text : utf8::substr(text, len - n);
}

std::string head_marker_tail(std::string_view text, std::size_t head, std::size_t tail) {
  std::string out(utf8::cut(text, head));
  out += OMISSION_MARKER;
  out += last_chars(text, tail);
  return out;
}

std::string type_named_in(std::string_view text) {
  if (contains(text, "complex")) return "complex";
  if (contains(text, "medium")) return "medium";
  return "simple";
}

bool is_enabled(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A number as Python's float() takes it: a JSON number, a boolean, or a
// string holding a finite decimal number.
std::optional<double> as_number(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return std::isfinite(v.get_double()) ? std::optional(v.get_double()) : std::nullopt;
  if (v.is_bool()) return v.get_bool() ? 1.0 : 0.0;
  if (!v.is_string()) return std::nullopt;
  std::string_view s = base::text::strip(v.get_string());
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Drops a Markdown code fence around the answer.
std::string unfenced(std::string_view text) {
  std::string_view t = base::text::strip(text);
  if (!t.starts_with("```")) return std::string(t);
  std::vector<std::string> lines = base::text::split(t, "\n");
  if (lines.size() < 2) return std::string(t);
  lines.erase(lines.begin());
  if (base::text::strip(lines.back()) == "```") lines.pop_back();
  return std::string(base::text::strip(base::text::join(lines, "\n")));
}

}  // namespace

bool is_trivially_simple(const RequestView& request) {
  if (!request.classifier_text.empty()) return is_trivial_text(request.classifier_text);
  const auto& users = request.user_positions;
  for (auto it = users.rbegin(); it != users.rend(); ++it) {
    if (it == users.rbegin()) continue;  // the last one, read above
    std::string text = user_text(request.messages[*it].get_object());
    if (!text.empty()) return is_trivial_text(text);
  }
  return false;
}

std::string extract_conversation(const RequestView& request) {
  const std::string& last = request.classifier_text;
  if (last.empty()) return "（无用户消息）";
  std::string request_text = utf8::length(last) > MAX_CONVERSATION_CHARS
                                 ? std::string(utf8::cut(last, MAX_CONVERSATION_CHARS)) + "\n...[truncated]"
                                 : last;

  // Earlier user messages, from the one before the list's last message on
  // (the last user message itself when a reply follows it).
  const std::size_t before = request.messages.size() >= 2 ? request.messages.size() - 1 : 0;
  std::vector<std::string> context;
  const auto& users = request.user_positions;
  for (auto it = users.rbegin(); it != users.rend() && context.size() < 2; ++it) {
    if (*it >= before) continue;
    std::string text = user_text(request.messages[*it].get_object());
    if (!text.empty()) context.emplace_back(utf8::cut(text, 200));
  }
  std::reverse(context.begin(), context.end());

  std::string out = "=== 用户最新请求 ===\n" + request_text;
  if (!context.empty()) out += "\n\n=== 上文（简要） ===\n" + base::text::join(context, "\n");
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t cap) {
  if (utf8::length(text) <= cap) return std::string(text);
  const std::size_t marker = utf8::length(OMISSION_MARKER);
  const std::size_t content = std::max<std::size_t>(32, cap > marker ? cap - marker : 0);
  const std::size_t head = std::max<std::size_t>(16, content / 3);
  const std::size_t tail = std::max<std::size_t>(16, content > head ? content - head : 0);
  return head_marker_tail(text, head, tail);
}

std::string truncate_head_tail(std::string_view original, std::int64_t token_budget, std::size_t cap) {
  if (original.empty() || token_budget <= 0) return std::string(original);
  const std::string text = cap > 0 ? truncate_chars(original, cap) : std::string(original);
  const std::int64_t estimate = token_counter::estimate_tokens(text);
  if (estimate <= token_budget) return text;

  const double chars_per_token = static_cast<double>(utf8::length(text)) / std::max<std::int64_t>(1, estimate);
  const std::int64_t head_tokens = token_budget / 3;
  const std::int64_t tail_tokens = token_budget - head_tokens;
  auto chars_for = [&](std::int64_t tokens) {
    return std::max<std::size_t>(32, static_cast<std::size_t>(tokens * chars_per_token * 0.9));
  };
  std::size_t head = chars_for(head_tokens), tail = chars_for(tail_tokens);
  std::string candidate = head_marker_tail(text, head, tail);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::int64_t got = token_counter::estimate_tokens(candidate);
    if (got <= token_budget) break;
    const double scale = std::max(0.5, static_cast<double>(token_budget) / static_cast<double>(got));
    head = std::max<std::size_t>(16, static_cast<std::size_t>(static_cast<double>(head) * scale));
    tail = std::max<std::size_t>(16, static_cast<std::size_t>(static_cast<double>(tail) * scale));
    candidate = head_marker_tail(text, head, tail);
  }
  return candidate;
}

std::string build_category_prompt(const std::vector<stats::Category>& categories) {
  std::string prompt(CATEGORY_PROMPT_HEADER);
  std::size_t length = utf8::length(prompt);
  std::size_t included = 0;
  for (const auto& c : categories) {
    std::string line = fmt::format("- `{}` ({}): {}\n", c.id, c.display_name, c.compact_prompt);
    const std::size_t line_length = utf8::length(line);
    if (length + line_length > MAX_CLASSIFIER_PROMPT_BUDGET_CHARS) {
      classifier_text_log()->warn("Token budget reached, skipping remaining categories (included {}/{})", included,
                                  categories.size());
      break;
    }
    prompt += line;
    length += line_length;
    ++included;
  }
  prompt += CATEGORY_PROMPT_FOOTER;
  return prompt;
}

ClassifierResult parse_plain_answer(std::string_view text, const std::vector<std::string>& enabled_ids,
                                    double confidence) {
  std::string lowered = base::text::lower(base::text::strip(text));
  auto edge = [](char32_t cp) { return cp == '`' || cp == '"' || cp == '\'' || cp == '.' || base::text::is_space(cp); };
  std::string_view t = lowered;
  while (!t.empty()) {
    std::size_t pos = 0;
    if (!edge(utf8::decode(t, pos))) break;
    t.remove_prefix(pos);
  }
  while (!t.empty()) {
    std::size_t start = t.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    if (!edge(utf8::decode(t, pos))) break;
    t.remove_suffix(t.size() - start);
  }

  if (is_enabled(enabled_ids, t)) return {std::string(t), "custom", confidence};
  if (auto colon = t.find(':'); colon != std::string_view::npos) {
    std::string_view before = base::text::strip(t.substr(0, colon));
    if (is_enabled(enabled_ids, before)) return {std::string(before), "custom", confidence};
    return {"general", type_named_in(t.substr(colon + 1)), confidence};
  }
  return {"general", type_named_in(t), confidence};
}

AnswerReading parse_classifier_answer(std::string_view text, const std::vector<std::string>& enabled_ids) {
  const std::string body = unfenced(text);
  auto plain_after_warning = [&](std::string_view why) {
    classifier_text_log()->warn("Failed to parse classifier JSON: {}, raw: {}", why, utf8::cut(text, 200));
    return AnswerReading{parse_plain_answer(body, enabled_ids, 0.5), ""};
  };

  boost::system::error_code ec;
  bj::value parsed = bj::parse(body, ec);
  if (ec) return plain_after_warning(ec.message());
  if (!parsed.is_object()) return {std::nullopt, "classifier answer is not a JSON object"};
  const bj::object& answer = parsed.get_object();

  std::string category = "simple";
  if (auto it = answer.find("category"); it != answer.end()) {
    if (!it->value().is_string()) return {std::nullopt, "classifier answer's category is not a string"};
    category = base::text::lower(base::text::strip(it->value().get_string()));
  }
  double confidence = 0.5;
  if (auto it = answer.find("confidence"); it != answer.end()) {
    auto number = as_number(it->value());
    if (!number) return plain_after_warning("confidence is not a number: " + base::json::dump(it->value()));
    confidence = std::clamp(*number, 0.0, 1.0);
  }

  if (is_enabled(enabled_ids, category)) return {ClassifierResult{category, "custom", confidence}, ""};
  if (category == "simple" || category == "medium" || category == "complex")
    return {ClassifierResult{"general", category, confidence}, ""};
  return {parse_plain_answer(body, enabled_ids, confidence), ""};
}

}  // namespace lumaro::router
