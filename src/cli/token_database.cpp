/*
 * Builds the statistics objects one token command needs, in dependency order: the store with
 * migrations, the entry store on its connection, the auth cache loaded from it, the quota tracker,
 * the file-system sync of system entries, and the entry service over all of them. If construction
 * fails after the store opens, the store is closed before the exception is rethrown.
 */
#include "cli/token_database.h"

#include "core/gateway_client.h"

namespace lumaro::cli {

// Empty when the live configuration has no provider under that key.
std::optional<std::vector<std::string>> configured_provider_models(const std::string& provider_lower) {
  auto cfg = config::get_config();
  const config::ProviderConfig* p = cfg->providers.find(provider_lower);
  if (!p) return std::nullopt;
  return p->models;
}

TokenDatabase::TokenDatabase(const config::AppConfig& cfg, const std::filesystem::path& data_dir,
                             const base::Clock& clock) {
  stats_ = std::make_unique<stats::StatsStore>(cfg.stats.db_path, /*run_migrations=*/true, clock);
  stats_->init_blocking();
  try {
    store_ = std::make_shared<stats::EntryStore>(stats_->db(), clock);
    store_->init_table_blocking();
    cache_ = std::make_shared<stats::EntryAuthCache>(store_, clock);
    cache_->load_all_blocking();
    quota_ = std::make_unique<stats::EntryQuotaTracker>(
        *store_, *cache_, [] { core::notify_main_entry_cache_reload_blocking(); }, clock);
    core::SystemEntrySyncOptions sync;
    sync.gateway_port = cfg.server.port;
    sync.data_dir = data_dir;
    sync.env = core::script_base_env();
    sync_ = std::make_unique<core::FileSystemEntrySync>(std::move(sync));
    stats::EntryServiceHooks hooks;
    hooks.provider_models = configured_provider_models;
    hooks.notify_gateway = [] { return core::notify_main_entry_cache_reload(); };
    hooks.sync = sync_.get();
    service_ = std::make_unique<stats::EntryService>(*store_, *cache_, *quota_, std::move(hooks));
  } catch (...) {
    stats_->close_blocking();
    throw;
  }
}

// The service and quota tracker are released before the connection closes, and errors from closing
// are swallowed.
TokenDatabase::~TokenDatabase() {
  service_.reset();
  quota_.reset();
  try {
    stats_->close_blocking();
  } catch (...) {
  }
}

}  // namespace lumaro::cli
