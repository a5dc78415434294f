#include "router/multimodal.h"

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "router/dispatcher.h"
#include "router/request_text.h"
#include "router/role_targets.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace lumaro::router {
namespace {

namespace bj = boost::json;

const base::Logger& log() {
  static const base::Logger logger = base::logger("lumaro.dispatcher");
  return logger;
}

struct Mapping {
  std::string_view key;  // a block type or a data-URL prefix
  std::string_view modality;
};

constexpr std::array<Mapping, 9> BLOCK_MODALITIES = {{
    {"image", "image"},
    {"image_url", "image"},
    {"input_image", "image"},
    {"audio", "audio"},
    {"input_audio", "audio"},
    {"video", "video"},
    {"input_video", "video"},
    {"document", "document"},
    {"file", "document"},
}};

constexpr std::array<Mapping, 4> DATA_URL_MODALITIES = {{
    {"data:image/", "image"},
    {"data:audio/", "audio"},
    {"data:video/", "video"},
    {"data:application/", "document"},
}};

constexpr std::array<std::string_view, 12> ANALYSIS_WORDS = {
    "分析", "对比", "比较", "架构", "设计", "重构", "方案", "analyze", "compare", "architecture", "design", "refactor"};

std::string_view block_type(const bj::object& block) {
  auto it = block.find("type");
  return it != block.end() && it->value().is_string() ? std::string_view(it->value().get_string()) : "";
}

std::string_view text_member(const bj::object& block) {
  auto it = block.find("text");
  return it != block.end() && it->value().is_string() ? std::string_view(it->value().get_string()) : "";
}

void add_data_url_modalities(std::string_view text, Modalities& out) {
  for (const auto& m : DATA_URL_MODALITIES)
    if (text.find(m.key) != text.npos) out.emplace(m.modality);
}

// Visits every modality found in one content value.
void collect(const bj::value& content, Modalities& out) {
  if (content.is_string()) {
    add_data_url_modalities(content.get_string(), out);
    return;
  }
  if (!content.is_array()) return;
  for (const auto& b : content.get_array()) {
    if (!b.is_object()) continue;
    const std::string_view type = block_type(b.get_object());
    for (const auto& m : BLOCK_MODALITIES)
      if (type == m.key) out.emplace(m.modality);
    if (type == "text") add_data_url_modalities(text_member(b.get_object()), out);
  }
}

}  // namespace

bool _has_multimodal_content(const bj::array& messages) { return !_get_multimodal_modalities(messages).empty(); }

Modalities _get_multimodal_modalities(const bj::array& messages) {
  Modalities out;
  for (const auto& m : messages)
    if (m.is_object()) collect(message_content(m.get_object()), out);
  return out;
}

std::string _assess_multimodal_complexity(const bj::array& messages) {
  int images = 0, documents = 0, audio_video = 0;
  std::vector<std::string> texts;
  for (const auto& m : messages) {
    if (!m.is_object() || message_role(m.get_object()) != "user") continue;
    const bj::value& content = message_content(m.get_object());
    if (content.is_string()) {
      texts.emplace_back(content.get_string());
      continue;
    }
    if (!content.is_array()) continue;
    for (const auto& b : content.get_array()) {
      if (!b.is_object()) continue;
      const std::string_view type = block_type(b.get_object());
      if (type == "image" || type == "image_url" || type == "input_image")
        ++images;
      else if (type == "document" || type == "file")
        ++documents;
      else if (type == "audio" || type == "video" || type == "input_audio" || type == "input_video")
        ++audio_video;
      else if (type == "text")
        texts.emplace_back(text_member(b.get_object()));
    }
  }
  const std::string text = base::text::join(texts, " ");
  const std::size_t length = base::utf8::length(text);
  const std::string lowered = base::text::lower(text);
  const bool analysis = std::any_of(ANALYSIS_WORDS.begin(), ANALYSIS_WORDS.end(),
                                    [&](std::string_view w) { return lowered.find(w) != lowered.npos; });

  if (analysis && length > 100) return "complex";
  if (documents >= 1 && length > 500) return "complex";
  if ((images >= 3 || audio_video >= 1) && length > 500) return "complex";
  if (images <= 1 && documents == 0 && audio_video == 0 && length < 200) return "simple";
  return "medium";
}

bool role_has_modality_candidate(const EndpointChecks& checks, std::string_view role) {
  const config::AppConfig& cfg = checks.config();
  const std::string& main = cfg.models.main_model(role);
  const std::string& main_provider = cfg.models.role_provider(role);
  if (!main.empty() && checks.passes_modalities(main, main_provider) && !checks.cooled(main, main_provider))
    return true;
  for (const auto& b : role_backup_entries(cfg, role))
    if (!b.model.empty() && checks.passes_modalities(b.model, b.provider) && !checks.cooled(b.model, b.provider))
      return true;
  return false;
}

RoutingResult _resolve_multimodal_model(Dispatcher& dispatcher, const config::AppConfig& cfg,
                                        const Modalities& modalities, const bj::array* messages,
                                        std::string_view restrict, RoutingContext& ctx) {
  const std::string complexity = messages ? _assess_multimodal_complexity(*messages) : "medium";
  std::vector<std::string_view> ladder = complexity == "simple"
                                             ? std::vector<std::string_view>{"flash", "medium", "pro"}
                                             : std::vector<std::string_view>{"pro", "medium", "flash"};
  if (cfg.models.medium.empty()) std::erase(ladder, "medium");
  if (std::find(ladder.begin(), ladder.end(), restrict) != ladder.end()) ladder = {restrict};

  ctx.set_request_modalities(modalities);
  const std::string shown = format_modalities(modalities);
  const EndpointChecks checks = dispatcher.checks(cfg, ctx);

  for (std::string_view tier : ladder) {
    if (!role_has_modality_candidate(checks, tier)) {
      log()->debug("Multimodal: tier {} has no compatible endpoint, cascading", tier);
      continue;
    }
    std::string model = dispatcher.roles().resolve_lb_target(cfg, tier, ctx);
    if (model.empty()) continue;
    const std::string& provider = ctx.get_selected_backup_provider();
    if (checks.cooled(model, provider)) {
      log()->warn("Multimodal: {} in cooldown, cascading", model);
      continue;
    }
    if (!checks.passes_modalities(model, provider)) {
      log()->warn("Multimodal: {} turned out modality-incompatible, cascading", model);
      continue;
    }
    std::string label = "multimodal_" + std::string(tier);
    log()->info("Multimodal route: {} -> {} ({}, complexity={})", shown, model, label, complexity);
    return {std::move(model), std::move(label), "multimodal"};
  }
  log()->error("No configured model supports multimodal request: {}", shown);
  return {"", "multimodal_no_model", "multimodal"};
}

std::string format_modalities(const Modalities& modalities) {
  std::vector<std::string> quoted;
  for (const auto& m : modalities) quoted.push_back("'" + m + "'");
  return "[" + base::text::join(quoted, ", ") + "]";
}

}  // namespace lumaro::router
