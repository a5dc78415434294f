#include "router/labels.h"

#include "base/text.h"
#include "base/utf8.h"
#include "router/request_text.h"

#include <algorithm>

namespace lumaro::router {
namespace {

namespace bj = boost::json;

constexpr std::array<std::string_view, 12> PRO_TOPICS = {
    "微服务架构", "架构方案", "系统设计方案",        "架构设计",      "完整项目",     "从零搭建",
    "整体方案",   "详细方案", "architecture design", "system design", "microservice", "full project"};
constexpr std::array<std::string_view, 10> MEDIUM_TOPICS = {"架构",       "设计模式",     "重构",     "系统设计",
                                                            "微服务",     "architecture", "refactor", "system design",
                                                            "数据库设计", "负载均衡"};

template <std::size_t N>
bool mentions(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

bool has_block(const bj::value& content, std::string_view type) {
  if (!content.is_array()) return false;
  for (const auto& b : content.get_array()) {
    if (!b.is_object()) continue;
    auto it = b.get_object().find("type");
    if (it != b.get_object().end() && it->value().is_string() && it->value().get_string() == type) return true;
  }
  return false;
}

int count_blocks(const bj::value& content, std::initializer_list<std::string_view> types) {
  int n = 0;
  for (auto type : types) {
    if (!content.is_array()) break;
    for (const auto& b : content.get_array()) {
      if (!b.is_object()) continue;
      auto it = b.get_object().find("type");
      if (it != b.get_object().end() && it->value().is_string() && it->value().get_string() == type) ++n;
    }
  }
  return n;
}

}  // namespace

std::string get_classification_label(std::string_view label) {
  if (label == "cache_simple" || label == "entry_flash_only") return "simple";
  if (label == "cache_medium" || label == "entry_mid_only") return "medium";
  if (label == "cache_complex" || label == "entry_pro_only") return "complex";
  if (label == "entry_specific" || label.starts_with("cat_") || label.starts_with("cache_cat_")) return "custom";
  return std::string(label);
}

std::optional<std::string> check_override(const bj::array& messages) {
  const bj::object* user = last_user_message(messages);
  if (!user) return std::nullopt;
  const std::string text(base::text::strip(text_of_blocks(message_content(*user))));
  for (const auto& line : base::text::split(text, "\n")) {
    const std::string_view trimmed = base::text::strip(line);
    if (trimmed == "/lite") return "flash";
    if (trimmed == "/pro") return "pro";
  }
  return std::nullopt;
}

std::string categorize_request(const bj::array& messages) {
  if (messages.empty()) return std::string(AUTO_DEFAULT_ROLE);

  bool tool_use = false;
  int images = 0, documents = 0;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    const std::string_view role = message_role(m.get_object());
    const bj::value& content = message_content(m.get_object());
    if (role == "tool" || ((role == "assistant" || role == "user") && has_block(content, "tool_use"))) tool_use = true;
    if (role == "user") {
      images += count_blocks(content, {"image", "image_url"});
      documents += count_blocks(content, {"document", "file"});
    }
  }
  const bj::object* user = last_user_message(messages);
  const std::string text = user ? text_of_blocks(message_content(*user)) : "";
  const std::size_t length = base::utf8::length(text);
  const std::string lowered = base::text::lower(text);

  if ((images > 2 || documents > 0) && length > 500) return "pro";
  if (tool_use) return "pro";
  if (length > 2000 && text.find("```") != std::string::npos) return "pro";
  if (mentions(lowered, PRO_TOPICS)) return "pro";
  if (mentions(lowered, MEDIUM_TOPICS)) return "medium";
  return std::string(AUTO_DEFAULT_ROLE);
}

}  // namespace lumaro::router
