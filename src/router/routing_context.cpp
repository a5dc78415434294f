/*
 * Stores the selected backup provider lower-cased and implements the modality filter, which asks
 * the configuration about each requested modality of the model at the provider.
 */
#include "router/routing_context.h"

#include "base/text.h"
#include "config/config.h"

namespace lumaro::router {

std::string lower_name(std::string_view s) { return base::text::lower(s); }

void RoutingContext::set_selected_backup_provider(std::string_view provider) {
  selected_backup_provider_ = lower_name(provider);
}

bool supports_request_modalities(const config::AppConfig& cfg, std::string_view model, std::string_view provider,
                                 const Modalities& modalities) {
  for (const auto& modality : modalities)
    if (cfg.modality_support(model, modality, provider) != config::MODALITY_CONFIRMED) return false;
  return true;
}

}  // namespace lumaro::router
