#include "main/account_startup.h"

#include "auth/device.h"
#include "auth/permission.h"
#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "config/paths.h"
#include "config/settings.h"
#include "core/network.h"
#include "core/notify.h"
#include "sync/sync_manager.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace lumaro::main {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

base::Logger account_startup_log() { return base::logger("lumaro.permission"); }

// The platform confirms the cached token; the store and the cache follow.
asio::awaitable<void> auto_login(auth::PermissionClient& client, auth::PermissionStore& store,
                                 const std::filesystem::path& dir, const std::string& token) {
  auto answer = co_await client.get_permissions(token);
  const bj::object* user = base::json::get_object(answer, "user");
  store.update(user ? *user : bj::object{});
  store.set_session_token(token);
  account_startup_log()->info("Auto-login successful: {}", store.fields().nickname);
  bj::object cached_user = store.cached_user();
  auto refresh = [dir, cached_user] {
    std::string device = auth::get_device_id_blocking(dir);
    auto record = auth::load_encrypted_session_blocking(dir, device);
    if (!record) return false;
    auth::refresh_session_expiry(*record);
    record->user = auth::CachedUser::from_json(cached_user);
    auth::save_encrypted_session_blocking(dir, *record, device);
    return true;
  };
  const bool refreshed = co_await base::run_blocking(std::move(refresh));
  if (refreshed) account_startup_log()->info("Encrypted session refreshed (7 days)");
}

asio::awaitable<void> pull_and_bind(auth::PermissionClient& client, const PlatformPulls& pulls) {
  auto info = co_await sync::check_connectivity(client);
  if (!info.empty()) {
    std::string name = "unknown";
    if (const auto* platform = base::json::get_object(info, "platform"))
      name = base::json::get_string(*platform, "name", "unknown");
    account_startup_log()->info("Platform: {}", name);
  }
  if (pulls.sync_api_keys)
    if (int n = co_await pulls.sync_api_keys(client); n > 0)
      account_startup_log()->info("Synced {} API keys from server", n);
  if (pulls.sync_categories)
    if (int n = co_await pulls.sync_categories(client); n > 0)
      account_startup_log()->info("Synced {} categories from server", n);

  auto align = [] {
    bool lan = config::get_lan_user_enabled_blocking();
    std::string wanted = lan ? core::network::WILDCARD_BIND : core::network::DEFAULT_BIND_HOST;
    bool changed = config::get_config()->server.host != wanted;
    if (changed) config::set_host_blocking(wanted);
    return std::make_tuple(wanted, lan, changed);
  };
  auto [wanted, lan, changed] = co_await base::run_blocking(std::move(align));
  const bool wildcard = wanted == core::network::WILDCARD_BIND;
  if (!changed) {
    account_startup_log()->info(wildcard ? "LAN distribution enabled by user preference (bound to 0.0.0.0)"
                                         : "LAN distribution disabled by user preference (bound to 127.0.0.1)");
    co_return;
  }
  account_startup_log()->info("Startup LAN bind adjusted → {} (user preference: {})", wanted, lan ? "on" : "off");
  try {
    core::notify_show("岚舟", wildcard ? "🌐 局域网分发已启用，服务重启后生效" : "🔒 局域网分发已停用，服务重启后生效");
  } catch (const std::exception& e) {
    account_startup_log()->warn("Failed to send notification: {}", e.what());
  }
}

}  // namespace

PlatformPulls platform_pulls(const auth::PermissionStore& account, stats::EntryStore& entries,
                             stats::CategoryStore& categories, stats::CategoryCache* cache) {
  PlatformPulls pulls;
  pulls.sync_api_keys = [&account, &entries](auth::PermissionClient& client) -> asio::awaitable<int> {
    co_return co_await sync::SyncManager(client, account).sync_api_keys(entries);
  };
  pulls.sync_categories = [&account, &categories, cache](auth::PermissionClient& client) -> asio::awaitable<int> {
    const int count = co_await sync::SyncManager(client, account).sync_categories(categories);
    if (count > 0 && cache) co_await cache->reload();
    co_return count;
  };
  return pulls;
}

asio::awaitable<void> init_permissions_system(auth::PermissionStore& store,
                                              std::shared_ptr<const config::AppConfig> cfg,
                                              AccountStartupOptions options) {
  std::string failure;
  try {
    if (!cfg) cfg = config::get_config();
    const std::filesystem::path dir = options.data_dir.empty() ? config::data_dir() : options.data_dir;
    auto restore = [dir, &store] { auth::init_permissions_blocking(dir, store); };
    co_await base::run_blocking(std::move(restore));
    const std::string token = store.session_token();
    if (token.empty()) {
      account_startup_log()->info("No cached session found — user login required");
      co_return;
    }
    account_startup_log()->info("Found cached session, attempting auto-login...");
    auth::PermissionClient client(co_await asio::this_coro::executor, cfg->web_url, options.client);

    std::string login_failure;
    try {
      co_await auto_login(client, store, dir, token);
    } catch (const std::exception& e) {
      login_failure = e.what();
    }
    if (!login_failure.empty()) {
      account_startup_log()->warn("Auto-login failed (will show login screen): {}", login_failure);
      co_return;
    }

    std::string sync_failure;
    try {
      co_await pull_and_bind(client, options.pulls);
    } catch (const std::exception& e) {
      sync_failure = e.what();
    }
    if (!sync_failure.empty())
      account_startup_log()->warn("Startup sync failed (continuing with local data): {}", sync_failure);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty())
    account_startup_log()->warn("Permission system init failed (fallback to local mode): {}", failure);
}

struct AccountStartup::State {
  asio::cancellation_signal cancel;  // reaches the platform call in progress
  std::optional<asio::steady_timer> waiting;
  bool finished = false;
};

AccountStartup::AccountStartup() = default;
AccountStartup::~AccountStartup() = default;

asio::awaitable<bool> AccountStartup::run(auth::PermissionStore& store, std::shared_ptr<const config::AppConfig> cfg,
                                          AccountStartupOptions options, double deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>();
  state_ = state;
  state->waiting.emplace(
      ex, std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(deadline)));
  // The handler keeps the state (and with it the signal) alive as long as
  // the start-up runs.
  auto done = [state](std::exception_ptr) {
    state->finished = true;
    state->waiting->cancel();
  };
  auto work = init_permissions_system(store, std::move(cfg), std::move(options));
  asio::co_spawn(ex, std::move(work), asio::bind_cancellation_slot(state->cancel.slot(), std::move(done)));
  if (!state->finished) co_await state->waiting->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!state->finished)
    account_startup_log()->warn("Account start-up not done within {}s — continuing in the background",
                                static_cast<int>(deadline));
  co_return state->finished;
}

bool AccountStartup::running() const { return state_ && !state_->finished; }

void AccountStartup::cancel() {
  if (running()) state_->cancel.emit(asio::cancellation_type::terminal);
}

}  // namespace lumaro::main
