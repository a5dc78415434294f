#include "router/labels.h"

#include "base/text.h"
#include "base/utf8.h"

#include <algorithm>

namespace lumaro::router {
namespace {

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

}  // namespace

std::string get_classification_label(std::string_view label) {
  if (label == "cache_simple" || label == "entry_flash_only") return "simple";
  if (label == "cache_medium" || label == "entry_mid_only") return "medium";
  if (label == "cache_complex" || label == "entry_pro_only") return "complex";
  if (label == "entry_specific" || label.starts_with("cat_") || label.starts_with("cache_cat_")) return "custom";
  return std::string(label);
}

std::optional<std::string> check_override(const RequestView& request) {
  if (!request.last_user) return std::nullopt;
  const std::string_view text = base::text::strip(request.last_user_text);
  for (const auto& line : base::text::split(text, "\n")) {
    const std::string_view trimmed = base::text::strip(line);
    if (trimmed == "/lite") return "flash";
    if (trimmed == "/pro") return "pro";
  }
  return std::nullopt;
}

std::string categorize_request(const RequestView& request) {
  if (request.messages.empty()) return std::string(AUTO_DEFAULT_ROLE);

  const int images = request.user_media.images;
  const int documents = request.user_media.documents;
  const std::string& text = request.last_user_text;
  const std::size_t length = base::utf8::length(text);
  const std::string lowered = base::text::lower(text);

  if ((images > 2 || documents > 0) && length > 500) return "pro";
  if (request.tool_use) return "pro";
  if (length > 2000 && text.find("```") != std::string::npos) return "pro";
  if (mentions(lowered, PRO_TOPICS)) return "pro";
  if (mentions(lowered, MEDIUM_TOPICS)) return "medium";
  return std::string(AUTO_DEFAULT_ROLE);
}

}  // namespace lumaro::router
