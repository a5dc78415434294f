#include "core/gateway.h"

#include "auth/legal_consent.h"
#include "base/blocking.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "config/paths.h"
#include "core/common_stores.h"
#include "core/network.h"
#include "core/notify.h"
#include "core/service_endpoints.h"
#include "core/slot_metrics.h"
#include "download/download_manager.h"
#include "proxy/chat_frontend.h"
#include "proxy/messages_frontend.h"
#include "proxy/responses_frontend.h"
#include "router/dispatcher.h"
#include "router/pipeline.h"
#include "stats/category_store.h"
#include "stats/entry_auth_cache.h"
#include "stats/quota.h"
#include "stats/stats_reporter.h"
#include "stats/stats_tracker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

namespace lumaro::core {
namespace {

namespace asio = boost::asio;

base::Logger log() { return base::logger("lumaro.server"); }

// Seconds as configured: whole values without a fraction ("120"), others as
// Python prints them ("0.5").
std::string seconds(double s) {
  if (s == static_cast<double>(static_cast<long long>(s))) return std::to_string(static_cast<long long>(s));
  return base::json::format_double(s);
}

std::string signal_name(int signum) {
  switch (signum) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "signal(" + std::to_string(signum) + ")";
  }
}

std::string parent_command(pid_t ppid) {
  auto r = base::process::run({.argv = {"ps", "-p", std::to_string(ppid), "-o", "command="}, .timeout_seconds = 3});
  if (!r.ok()) return "?";
  std::string s = r.out;
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "?";
  s = s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  if (s.size() > 200) s.resize(200);  // ps prints ASCII-safe command lines
  return s;
}

// Everything the `--server` process builds, in start-up order, and stops in
// reverse. Lives on the main thread, which runs the server's event loop.
class Gateway {
 public:
  Gateway(std::shared_ptr<const config::AppConfig> cfg, GatewayOptions options)
      : cfg_(std::move(cfg)), options_(std::move(options)) {
    if (!options_.ensure_eula_accepted) options_.ensure_eula_accepted = [] { return auth::ensure_eula_accepted(); };
    state_.server_start_time = state_.clock->now();
    state_.request_shutdown = [] { ::kill(::getpid(), SIGTERM); };
    services_.downloads = [] { return download::get_download_manager().get_all_tasks(); };
    services_.tracker_uptime = [] { return stats::get_tracker().get_uptime(); };
    services_.live_models = [] { return live_model_metrics(); };
    services_.reload_entry_cache = [] { stats::get_entry_auth_cache()->reload(); };
    services_.entry_activity = [] { return stats::get_entry_activity_tracker().to_json(); };
    services_.failover_status = [] { return router::get_failover_status(); };
    services_.context_window = [](const std::string& model, const std::string& provider) -> long {
      return router::get_model_context_window(model, provider);
    };
    services_.max_context_window = []() -> long { return router::get_max_context_window(); };
    proxy_services_ = proxy::process_services(slot_observer_, scheduler_settings);
    services_.proxy = &proxy_services_;
  }

  int run() {
    asio::co_spawn(io_, start_up(), [this](std::exception_ptr e, bool ok) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log()->error("Gateway start-up failed: {}", ex.what());
        }
        ok = false;
      }
      if (ok) ok = serve();
      if (!ok) exit_status_ = 1;
    });
    io_.run();
    shut_down();
    return exit_status_;
  }

 private:
  // The stages in their fixed order. Optional stages log their failure and
  // start-up goes on; a store that cannot open ends it.
  asio::awaitable<bool> start_up() {
    try {
      if (!options_.ensure_eula_accepted()) {
        log()->error("EULA 未获同意，应用退出");
        co_return false;
      }
    } catch (const std::exception& e) {
      log()->warn("EULA consent check failed (non-fatal): {}", e.what());
    }
    co_await init_main_service();
    try {
      router::get_dispatcher().semantic_cache().initialize();
    } catch (const std::exception& e) {
      log()->debug("SemanticCache init skipped: {}", e.what());
    }
    state_.main_server_ready = true;
    try {
      stats::get_quota_tracker()->start_periodic_check(stats::get_entry_store(), stats::get_entry_auth_cache());
    } catch (const std::exception& e) {
      log()->warn("Quota periodic check start failed: {}", e.what());
    }
    co_return true;
  }

  asio::awaitable<void> init_main_service() {
    store_ = co_await init_common_stores(cfg_);
    router::install_dispatcher(std::make_unique<router::Dispatcher>(
        *state_.clock, std::make_unique<router::LimiterSlotLoad>(control::get_limiter(), stats::get_tracker()),
        router::process_category_cache()));
    // Categories edited by the dashboard or pulled from the platform reach
    // routing when the cache notices the change.
    router::install_pipeline(std::make_unique<router::RoutingPipeline>(router::get_dispatcher(), stats::get_tracker()));
    stats::get_category_cache()->add_reload_listener([] { router::invalidate_category_cache(); });
    router::invalidate_category_cache();
    reporter_ = std::make_unique<stats::StatsReporter>(cfg_->stats.db_path, cfg_->stats.aggregate_interval);
    reporter_->start();
    log()->info("Stats reporter started (interval={}s)", seconds(cfg_->stats.aggregate_interval));
    write_stop_token();
  }

  bool serve() {
    server_ = std::make_unique<http::Server>(io_, create_app(state_, services_),
                                             std::vector<http::Middleware>{service_endpoint_whitelist()});
    // An empty host (LU_HOST set but empty) must never mean every interface.
    std::string host = cfg_->server.host.empty() ? network::DEFAULT_BIND_HOST : cfg_->server.host;
    auto bound = server_->listen(host, static_cast<std::uint16_t>(cfg_->server.port));
    if (!bound) {
      log()->error("Cannot listen on {}:{}: {}", host, cfg_->server.port, bound.error().message());
      return false;
    }
    server_->start();
    log()->info("Serving on http://{}:{}", host, *bound);
    signals_.async_wait([this](boost::system::error_code ec, int signum) {
      if (!ec) asio::co_spawn(io_, on_signal(signum), asio::detached);
    });
    return true;
  }

  void write_stop_token() {
    try {
      std::filesystem::path file = config::data_dir() / ".stop_token";
      std::string token = base::crypto::token_hex(16);
      base::files::atomic_write(file, token, 0600);
      state_.stop_token = token;
      state_.stop_token_file = file;
      log()->debug("IPC stop token generated and written");
    } catch (const std::exception& e) {
      log()->warn("Failed to generate IPC stop token: {}", e.what());
    }
  }

  asio::awaitable<void> on_signal(int signum) {
    try {
      double uptime = state_.clock->now() - state_.server_start_time;
      std::string ppid_cmd = co_await base::run_blocking([] { return parent_command(::getppid()); });
      log()->warn("!!! Lumaro received {} (num={}) — graceful shutdown starting | pid={} parent_pid={} parent_cmd={} "
                  "uptime_s={}",
                  signal_name(signum), signum, ::getpid(), ::getppid(), ppid_cmd, static_cast<long>(uptime));
    } catch (...) {
    }
    state_.main_server_ready = false;
    if (server_) server_->stop();
  }

  // After the loop has ended. Every step runs even when an earlier one
  // failed; background threads stop before the store they use closes.
  void shut_down() {
    state_.main_server_ready = false;
    step("quota check", [] {
      if (auto tracker = stats::get_quota_tracker()) tracker->stop_periodic_check();
    });
    step("statistics reporter", [this] {
      if (reporter_) reporter_->stop();
      reporter_.reset();
    });
    step("statistics store", [this] {
      if (store_) store_->close();
      store_.reset();
    });
    std::error_code ec;
    if (!state_.stop_token_file.empty()) std::filesystem::remove(state_.stop_token_file, ec);
    server_.reset();
    step("worker pool", [] { base::shutdown_worker_pool(); });
    log()->info("Lumaro shutdown complete");
  }

  template <class F>
  void step(const char* what, F&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log()->error("Shutdown step failed ({}): {}", what, e.what());
    }
  }

  std::shared_ptr<const config::AppConfig> cfg_;
  GatewayOptions options_;
  // Requests still on the loop when it is destroyed account through these.
  TrackerSlotObserver slot_observer_{stats::get_tracker()};
  proxy::ProxyServices proxy_services_;
  asio::io_context io_{1};
  asio::signal_set signals_{io_, SIGINT, SIGTERM};
  GatewayState state_;
  GatewayServices services_;
  std::unique_ptr<stats::StatsStore> store_;
  std::unique_ptr<stats::StatsReporter> reporter_;
  std::unique_ptr<http::Server> server_;
  int exit_status_ = 0;
};

void set_up_logging_if_needed(const config::AppConfig& cfg) {
  if (!base::logging_is_set_up()) {
    base::LogSetup setup;
    setup.level = base::parse_level(cfg.logging.level).value_or(spdlog::level::info);
    setup.file = cfg.logging.file;
    base::setup_logging(setup);
  }
  base::set_logger_level("lumaro.http.client", spdlog::level::warn);
}

}  // namespace

std::string format_banner(const config::AppConfig& cfg) {
  const std::string rule(60, '=');
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\n"; };
  const auto& m = cfg.models;
  const auto& k = cfg.concurrency;
  auto limit = [&](const std::string& model, int fallback) {
    const int* n = k.per_model.find(model);
    return n ? *n : fallback;
  };
  auto url = [&](const std::string& model) { line("    URL:      " + cfg.get_model_url(model, "openai")); };

  line(rule);
  line(fmt::format("  ⚡ {} v{}", APP_TITLE, APP_VERSION));
  line(std::string("  ") + APP_DESCRIPTION);
  line(rule);
  std::string listen = "  Listen:   http://" + network::get_browser_host(cfg.server.host) + ":" +
                       std::to_string(cfg.server.port);
  if (cfg.server.host == network::WILDCARD_BIND) listen += " (LAN: 0.0.0.0)";
  line(listen);
  line("  Claude:   POST /v1/messages");
  line("  Hermes:   POST /v1/chat/completions");
  line("");
  line(fmt::format("  Providers:   {} configured", cfg.providers.size()));
  for (const auto& p : cfg.providers) line(fmt::format("    - {}: {} models", p.name, p.models.size()));
  line(fmt::format("  Classifier: {} (max {} concurrent)", m.classifier, limit(m.classifier, 5)));
  url(m.classifier);
  if (!m.classifier_backup.empty()) {
    line(fmt::format("  Classifier Backup: {} (max {} concurrent, cooldown={}s)", m.classifier_backup,
                     limit(m.classifier_backup, 5), seconds(k.classifier_backup_cooldown)));
    url(m.classifier_backup);
  }
  line(fmt::format("  Flash:      {} (max {} concurrent)", m.flash, limit(m.flash, 2)));
  url(m.flash);
  if (!m.flash_backup.empty()) {
    line(fmt::format("  Flash Backup: {} (max {} concurrent, cooldown={}s)", m.flash_backup, limit(m.flash_backup, 2),
                     seconds(k.flash_backup_cooldown)));
    url(m.flash_backup);
  }
  line(fmt::format("  Pro:        {} (max {} concurrent)", m.pro, limit(m.pro, 2)));
  url(m.pro);
  if (!m.pro_backup.empty()) {
    line(fmt::format("  Pro Backup: {} (max {} concurrent, cooldown={}s)", m.pro_backup, limit(m.pro_backup, 2),
                     seconds(k.pro_backup_cooldown)));
    url(m.pro_backup);
  }
  line("");
  line("  Queue Timeouts:");
  auto qt = [&](const char* label, double fallback) {
    const double* t = k.queue_timeout.find(label);
    return seconds(t ? *t : fallback);
  };
  line("    classification: " + qt("classification", 120) + "s");
  line("    simple:          " + qt("simple", 300) + "s");
  line("    medium:          " + qt("medium", 600) + "s");
  line("    complex:         " + qt("complex", 900) + "s");
  line(rule);
  return out;
}

http::Router create_app(GatewayState& state, const GatewayServices& services) {
  http::Router router;
  if (services.proxy) proxy::add_messages_routes(router, *services.proxy);
  if (services.proxy) proxy::add_chat_routes(router, *services.proxy);
  if (services.proxy) proxy::add_responses_routes(router, *services.proxy);
  add_service_endpoints(router, state, services);
  return router;
}

int run_gateway(GatewayOptions options) {
  config::prepare_config_files();
  auto cfg = config::get_config();
  set_up_logging_if_needed(*cfg);
  std::fputs(format_banner(*cfg).c_str(), stdout);
  std::fflush(stdout);
  if (cfg->server.host == network::WILDCARD_BIND) {
    try {
      notify_show("岚舟", "🔒 服务已开启局域网访问，请确保网络安全");
    } catch (const std::exception& e) {
      log()->debug("Failed to send LAN notification: {}", e.what());
    }
  }
  config::start_config_watcher();
  struct StopWatcher {
    ~StopWatcher() { config::stop_config_watcher(); }
  } stop_watcher;
  Gateway gateway(cfg, std::move(options));
  return gateway.run();
}

}  // namespace lumaro::core
