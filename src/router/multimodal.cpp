#include "router/multimodal.h"

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "router/dispatcher.h"
#include "router/role_targets.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace lumaro::router {
namespace {

const base::Logger& multimodal_log() {
  static const base::Logger logger = base::logger("lumaro.multimodal");
  return logger;
}

constexpr std::array<std::string_view, 12> ANALYSIS_WORDS = {
    "分析", "对比", "比较", "架构", "设计", "重构", "方案", "analyze", "compare", "architecture", "design", "refactor"};

}  // namespace

std::string assess_multimodal_complexity(const RequestView& request) {
  const UserMediaCounts& media = request.user_media;
  const int images = media.images + media.input_images;
  std::string text;
  for (std::size_t i = 0; i < request.user_texts.size(); ++i) {
    if (i > 0) text += ' ';
    text += request.user_texts[i];
  }
  const std::size_t length = base::utf8::length(text);
  const std::string lowered = base::text::lower(text);
  const bool analysis = std::any_of(ANALYSIS_WORDS.begin(), ANALYSIS_WORDS.end(),
                                    [&](std::string_view w) { return lowered.find(w) != lowered.npos; });

  if (analysis && length > 100) return "complex";
  if (media.documents >= 1 && length > 500) return "complex";
  if ((images >= 3 || media.audio_video >= 1) && length > 500) return "complex";
  if (images <= 1 && media.documents == 0 && media.audio_video == 0 && length < 200) return "simple";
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

RoutingResult resolve_multimodal_model(Dispatcher& dispatcher, const config::AppConfig& cfg,
                                       const Modalities& modalities, const RequestView* request,
                                       std::string_view restrict, RoutingContext& ctx) {
  const std::string complexity = request ? assess_multimodal_complexity(*request) : "medium";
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
      multimodal_log()->debug("Multimodal: tier {} has no compatible endpoint, cascading", tier);
      continue;
    }
    std::string model = dispatcher.roles().resolve_lb_target(cfg, tier, ctx);
    if (model.empty()) continue;
    const std::string& provider = ctx.get_selected_backup_provider();
    if (checks.cooled(model, provider)) {
      multimodal_log()->warn("Multimodal: {} in cooldown, cascading", model);
      continue;
    }
    if (!checks.passes_modalities(model, provider)) {
      multimodal_log()->warn("Multimodal: {} turned out modality-incompatible, cascading", model);
      continue;
    }
    std::string label = "multimodal_" + std::string(tier);
    multimodal_log()->info("Multimodal route: {} -> {} ({}, complexity={})", shown, model, label, complexity);
    return {std::move(model), std::move(label), "multimodal"};
  }
  multimodal_log()->error("No configured model supports multimodal request: {}", shown);
  return {"", "multimodal_no_model", "multimodal"};
}

std::string format_modalities(const Modalities& modalities) {
  std::vector<std::string> quoted;
  for (const auto& m : modalities) quoted.push_back("'" + m + "'");
  return "[" + base::text::join(quoted, ", ") + "]";
}

}  // namespace lumaro::router
