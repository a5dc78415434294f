// The statistics database as one token command uses it: the connection with
// its tables, the entry store, authentication cache and quota tracker on it,
// and the entry service over them (gateway notice and reverse sync of
// system entries as in the dashboard). Owned by the command for its
// duration; its blocking parts run on the command's own thread, the
// service's awaitables on the command's event loop.
#pragma once

#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "config/config.h"
#include "core/system_entry_sync.h"
#include "stats/entry_auth_cache.h"
#include "stats/entry_service.h"
#include "stats/entry_store.h"
#include "stats/quota.h"
#include "stats/stats_store.h"

namespace lumaro::cli {

class TokenDatabase {
 public:
  // Opens stats.db with table creation and migrations. Throws when it cannot.
  TokenDatabase(const config::AppConfig& cfg, const std::filesystem::path& data_dir, const base::Clock& clock);
  ~TokenDatabase();
  TokenDatabase(const TokenDatabase&) = delete;
  TokenDatabase& operator=(const TokenDatabase&) = delete;

  stats::EntryStore& store() { return *store_; }
  stats::EntryService& service() { return *service_; }

 private:
  std::unique_ptr<stats::StatsStore> stats_;
  std::shared_ptr<stats::EntryStore> store_;
  std::shared_ptr<stats::EntryAuthCache> cache_;
  std::unique_ptr<stats::EntryQuotaTracker> quota_;
  std::unique_ptr<core::FileSystemEntrySync> sync_;
  std::unique_ptr<stats::EntryService> service_;
};

// The configured models of a provider (lower-cased key), from the live configuration.
std::optional<std::vector<std::string>> configured_provider_models(const std::string& provider_lower);

}  // namespace lumaro::cli
