#include "router/routing_context.h"

#include "config/config.h"

namespace lumaro::router {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void RoutingContext::set_selected_backup_provider(std::string_view provider) {
  selected_backup_provider_ = ascii_lower(provider);
}

bool supports_request_modalities(const config::AppConfig& cfg, std::string_view model, std::string_view provider,
                                 const Modalities& modalities) {
  for (const auto& modality : modalities)
    if (cfg.modality_support(model, modality, provider) != config::MODALITY_CONFIRMED) return false;
  return true;
}

}  // namespace lumaro::router
