#include "main/gateway.h"

#include "app/dashboard_server.h"
#include "app/gtk_consent_dialog.h"
#include "auth/device.h"
#include "auth/legal_consent.h"
#include "auth/permission.h"
#include "base/blocking.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/resources.h"
#include "base/text.h"
#include "compress/compression.h"
#include "config/config_watcher.h"
#include "config/paths.h"
#include "config/port_state.h"
#include "core/network.h"
#include "core/notify.h"
#include "download/download_manager.h"
#include "http/connection_pool.h"
#include "main/account_startup.h"
#include "main/common_stores.h"
#include "main/gateway_parts.h"
#include "main/service_endpoints.h"
#include "main/shutdown_step.h"
#include "proxy/admission.h"
#include "proxy/chat_frontend.h"
#include "proxy/messages_frontend.h"
#include "proxy/responses_frontend.h"
#include "proxy/services.h"
#include "stats/stats_reporter.h"
#include "sync/feedback.h"
#include "sync/usage_reporter.h"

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
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

namespace lumaro::main {

namespace network = core::network;
namespace {

namespace asio = boost::asio;

base::Logger gateway_log() { return base::logger("lumaro.server"); }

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
  auto r =
      base::process::run_blocking({.argv = {"ps", "-p", std::to_string(ppid), "-o", "command="}, .timeout_seconds = 3});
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
    base::setup_logging_blocking(setup);
  }
  base::set_logger_level("lumaro.http.client", spdlog::level::warn);
}

// A file this process writes into the data directory (the stop token, the
// bound port) and deletes at exit only while it still holds what this
// process wrote: another gateway on the same data directory may have
// replaced it since. Shared by the event loop (which writes it) and the
// signal thread (which may remove it on a forced exit).
class OwnedFile {
 public:
  void write(const std::filesystem::path& file, const std::string& content) {
    std::lock_guard lock(mutex_);
    base::files::ensure_dir_blocking(file.parent_path());
    base::files::atomic_write_blocking(file, content, 0600);
    file_ = file;
    content_ = content;
  }

  void remove_if_ours() {
    std::lock_guard lock(mutex_);
    if (file_.empty()) return;
    if (base::files::read_text_blocking(file_) == content_) {
      std::error_code ignored;
      std::filesystem::remove(file_, ignored);
    }
    file_.clear();
  }

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
  std::string content_;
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
  base::flush_logs_blocking();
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
class Gateway final : public GatewayProcess {
 public:
  explicit Gateway(GatewayOptions options) : options_(std::move(options)) {
    if (!options_.ensure_eula_accepted_blocking)
      options_.ensure_eula_accepted_blocking = [] {
        return auth::ensure_eula_accepted_blocking(*app::make_consent_dialog());
      };
    state_.server_start_time = state_.clock->now();
  }

  boost::json::array download_tasks() override { return downloads_.get_all_tasks(); }
  void request_shutdown() override { ::kill(::getpid(), SIGTERM); }

  int run() {
    asio::co_spawn(io_, start_up(), [this](std::exception_ptr e, bool ok) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          gateway_log()->error("Gateway start-up failed: {}", ex.what());
        }
        ok = false;
      }
      if (!ok) {
        exit_status_ = port_taken_ ? config::EXIT_PORT_TAKEN : 1;
        account_startup_.cancel();
        if (server_) server_->stop();
      }
    });
    io_.run();
    shut_down_blocking();
    return exit_status_;
  }

 private:
  // Runs on the signal thread. The first signal stops gracefully or, while
  // start-up still runs, ends the process at once: a blocking stage cannot
  // be cut short, and nothing is served yet. A second signal cancels the
  // requests in flight and ends the process once their records are written,
  // waiting 1 s at most.
  void on_signal(int signum) {
    if (!stop_requested_.exchange(true)) {
      state_.accept_stop();
      if (serving_) {
        asio::post(io_, [this, signum] { asio::co_spawn(io_, stop_serving(signum), asio::detached); });
        return;
      }
      gateway_log()->warn("!!! Lumaro received {} (num={}) during start-up — exiting | pid={} parent_pid={}",
                          signal_name(signum), signum, ::getpid(), ::getppid());
      exit_now(0);
    }
    gateway_log()->warn("!!! Lumaro received {} (num={}) again — cancelling requests in flight and exiting",
                        signal_name(signum), signum);
    if (serving_) {
      asio::post(io_, [this] {
        if (server_) server_->stop_now();
      });
      std::unique_lock lock(records_mutex_);
      records_written_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return records_written_; });
    }
    exit_now(1);
  }

  [[noreturn]] void exit_now(int status) {
    for (auto* file : {&stop_token_, &port_file_}) {
      try {
        file->remove_if_ours();
      } catch (...) {
      }
    }
    flush_output();
    std::_Exit(status);
  }

  asio::awaitable<void> stop_serving(int signum) {
    try {
      double uptime = state_.clock->now() - state_.server_start_time;
      std::string ppid_cmd = co_await base::run_blocking([] { return parent_command(::getppid()); });
      gateway_log()->warn(
          "!!! Lumaro received {} (num={}) — graceful shutdown starting | pid={} parent_pid={} parent_cmd={} "
          "uptime_s={}",
          signal_name(signum), signum, ::getpid(), ::getppid(), ppid_cmd, static_cast<long>(uptime));
    } catch (...) {
    }
    account_startup_.cancel();
    server_->stop();
  }

  // The stages in their fixed order. Blocking stages run on the worker pool
  // so that the loop stays free; optional stages log their failure and
  // start-up goes on; a store that cannot open ends it.
  asio::awaitable<bool> start_up() {
    cfg_ = co_await base::run_blocking([] {
      config::prepare_config_files_blocking();
      auto cfg = config::get_config();
      set_up_logging_if_needed(*cfg);
      std::fputs(format_banner(*cfg, config::user_config_path()).c_str(), stdout);
      std::fflush(stdout);
      return cfg;
    });
    state_.data_dir = co_await base::run_blocking([] {
      std::error_code ec;
      const auto dir = config::data_dir();
      const auto absolute = std::filesystem::weakly_canonical(dir, ec);
      return (ec ? dir : absolute).string();
    });
    config_watcher_ = std::make_unique<config::ConfigWatcher>();
    notifier_ = std::make_unique<core::DesktopNotifier>();
    core::install_notifier(notifier_.get());
    if (cfg_->server.host == network::WILDCARD_BIND) {
      try {
        core::notify_show("岚舟", "🔒 服务已开启局域网访问，请确保网络安全");
      } catch (const std::exception& e) {
        gateway_log()->debug("Failed to send LAN notification: {}", e.what());
      }
    }
    try {
      const bool accepted = co_await base::run_blocking(options_.ensure_eula_accepted_blocking);
      if (!accepted) {
        gateway_log()->error("EULA 未获同意，应用退出");
        co_return false;
      }
    } catch (const std::exception& e) {
      gateway_log()->warn("EULA consent check failed (non-fatal): {}", e.what());
    }
    co_await init_main_service();
    co_await base::run_blocking([this] {
      try {
        parts_.dispatcher->semantic_cache().initialize();
      } catch (const std::exception& e) {
        gateway_log()->debug("SemanticCache init skipped: {}", e.what());
      }
    });
    const bool listening = co_await listen_and_write_token();
    if (!listening) co_return false;
    server_->start();
    serving_ = true;
    if (!state_.stop_accepted) state_.main_server_ready = true;
    try {
      parts_.stores->quota().start_periodic_check();
    } catch (const std::exception& e) {
      gateway_log()->warn("Quota periodic check start failed: {}", e.what());
    }
    co_return true;
  }

  asio::awaitable<void> init_main_service() {
    co_await parts_.start(cfg_);
    // Compression: its store shares the statistics connection.
    auto open_compression = [this, db = parts_.stores->stats().db()] {
      return std::make_unique<compress::Compression>(db, downloads_, config::data_dir());
    };
    compression_ = co_await base::run_blocking(std::move(open_compression));
    compressor_.install(&compression_->engine());
    compress::preload_tokenizer();
    // Detection and the model queue run on a thread of their own.
    compression_->start(cfg_->compress);
    // Records are flushed every second whatever the configuration says: the
    // pages read them from the database, and a longer wait showed figures
    // that contradicted the live ones and lost them to a crash.
    auto start_reporter = [cfg = cfg_, &tracker = parts_.tracker] {
      auto reporter =
          std::make_unique<stats::StatsReporter>(cfg->stats.db_path, stats::StatsReporter::FLUSH_INTERVAL, tracker);
      reporter->start_blocking();
      return reporter;
    };
    // Requests are still served (and counted live) without the reporter; its
    // failure leaves the damaged file to the store that has it open.
    try {
      reporter_ = co_await base::run_blocking(std::move(start_reporter));
      gateway_log()->info("Stats reporter started (interval={}s)", seconds(reporter_->interval()));
    } catch (const std::exception& e) {
      gateway_log()->error("Stats reporter start failed: {}", e.what());
    }
    try {
      start_feedback_retry();
    } catch (const std::exception& e) {
      gateway_log()->error("Feedback retry loop start failed: {}", e.what());
    }
    // The signed-in platform account, restored from the session cache; never
    // fails start-up, and never holds the bind longer than its deadline:
    // agents do not need the platform.
    // (Options named, not defaulted inside the co_await: base/blocking.h.)
    AccountStartupOptions account_options;
    account_options.client.pool = &upstream_pool_;
    account_options.pulls = platform_pulls(permissions_, parts_.stores->entry_store(), parts_.stores->category_store(),
                                           &parts_.stores->category_cache());
    co_await account_startup_.run(permissions_, cfg_, std::move(account_options));
    if (permissions_.is_logged_in()) co_await start_usage_reporting();
  }

  // The daily usage report, for the account signed in at start-up.
  asio::awaitable<void> start_usage_reporting() {
    sync::UsageReporterOptions options;
    options.db_path = cfg_->stats.db_path;
    options.web_url = cfg_->web_url;
    options.service_token = cfg_->service_token;
    options.user_id = permissions_.fields().user_id;
    options.app_version = base::version();
    try {
      options.device_id = co_await base::run_blocking([] { return auth::get_device_id_blocking(); });
    } catch (const std::exception& e) {
      gateway_log()->debug("No device id for the usage report: {}", e.what());
    }
    auto start = [this, options = std::move(options)]() mutable { usage_reporter_.start(std::move(options)); };
    co_await base::run_blocking(std::move(start));
  }

  // Queued feedback goes out from this process's retry thread.
  void start_feedback_retry() {
    sync::FeedbackOptions options;
    options.user_id = [this] { return permissions_.fields().user_id; };
    feedback_ = std::make_unique<sync::Feedback>(std::move(options));
    feedback_retry_ = std::make_unique<sync::FeedbackRetryLoop>(*feedback_);
  }

  // Binds before the stop token is written: a second gateway on the same
  // data directory that cannot have the port leaves the first one's token.
  asio::awaitable<bool> listen_and_write_token() {
    http::ServerOptions server_options;
    server_options.refusal = proxy::agent_route_refusal;
    server_ =
        std::make_unique<http::Server>(io_, create_app(state_, services_),
                                       std::vector<http::Middleware>{service_endpoint_whitelist()}, server_options);
    const std::string host = bind_host(*cfg_);
    // A host name ("localhost") is looked up here, off the loop, so that the
    // server is handed an address it binds without asking the resolver.
    auto lookup = [host] { return numeric_address(host); };
    const std::string address = co_await base::run_blocking(std::move(lookup));
    auto bound = server_->listen_blocking(address, static_cast<std::uint16_t>(cfg_->server.port));
    if (!bound) {
      gateway_log()->error("Cannot listen on {}:{}: {}", host, cfg_->server.port, bound.error().message());
      port_taken_ = bound.error() == boost::asio::error::address_in_use;
      co_return false;
    }
    state_.bound_host = host;
    state_.bound_port = *bound;
    gateway_log()->info("Serving on http://{}:{}", host, *bound);
    try {
      state_.stop_token = co_await base::run_blocking([this] {
        std::string token = base::crypto::token_hex(16);
        stop_token_.write(config::data_dir() / ".stop_token", token);
        return token;
      });
      gateway_log()->debug("IPC stop token generated and written");
    } catch (const std::exception& e) {
      gateway_log()->warn("Failed to generate IPC stop token: {}", e.what());
    }
    // The port actually bound, for whoever started this gateway on port 0.
    auto write_port = [this, port = *bound] {
      port_file_.write(config::data_dir() / ".bound_port", std::to_string(port));
    };
    try {
      co_await base::run_blocking(std::move(write_port));
    } catch (const std::exception& e) {
      gateway_log()->warn("Failed to write the bound port file: {}", e.what());
    }
    co_return true;
  }

  // After the loop has ended, in reverse start-up order. Every step runs
  // even when an earlier one failed; background threads stop before what
  // they use is destroyed. The parts requests used are destroyed with the
  // root, after the worker pool has ended: no work left on it can reach them.
  void shut_down_blocking() {
    state_.accept_stop();
    step("usage reporter", [this] { usage_reporter_.stop_blocking(); });
    step("feedback retry", [this] {
      feedback_retry_.reset();  // joins the thread
      feedback_.reset();
    });
    step("cache change checks", [this] {
      parts_.change_checks.stop_blocking();
      parts_.category_listener.close();
    });
    step("quota check", [this] {
      if (parts_.stores) parts_.stores->quota().stop_periodic_check_blocking();
    });
    server_.reset();
    step("upstream connections", [this] { upstream_pool_.close_all(); });
    step("statistics reporter", [this] {
      if (reporter_) reporter_->stop_blocking();
      reporter_.reset();
    });
    {
      std::lock_guard lock(records_mutex_);
      records_written_ = true;
    }
    records_written_cv_.notify_all();
    step("compression", [this] {
      compressor_.install(nullptr);
      if (compression_) compression_->stop_blocking();
      compression_.reset();
    });
    step("statistics store", [this] { parts_.stop(); });
    step("stop token", [this] { stop_token_.remove_if_ours(); });
    step("bound port file", [this] { port_file_.remove_if_ours(); });
    step("configuration watcher", [this] { config_watcher_.reset(); });
    step("notifier", [this] {
      core::install_notifier(nullptr);
      notifier_.reset();  // joins its worker
    });
    step("worker pool", [] { base::shutdown_worker_pool_blocking(); });
    gateway_log()->info("Lumaro shutdown complete");
  }

  template <class F>
  void step(const char* what, F&& fn) {
    shutdown_step(gateway_log(), what, std::forward<F>(fn));
  }

  GatewayOptions options_;
  GatewayState state_;
  OwnedFile stop_token_;
  OwnedFile port_file_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> serving_{false};
  // Set once the reporter has written the last records; a second signal
  // waits for it.
  std::mutex records_mutex_;
  std::condition_variable records_written_cv_;
  bool records_written_ = false;
  int exit_status_ = 0;
  bool port_taken_ = false;  // the bind found another program on the port
  // Declared before the loop: requests still on it when it is destroyed
  // account through these.
  GatewayParts parts_{*state_.clock};
  PartsServices parts_services_{parts_};
  EngineCompressor compressor_;
  proxy::UnknownKeyWarnings unknown_keys_{parts_.clock};
  // The agent protocols' services; the upstream connections are declared
  // below, and used only once requests are served.
  proxy::ProxyServices proxy_services_{.configuration = parts_services_,
                                       .entries = parts_services_,
                                       .routing = parts_services_,
                                       .scheduling = parts_services_,
                                       .compressor = compressor_,
                                       .accounting = parts_services_,
                                       .clock = parts_.clock,
                                       .upstream_pool = &upstream_pool_,
                                       .unknown_keys = &unknown_keys_};
  // The service endpoints' services: the parts' status and this process.
  PartsStatus parts_status_{parts_};
  GatewayServices services_{.figures = parts_status_,
                            .entries = parts_status_,
                            .routing = parts_status_,
                            .process = *this,
                            .proxy = &proxy_services_};
  asio::io_context io_{1};
  // Kept-alive connections to the providers, the classifier and the
  // platform, on io_: destroyed before it. Calls left on the loop when it
  // ends never hand a connection back.
  http::ConnectionPool upstream_pool_;
  // Armed before any start-up stage runs.
  SignalWatch signals_{[this](int signum) { on_signal(signum); }};
  std::shared_ptr<const config::AppConfig> cfg_;
  std::unique_ptr<config::ConfigWatcher> config_watcher_;
  std::unique_ptr<core::DesktopNotifier> notifier_;
  auth::PermissionStore permissions_;
  AccountStartup account_startup_;  // cancelled when serving stops
  download::DownloadManager downloads_;
  std::unique_ptr<compress::Compression> compression_;
  std::unique_ptr<stats::StatsReporter> reporter_;
  sync::UsageReporterThread usage_reporter_;  // joined in shut_down_blocking()
  std::unique_ptr<sync::Feedback> feedback_;
  std::unique_ptr<sync::FeedbackRetryLoop> feedback_retry_;
  std::unique_ptr<http::Server> server_;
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

std::string format_banner(const config::AppConfig& cfg, const std::filesystem::path& user_config) {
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
  line("  Codex:    POST /v1/responses");
  line("");
  line(fmt::format("  Providers:   {} configured", cfg.providers.size()));
  if (cfg.providers.empty()) {
    line("    Add one on the dashboard's 设置 page (Ondova-Pro prints its address,");
    line(fmt::format("    by default http://127.0.0.1:{}/admin/dashboard) or under providers: in",
                     app::DEFAULT_DASHBOARD_PORT));
    line("    " + user_config.string());
  }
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
