#include "router/provider_choice.h"

#include "base/log.h"
#include "router/role_targets.h"

#include <boost/json/value.hpp>

#include <array>
#include <exception>

namespace lumaro::router {
namespace {

namespace bj = boost::json;

const base::Logger& provider_choice_log() {
  static const base::Logger logger = base::logger("lumaro.provider_choice");
  return logger;
}

// Role lookups by model ask the heavier tiers first.
constexpr std::array<const char*, 4> LOOKUP_ORDER = {"pro", "flash", "classifier", "medium"};

bool provider_lists_model(const config::AppConfig& cfg, std::string_view provider, std::string_view model) {
  const config::ProviderConfig* p = cfg.providers.find(provider);
  return p && p->lists(lower_name(model));
}

std::string text_of(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

}  // namespace

std::optional<std::string> get_role_for_model(const config::AppConfig& cfg, std::string_view model,
                                              std::string_view provider) {
  const std::string wanted_provider = lower_name(provider);
  std::optional<std::string> first;
  for (const char* role : LOOKUP_ORDER) {
    if (cfg.models.main_model(role) != model) continue;
    if (!wanted_provider.empty() && lower_name(cfg.models.role_provider(role)) == wanted_provider) return role;
    if (!first) first = role;
  }
  if (first) return first;

  const std::string wanted_model = lower_name(model);
  for (const char* role : LOOKUP_ORDER) {
    for (const auto& b : cfg.models.backups(role)) {
      if (lower_name(b.model) != wanted_model) continue;
      if (!wanted_provider.empty() && lower_name(b.provider) == wanted_provider) return role;
      if (!first) first = role;
    }
  }
  if (first) return first;

  for (const char* role : LOOKUP_ORDER)
    if (!cfg.models.single_backup(role).empty() && cfg.models.single_backup(role) == model) return role;
  return std::nullopt;
}

std::string select_healthy_provider(const EndpointChecks& checks, std::string_view model,
                                    std::string_view preferred_provider) {
  const config::AppConfig& cfg = checks.config();
  auto usable = [&](std::string_view p) {
    return !checks.provider_cooled(p, model) && checks.time_available(p) && checks.passes_modalities(model, p) &&
           checks.has_address(model, p);
  };

  const std::string preferred = lower_name(preferred_provider);
  if (!preferred.empty() && usable(preferred) && provider_lists_model(cfg, preferred, model)) return preferred;

  const std::string model_lower = lower_name(model);
  std::string home = lower_name(cfg.main_provider_for_model(model_lower));
  if (home.empty()) home = lower_name(cfg.backup_provider_for_model(model_lower));
  if (!home.empty() && usable(home)) return home;

  const auto all = cfg.get_all_providers_for_model(model);
  for (const auto& p : all) {
    if (p == home || !usable(p)) continue;
    provider_choice_log()->info("Provider failover: {} {} → {} (preferred in cooldown/time-control)", model,
                                home.empty() ? "None" : home, p);
    return p;
  }
  // Everything cooled: a cooled endpoint is still better than none, but
  // never one outside its hours or unable to take the request's media.
  if (!home.empty() && checks.time_available(home) && checks.passes_modalities(model, home)) return home;
  for (const auto& p : all)
    if (checks.time_available(p)) return p;
  return "";
}

std::string preferred_provider_for_label(const config::AppConfig& cfg, std::string_view label) {
  struct Row {
    const char* tier;
    std::array<const char*, 5> labels;
    const char* multimodal_prefix;
  };
  static const Row rows[] = {
      {"pro", {"complex", "manual_pro", "entry_pro_only", "cache_complex", "auto_pro"}, "multimodal_pro"},
      {"flash", {"simple", "manual_lite", "entry_flash_only", "cache_simple", "auto_flash"}, "multimodal_flash"},
      {"medium", {"medium", "entry_mid_only", "cache_medium", "auto_medium", ""}, "multimodal_medium"},
  };
  if (label.empty()) return "";
  for (const auto& row : rows) {
    bool hit = label.starts_with(row.multimodal_prefix);
    for (const char* l : row.labels) hit = hit || (*l != '\0' && label == l);
    if (hit) return lower_name(cfg.models.role_provider(row.tier));
  }
  return "";
}

std::vector<config::BackupEntry> category_backup_items(const stats::Category& category) {
  std::vector<config::BackupEntry> out;
  for (const auto& item : category.model_backups) {
    if (item.is_string()) out.push_back({"", std::string(item.get_string())});
    else if (item.is_object())
      out.push_back({lower_name(text_of(item.get_object(), "provider")), text_of(item.get_object(), "model")});
  }
  if (category.model_backups.empty() && !category.model_backup.empty()) out.push_back({"", category.model_backup});
  return out;
}

BackupChoice get_backup_entry_for_request(const EndpointChecks& checks, const CategoryLookup& categories,
                                          std::string_view target, std::string_view category_id,
                                          std::string_view failed_provider) {
  const config::AppConfig& cfg = checks.config();
  const std::string failed = lower_name(failed_provider);
  auto time_ok = [&](const config::BackupEntry& e) {
    return e.provider.empty() ? checks.model_time_available(e.model) : checks.time_available(e.provider);
  };

  if (auto role = get_role_for_model(cfg, target)) {
    const std::string main = lower_name(cfg.models.main_model(*role));
    const std::string main_provider = lower_name(cfg.models.role_provider(*role));
    const std::string target_lower = lower_name(target);
    const auto entries = role_backup_entries(cfg, *role);
    auto eligible = [&](const config::BackupEntry& e) {
      if (e.model.empty()) return false;
      if (e.model == main && (e.provider.empty() || e.provider == main_provider)) return false;
      return checks.passes_modalities(e.model, e.provider) && time_ok(e) && checks.has_address(e.model, e.provider);
    };
    auto same_endpoint = [&](const config::BackupEntry& e) { return e.model == target_lower && e.provider == failed; };
    for (const auto& e : entries)
      if (eligible(e) && !same_endpoint(e) && !checks.cooled(e.model, e.provider)) return {e.model, e.provider};
    for (const auto& e : entries)
      if (eligible(e) && !same_endpoint(e)) return {e.model, e.provider};
    return {};
  }

  if (category_id.empty() || !categories) return {};
  try {
    auto category = categories(category_id);
    if (!category) return {};
    const auto items = category_backup_items(*category);
    auto candidate = [&](const config::BackupEntry& e) {
      if (e.model.empty() || !checks.passes_modalities(e.model, e.provider) || !time_ok(e) ||
          !checks.has_address(e.model, e.provider))
        return false;
      return !(e.model == target && failed.empty() && e.provider.empty());
    };
    for (const auto& e : items)
      if (candidate(e) && !checks.cooled(e.model)) return {e.model, e.provider};
    for (const auto& e : items)
      if (candidate(e)) return {e.model, e.provider};
  } catch (const std::exception& e) {
    provider_choice_log()->debug("Category backup lookup failed for {}: {}", category_id, e.what());
  }
  return {};
}

}  // namespace lumaro::router
