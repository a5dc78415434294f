// The routing values of one request: the provider that target selection
// chose together with the model, and the media kinds the request carries.
// Each request handler owns one RoutingContext and passes it by reference
// through routing and on to its upstream call, so concurrent requests on
// the same event loop never see each other's values, across co_await too.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace lumaro::config {
struct AppConfig;
}

namespace lumaro::router {

// Drawn from "image", "audio", "video", "document"; empty for a text request.
using Modalities = std::set<std::string, std::less<>>;

// Whether the model at the provider (empty: the one the model resolves to)
// has an address for the protocol the request goes upstream in.
using AddressCheck =
    std::function<bool(const config::AppConfig& cfg, std::string_view model, std::string_view provider)>;

class RoutingContext {
 public:
  // Provider names are kept lower-cased, as the configuration keys them, so
  // that cooldown and slot keys built from this value never split by case.
  void set_selected_backup_provider(std::string_view provider);
  const std::string& get_selected_backup_provider() const { return selected_backup_provider_; }

  void set_request_modalities(Modalities modalities) { request_modalities_ = std::move(modalities); }
  const Modalities& get_request_modalities() const { return request_modalities_; }

  // Set by the front end before routing; unset, every provider counts as
  // having an address (the classifier's own calls).
  void set_address_check(AddressCheck check) { address_check_ = std::move(check); }
  const AddressCheck& address_check() const { return address_check_; }

 private:
  std::string selected_backup_provider_;
  Modalities request_modalities_;
  AddressCheck address_check_;
};

// The modality filter: every requested modality must be declared true for
// the model (looked up with `provider` preferred). An undeclared model fails
// like an unsupported one, so a request is never sent to a model that would
// reject its media. The empty set always passes.
bool supports_request_modalities(const config::AppConfig& cfg, std::string_view model, std::string_view provider,
                                 const Modalities& modalities);

// Names (models, providers) lower-cased as Python's str.lower() does.
std::string lower_name(std::string_view s);

}  // namespace lumaro::router
