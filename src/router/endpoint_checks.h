// The tests every routing decision rests on, for one request and one
// configuration snapshot: is an endpoint cooled, is a provider inside its
// hours, does a model take the request's media, has it an address for the
// request's protocol. A short-lived view made per decision; it borrows the
// configuration, the cooldown registry, the clock, the request's modalities
// and its address check, all of which outlive it.
#pragma once

#include "base/clock.h"
#include "router/cooldowns.h"
#include "router/routing_context.h"

#include <string_view>

namespace lumaro::config {
struct AppConfig;
}

namespace lumaro::router {

class EndpointChecks {
 public:
  EndpointChecks(const config::AppConfig& cfg, CooldownRegistry& cooldowns, const base::Clock& clock,
                 const Modalities& modalities, const AddressCheck* addresses = nullptr)
      : cfg_(cfg), cooldowns_(cooldowns), clock_(clock), modalities_(modalities), addresses_(addresses) {}
  // The request's own modalities and address check.
  EndpointChecks(const config::AppConfig& cfg, CooldownRegistry& cooldowns, const base::Clock& clock,
                 const RoutingContext& ctx)
      : EndpointChecks(cfg, cooldowns, clock, ctx.get_request_modalities(), &ctx.address_check()) {}

  const config::AppConfig& config() const { return cfg_; }
  const Modalities& modalities() const { return modalities_; }
  bool has_modalities() const { return !modalities_.empty(); }

  // Cooled under `provider`, or under any provider when it is empty.
  bool cooled(std::string_view model, std::string_view provider = {}) const {
    return cooldowns_.is_model_in_cooldown(model, provider);
  }
  // The exact (provider, model) key only; an empty provider is never cooled.
  bool provider_cooled(std::string_view provider, std::string_view model) const {
    return cooldowns_.is_provider_in_cooldown(provider, model);
  }
  // Time control; an empty provider is always available.
  bool time_available(std::string_view provider) const;
  // A model without a provider is time-available when some provider that
  // lists it is, or when no provider lists it.
  bool model_time_available(std::string_view model) const;
  // The modality filter with `provider` preferred.
  bool passes_modalities(std::string_view model, std::string_view provider) const;
  // The model at `provider` has an address for the request's protocol
  // (always, without an address check).
  bool has_address(std::string_view model, std::string_view provider) const {
    return !addresses_ || !*addresses_ || (*addresses_)(cfg_, model, provider);
  }

 private:
  const config::AppConfig& cfg_;
  CooldownRegistry& cooldowns_;
  const base::Clock& clock_;
  const Modalities& modalities_;
  const AddressCheck* addresses_;
};

}  // namespace lumaro::router
