#include "router/endpoint_checks.h"

#include "config/config.h"
#include "router/time_control.h"

namespace lumaro::router {

bool EndpointChecks::time_available(std::string_view provider) const {
  return is_provider_available(cfg_, provider, clock_);
}

bool EndpointChecks::model_time_available(std::string_view model) const {
  auto providers = cfg_.get_all_providers_for_model(model);
  if (providers.empty()) return true;
  for (const auto& p : providers)
    if (time_available(p)) return true;
  return false;
}

bool EndpointChecks::passes_modalities(std::string_view model, std::string_view provider) const {
  return supports_request_modalities(cfg_, model, provider, modalities_);
}

}  // namespace lumaro::router
