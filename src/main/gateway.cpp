#include "main/gateway.h"

#include "auth/legal_consent.h"
#include "base/blocking.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/resources.h"
#include "base/text.h"
#include "config/paths.h"
#include "compress/startup.h"
#include "main/account_startup.h"
#include "main/common_stores.h"
#include "core/network.h"
#include "core/notify.h"
#include "main/service_endpoints.h"
#include "main/slot_metrics.h"
#include "proxy/chat_frontend.h"
#include "proxy/messages_frontend.h"
#include "proxy/responses_frontend.h"
#include "proxy/services.h"
#include "download/download_manager.h"
#include "router/dispatcher.h"
#include "router/pipeline.h"
#include "stats/category_store.h"
#include "stats/entry_auth_cache.h"
#include "stats/periodic.h"
#include "stats/quota.h"
#include "stats/stats_reporter.h"
#include "stats/stats_tracker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <cstdio>
#include <iostream>

namespace lumaro::main {

namespace network = core::network;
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
  std::string s(base::text::strip(r.out));
  if (s.empty()) return "?";
  if (s.size() > 200) s.resize(200);  // ps prints ASCII-safe command lines
  return s;
}

void set_up_logging_if_needed(const config::AppConfig& cfg) {
  if (!base::logging_is_set_up()) {
    base::LogSetup setup;
    setup.level = base::parse_level(cfg.logging.level).value_or(spdlog::level::info);
    setup.file = cfg.logging.file;
    base::setup_logging(setup);
  }
  base::set_logger_level("lumaro.http.client", spdlog::level::warn);
}

// Stop token bookkeeping shared by the event loop (which writes the token)
// and the signal thread (which may have to remove it on a forced exit).
class StopTokenFile {
 public:
  // Writes a fresh token. The caller has bound the port already, so a second
  // gateway that cannot serve never replaces the first one's token.
  std::string write(const std::filesystem::path& file) {
    std::string token = base::crypto::token_hex(16);
    std::lock_guard lock(mutex_);
    base::files::ensure_dir(file.parent_path());
    base::files::atomic_write(file, token, 0600);
    file_ = file;
    token_ = token;
    return token;
  }

  // Deletes the file only while it still holds this process's token: another
  // gateway on the same data directory may have replaced it since.
  void remove_if_ours() {
    std::lock_guard lock(mutex_);
    if (file_.empty()) return;
    if (base::files::read_text(file_) == token_) {
      std::error_code ignored;
      std::filesystem::remove(file_, ignored);
    }
    file_.clear();
  }

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
  std::string token_;
};

// The first address `host` names; the host itself when it is an address
// already or cannot be looked up (the bind then reports the error).
std::string numeric_address(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    ::freeaddrinfo(found);
    return host;
  }
  hints.ai_flags = 0;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return host;
  char text[INET6_ADDRSTRLEN] = {};
  std::string out = host;
  if (::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) out = text;
  ::freeaddrinfo(found);
  return out;
}

// Before _Exit: the log sinks write from queues of their own.
void flush_output() {
  base::flush_logs();
  std::fflush(stdout);
  std::fflush(stderr);
}

// Waits for SIGINT, SIGTERM and SIGHUP on a thread of its own: a signal is
// seen however busy start-up is, and the server's loop still runs dry once
// the server has stopped. The handler runs on that thread.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void(int)> handler) : handler_(std::move(handler)) {
    arm();
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~SignalWatch() {
    asio::post(io_, [this] { signals_.cancel(); });
    thread_.join();
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void arm() {
    signals_.async_wait([this](boost::system::error_code ec, int signum) {
      if (ec) return;
      handler_(signum);
      arm();
    });
  }

  std::function<void(int)> handler_;
  asio::io_context io_{1};
  asio::signal_set signals_{io_, SIGINT, SIGTERM, SIGHUP};
  std::jthread thread_;  // last: stops before what it uses
};

// Everything the `--server` process builds, in start-up order, and stops in
// reverse. Lives on the main thread, which runs the server's event loop;
// signals arrive on the SignalWatch thread.
class Gateway {
 public:
  explicit Gateway(GatewayOptions options) : options_(std::move(options)) {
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
      if (!ok) {
        exit_status_ = 1;
        if (server_) server_->stop();
      }
    });
    io_.run();
    shut_down();
    return exit_status_;
  }

 private:
  // Runs on the signal thread. The first signal stops gracefully or, while
  // start-up still runs, ends the process at once: a blocking stage cannot
  // be cut short, and nothing is served yet. A second signal ends it at once.
  void on_signal(int signum) {
    if (!stop_requested_.exchange(true)) {
      state_.accept_stop();
      if (serving_) {
        asio::post(io_, [this, signum] { asio::co_spawn(io_, stop_serving(signum), asio::detached); });
        return;
      }
      log()->warn("!!! Lumaro received {} (num={}) during start-up — exiting | pid={} parent_pid={}",
                  signal_name(signum), signum, ::getpid(), ::getppid());
      exit_now(0);
    }
    log()->warn("!!! Lumaro received {} (num={}) again — exiting without waiting", signal_name(signum), signum);
    exit_now(1);
  }

  [[noreturn]] void exit_now(int status) {
    try {
      stop_token_.remove_if_ours();
    } catch (...) {
    }
    flush_output();
    std::_Exit(status);
  }

  asio::awaitable<void> stop_serving(int signum) {
    try {
      double uptime = state_.clock->now() - state_.server_start_time;
      std::string ppid_cmd = co_await base::run_blocking([] { return parent_command(::getppid()); });
      log()->warn("!!! Lumaro received {} (num={}) — graceful shutdown starting | pid={} parent_pid={} parent_cmd={} "
                  "uptime_s={}",
                  signal_name(signum), signum, ::getpid(), ::getppid(), ppid_cmd, static_cast<long>(uptime));
    } catch (...) {
    }
    server_->stop();
  }

  // The stages in their fixed order. Blocking stages run on the worker pool
  // so that the loop stays free; optional stages log their failure and
  // start-up goes on; a store that cannot open ends it.
  asio::awaitable<bool> start_up() {
    cfg_ = co_await base::run_blocking([] {
      config::prepare_config_files();
      auto cfg = config::get_config();
      set_up_logging_if_needed(*cfg);
      std::fputs(format_banner(*cfg).c_str(), stdout);
      std::fflush(stdout);
      return cfg;
    });
    config::start_config_watcher();
    notifier_ = std::make_shared<core::DesktopNotifier>();
    core::set_notifier(notifier_);
    if (cfg_->server.host == network::WILDCARD_BIND) {
      try {
        core::notify_show("岚舟", "🔒 服务已开启局域网访问，请确保网络安全");
      } catch (const std::exception& e) {
        log()->debug("Failed to send LAN notification: {}", e.what());
      }
    }
    try {
      if (!co_await base::run_blocking(options_.ensure_eula_accepted)) {
        log()->error("EULA 未获同意，应用退出");
        co_return false;
      }
    } catch (const std::exception& e) {
      log()->warn("EULA consent check failed (non-fatal): {}", e.what());
    }
    co_await init_main_service();
    co_await base::run_blocking([] {
      try {
        router::get_dispatcher().semantic_cache().initialize();
      } catch (const std::exception& e) {
        log()->debug("SemanticCache init skipped: {}", e.what());
      }
    });
    if (!co_await listen_and_write_token()) co_return false;
    server_->start();
    serving_ = true;
    if (!state_.stop_accepted) state_.main_server_ready = true;
    try {
      stats::get_quota_tracker()->start_periodic_check(stats::get_entry_store(), stats::get_entry_auth_cache());
    } catch (const std::exception& e) {
      log()->warn("Quota periodic check start failed: {}", e.what());
    }
    co_return true;
  }

  asio::awaitable<void> init_main_service() {
    store_ = co_await init_common_stores(cfg_);
    compress::preload_tokenizer();
    // Detection and the model queue run on a thread of their own.
    compress::start_compression(cfg_->compress, config::data_dir());
    dispatcher_ = std::make_unique<router::Dispatcher>(
        *state_.clock, std::make_unique<router::LimiterSlotLoad>(control::get_limiter(), stats::get_tracker()),
        router::process_category_cache());
    router::install_dispatcher(dispatcher_.get());
    pipeline_ = std::make_unique<router::RoutingPipeline>(*dispatcher_, stats::get_tracker());
    router::install_pipeline(pipeline_.get());
    // Categories edited by the dashboard or pulled from the platform reach
    // routing when the cache notices the change. The cache reloads on other
    // threads; the invalidation resizes the limiter's slots, so it runs here.
    category_listener_ = stats::get_category_cache()->add_reload_listener(
        io_.get_executor(), [] { router::invalidate_category_cache(); });
    router::invalidate_category_cache();
    // Other processes' edits of entries and categories are noticed on a thread
    // of their own every 3 s, whether or not requests come.
    change_checks_.start("cache-changes", stats::CategoryCache::CHECK_INTERVAL,
                         [entries = stats::get_entry_auth_cache(), categories = stats::get_category_cache()] {
                           entries->check_for_changes_blocking();
                           categories->check_for_changes_blocking();
                         });
    auto start_reporter = [cfg = cfg_] {
      auto reporter = std::make_unique<stats::StatsReporter>(cfg->stats.db_path, cfg->stats.aggregate_interval);
      reporter->start();
      return reporter;
    };
    // Requests are still served (and counted live) without the reporter; its
    // failure leaves the damaged file to the store that has it open.
    try {
      reporter_ = co_await base::run_blocking(std::move(start_reporter));
      log()->info("Stats reporter started (interval={}s)", seconds(cfg_->stats.aggregate_interval));
    } catch (const std::exception& e) {
      log()->error("Stats reporter start failed: {}", e.what());
    }
    // The signed-in platform account, restored from the session cache; never
    // fails start-up.
    // (Options named, not defaulted inside the co_await: base/blocking.h.)
    AccountStartupOptions account_options;
    co_await init_permissions_system(cfg_, std::move(account_options));
  }

  // Binds before the stop token is written: a second gateway on the same
  // data directory that cannot have the port leaves the first one's token.
  asio::awaitable<bool> listen_and_write_token() {
    server_ = std::make_unique<http::Server>(io_, create_app(state_, services_),
                                             std::vector<http::Middleware>{service_endpoint_whitelist()});
    const std::string host = bind_host(*cfg_);
    // A host name ("localhost") is looked up here, off the loop, so that the
    // server is handed an address it binds without asking the resolver.
    auto lookup = [host] { return numeric_address(host); };
    const std::string address = co_await base::run_blocking(std::move(lookup));
    auto bound = server_->listen(address, static_cast<std::uint16_t>(cfg_->server.port));
    if (!bound) {
      log()->error("Cannot listen on {}:{}: {}", host, cfg_->server.port, bound.error().message());
      co_return false;
    }
    state_.bound_host = host;
    state_.bound_port = *bound;
    log()->info("Serving on http://{}:{}", host, *bound);
    try {
      state_.stop_token =
          co_await base::run_blocking([this] { return stop_token_.write(config::data_dir() / ".stop_token"); });
      log()->debug("IPC stop token generated and written");
    } catch (const std::exception& e) {
      log()->warn("Failed to generate IPC stop token: {}", e.what());
    }
    co_return true;
  }

  // After the loop has ended, in reverse start-up order. Every step runs
  // even when an earlier one failed; background threads stop before what
  // they use is destroyed.
  void shut_down() {
    state_.accept_stop();
    step("cache change checks", [this] {
      change_checks_.stop();
      category_listener_.close();
    });
    step("quota check", [] {
      if (auto tracker = stats::get_quota_tracker()) tracker->stop_periodic_check();
    });
    server_.reset();
    step("statistics reporter", [this] {
      if (reporter_) reporter_->stop();
      reporter_.reset();
    });
    router::install_pipeline(nullptr);
    pipeline_.reset();
    router::install_dispatcher(nullptr);
    dispatcher_.reset();
    step("compression", [] { compress::stop_compression(); });
    step("statistics store", [this] {
      if (store_) store_->close();
      store_.reset();
    });
    step("stop token", [this] { stop_token_.remove_if_ours(); });
    step("configuration watcher", [] { config::stop_config_watcher(); });
    step("notifier", [this] {
      core::set_notifier(std::make_shared<core::NoopNotifier>());
      notifier_.reset();  // the last owner: joins its worker
    });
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

  GatewayOptions options_;
  GatewayState state_;
  GatewayServices services_;
  StopTokenFile stop_token_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> serving_{false};
  int exit_status_ = 0;
  // Requests still on the loop when it is destroyed account through these.
  TrackerSlotObserver slot_observer_{stats::get_tracker()};
  proxy::ProxyServices proxy_services_;
  asio::io_context io_{1};
  // Armed before any start-up stage runs.
  SignalWatch signals_{[this](int signum) { on_signal(signum); }};
  std::shared_ptr<const config::AppConfig> cfg_;
  std::shared_ptr<core::DesktopNotifier> notifier_;
  std::unique_ptr<stats::StatsStore> store_;
  std::unique_ptr<router::Dispatcher> dispatcher_;
  std::unique_ptr<router::RoutingPipeline> pipeline_;
  std::unique_ptr<stats::StatsReporter> reporter_;
  std::unique_ptr<http::Server> server_;
  stats::LoopListenerHandle category_listener_;  // posts to io_, so after it
  stats::PeriodicThread change_checks_;
};

// Before any thread starts: a closed standard error must not kill the
// process at its next log line, and a fleet of agents needs descriptors.
void harden_process() {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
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
  line(fmt::format("  ⚡ {} v{}", APP_TITLE, base::version()));
  line(std::string("  ") + APP_DESCRIPTION);
  line(rule);
  const std::string host = bind_host(cfg);
  std::string listen = "  Listen:   http://" + network::get_browser_host(host) + ":" + std::to_string(cfg.server.port);
  if (host == network::WILDCARD_BIND) listen += " (LAN: 0.0.0.0)";
  line(listen);
  line("  Claude:   POST /v1/messages");
  line("  Hermes:   POST /v1/chat/completions");
  line("");
  line(fmt::format("  Providers:   {} configured", cfg.providers.size()));
  for (const auto& provider : cfg.providers) {
    line(fmt::format("    - {}: {} models", provider.name, provider.models.size()));
  }
  // A role's model, then its backup when it has one.
  auto role = [&](std::string_view name, const std::string& model, const std::string& backup, int default_limit,
                  auto cooldown) {
    line(fmt::format("  {:<11} {} (max {} concurrent)", std::string(name) + ":", model, limit(model, default_limit)));
    url(model);
    if (backup.empty()) return;
    line(fmt::format("  {} Backup: {} (max {} concurrent, cooldown={}s)", name, backup, limit(backup, default_limit),
                     seconds(cooldown)));
    url(backup);
  };
  role("Classifier", m.classifier, m.classifier_backup, 5, k.classifier_backup_cooldown);
  role("Flash", m.flash, m.flash_backup, 2, k.flash_backup_cooldown);
  role("Pro", m.pro, m.pro_backup, 2, k.pro_backup_cooldown);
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
  if (services.proxy) {
    proxy::add_messages_routes(router, *services.proxy);
    proxy::add_chat_routes(router, *services.proxy);
    proxy::add_responses_routes(router, *services.proxy);
  }
  add_service_endpoints(router, state, services);
  return router;
}

std::string bind_host(const config::AppConfig& cfg) {
  // An empty host (LU_HOST set but empty) must never mean every interface.
  return cfg.server.host.empty() ? network::DEFAULT_BIND_HOST : cfg.server.host;
}

int run_gateway(GatewayOptions options) {
  harden_process();
  Gateway gateway(std::move(options));
  return gateway.run();
}

}  // namespace lumaro::main
