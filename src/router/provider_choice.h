// Per-request choices the front ends make once routing has named a model:
// which provider serves it, which provider a routing label prefers, which
// role the model belongs to, and which backup to retry with after it
// failed. Stateless functions over one configuration snapshot and the
// request's EndpointChecks; they run on the calling thread.
#pragma once

#include "config/config.h"
#include "router/endpoint_checks.h"
#include "stats/category.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumaro::router {

// An enabled category by id, or std::nullopt; may throw (a failing lookup
// counts as none where the caller says so).
using CategoryLookup = std::function<std::optional<stats::Category>(std::string_view id)>;

// The role whose main (pro, flash, classifier, medium first), else whose
// backup list, else whose legacy single backup names the model; a provider
// given prefers the role bound to it. std::nullopt when no role has it.
std::optional<std::string> get_role_for_model(const config::AppConfig& cfg, std::string_view model,
                                              std::string_view provider = {});

// The provider to call for the model: the preferred one when it is usable
// and lists the model, else the model's home provider, else the first other
// usable provider (a "Provider failover"), else the home one if merely
// cooled, else the first one inside its hours; empty when none. A provider
// is usable when its exact endpoint is not cooled, it is inside its hours,
// the model passes the modality filter with it and it has an address for
// the request's protocol. The result is always the configured, lower-cased
// provider name.
std::string select_healthy_provider(const EndpointChecks& checks, std::string_view model,
                                    std::string_view preferred_provider = {});

// The tier provider a routing label prefers (models.<tier>_provider), empty
// for category, specific-model and semantic-cache labels.
std::string preferred_provider_for_label(const config::AppConfig& cfg, std::string_view label);

struct BackupChoice {
  std::string model;
  std::string provider;
  bool operator==(const BackupChoice&) const = default;
};

// The backup to retry with after `target` failed at `failed_provider`: from
// the target's role when it has one, else from the category's backups;
// uncooled candidates first, then cooled ones; never the failed endpoint
// itself, nor one without an address for the request's protocol. Both
// empty when there is none.
BackupChoice get_backup_entry_for_request(const EndpointChecks& checks, const CategoryLookup& categories,
                                          std::string_view target, std::string_view category_id,
                                          std::string_view failed_provider = {});

// A category's backups as (provider, model) pairs, in order: model_backups
// items (a name, or an object with model and provider), else the single
// model_backup. Items without a model are kept as written (empty model).
std::vector<config::BackupEntry> category_backup_items(const stats::Category& category);

}  // namespace lumaro::router
