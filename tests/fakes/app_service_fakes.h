// Scripted, recording fakes of the application-configuration services
// (auto_config/app_services.h) and of the feedback module. A test fills the
// script of one FakeAppServices before its requests and hands its
// factories() to the code under test; every object those make reads that
// script and writes one shared log of calls. Safe from any thread.
#pragma once

#include "auto_config/app_services.h"
#include "auto_config/apps/executor.h"
#include "core/feedback_service.h"
#include "stats/entry.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumaro::fakes {

namespace app_services = auto_config::services;

// Holds both the script and the log. Each factory lambda captures this, so every service object
// refers back to one FakeAppServices, which must outlive them. The script fields are read without
// the lock, so a test fills them before requests start; only calls_ is guarded by mu_.
class FakeAppServices {
 public:
  // --- the script (set before the requests) ---
  std::vector<auto_config::AppInfo> apps;
  // What sync_all answers.
  bool sync_result = true;
  // What sync_status_blocking answers, copied on each call.
  boost::json::object sync_status{
      {"status", "up_to_date"}, {"last_sync", "2026-01-01T00:00:00+00:00"}, {"app_count", 0}};
  // get_script answers by app id; absent: none.
  std::map<std::string, auto_config::ConfigScript> scripts;
  // builtin_config_method and builtin_script answer by app id; absent: none. Neither call is
  // logged.
  std::map<std::string, std::string> builtin_methods;
  std::map<std::string, boost::json::object> builtin_scripts;
  // detect_all answers by app id; absent: not found (no detection method).
  std::map<std::string, auto_config::DetectedApp> detected;
  // rollback answers by app id; absent: no backup.
  std::map<std::string, boost::json::object> rollbacks;
  // What get_backups_blocking answers.
  boost::json::array backups;
  // route answers by app id; absent: `app_id`, `success` true. An app id
  // in `route_errors` throws that text instead.
  std::map<std::string, boost::json::object> routes;
  std::map<std::string, std::string> route_errors;
  // get_config_mode answers by app id; absent: mode "none", neither kind available, and an empty
  // reason.
  std::map<std::string, boost::json::object> config_modes;
  // What list_prompts_blocking answers; get_prompt_blocking answers from prompt_contents by app
  // id, and absent: none.
  boost::json::array prompts;
  std::map<std::string, boost::json::object> prompt_contents;

  // --- what was asked, in order ---
  // "registry.open", "registry.close", "sync", "detect:<ids joined by ,>",
  // "script:<app>:<fallback>", "rollback:<app>:<backup id or ->",
  // "router.open", "route:<app>:<entry>:<dry run 0/1>:<mode>",
  // "router.close", "mode:<app>", "prompts", "prompt:<app>", "backups".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Counts entries equal to call or starting with call and a colon. count("route") matches
  // "route:a:e1:0:x" but not "router.open"; rfind at position 0 tests only the prefix, and each
  // bool adds 0 or 1.
  int count(const std::string& call) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c == call || c.rfind(call + ":", 0) == 0;
    return n;
  }
  // Appends under mu_; every service object logs through here.
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  // Each call of a factory makes a new object. Registry and Router log on construction, so the log
  // shows how many of them were made.
  app_services::AppServiceFactories factories() {
    return {
        .registry_client = [this] { return std::make_unique<Registry>(*this); },
        .app_detector = [this] { return std::make_unique<Detector>(*this); },
        .config_executor = [this] { return std::make_unique<Executor>(*this); },
        .strategy_router = [this] { return std::make_unique<Router>(*this); },
        .prompt_store = [this] { return std::make_unique<Prompts>(*this); },
    };
  }

 private:
  // Among its calls, only sync and get_script are logged, together with open and close; the list,
  // status and builtin reads answer silently.
  struct Registry final : app_services::RegistryClient {
    explicit Registry(FakeAppServices& f) : f(f) { f.record("registry.open"); }
    bool sync_all_blocking() override {
      f.record("sync");
      return f.sync_result;
    }
    boost::json::object sync_status_blocking() override { return f.sync_status; }
    std::vector<auto_config::AppInfo> list_apps_blocking() override { return f.apps; }
    std::optional<auto_config::ConfigScript> get_script_blocking(std::string_view app_id,
                                                                 std::string_view fallback) override {
      // Logged before the lookup, so a miss is logged too.
      f.record("script:" + std::string(app_id) + ":" + std::string(fallback));
      auto it = f.scripts.find(std::string(app_id));
      if (it == f.scripts.end()) return std::nullopt;
      return it->second;
    }
    std::optional<std::string> builtin_config_method(std::string_view app_id) override {
      auto it = f.builtin_methods.find(std::string(app_id));
      if (it == f.builtin_methods.end()) return std::nullopt;
      return it->second;
    }
    std::optional<boost::json::object> builtin_script(std::string_view app_id) override {
      auto it = f.builtin_scripts.find(std::string(app_id));
      if (it == f.builtin_scripts.end()) return std::nullopt;
      return it->second;
    }
    void close_blocking() override { f.record("registry.close"); }
    FakeAppServices& f;
  };

  struct Detector final : app_services::AppDetector {
    explicit Detector(FakeAppServices& f) : f(f) {}
    // Returns one DetectedApp per app, in input order: scripted ones as given, others a default
    // with only app_id and display_name set. Apps a and b log "detect:a,b"; an empty list logs
    // "detect:".
    std::vector<auto_config::DetectedApp> detect_all_blocking(const std::vector<auto_config::AppInfo>& apps) override {
      std::string ids;
      std::vector<auto_config::DetectedApp> out;
      for (const auto& app : apps) {
        ids += (ids.empty() ? "" : ",") + app.id;
        auto it = f.detected.find(app.id);
        if (it != f.detected.end()) {
          out.push_back(it->second);
        } else {
          auto_config::DetectedApp none;
          none.app_id = app.id;
          none.display_name = app.name;
          out.push_back(std::move(none));
        }
      }
      f.record("detect:" + ids);
      return out;
    }
    FakeAppServices& f;
  };

  struct Executor final : app_services::ConfigExecutor {
    explicit Executor(FakeAppServices& f) : f(f) {}
    std::optional<boost::json::object> rollback_blocking(std::string_view app_id,
                                                         const std::optional<std::string>& backup_id) override {
      // A missing backup id logs as "-", for example "rollback:a:-".
      f.record("rollback:" + std::string(app_id) + ":" + backup_id.value_or("-"));
      auto it = f.rollbacks.find(std::string(app_id));
      if (it == f.rollbacks.end()) return std::nullopt;
      return it->second;
    }
    boost::json::array get_backups_blocking() override {
      f.record("backups");
      return f.backups;
    }
    std::optional<auto_config::ConfigScript> apply_protocol_override(const auto_config::ConfigScript& script,
                                                                     std::string_view protocol) override {
      // The real merge: the fake scripts only which variants exist.
      const auto* variant = script.override_for(protocol);
      if (!variant) return std::nullopt;
      return auto_config::ConfigExecutor::apply_protocol_override(script, *variant);
    }
    FakeAppServices& f;
  };

  // route and get_config_mode are coroutines: their logging, throwing and answering happen when
  // the awaitable runs, not when the method is called.
  struct Router final : app_services::StrategyRouter {
    explicit Router(FakeAppServices& f) : f(f) { f.record("router.open"); }
    boost::asio::awaitable<boost::json::object> route(std::string app_id, stats::Entry entry, bool dry_run,
                                                      std::string mode) override {
      // dry_run logs as 1 or 0: app "a", entry "e1", dry run, mode "auto" gives
      // "route:a:e1:1:auto".
      f.record("route:" + app_id + ":" + entry.id + ":" + (dry_run ? "1" : "0") + ":" + mode);
      // route_errors is checked before routes, so an app id listed in both throws.
      if (auto e = f.route_errors.find(app_id); e != f.route_errors.end()) throw std::runtime_error(e->second);
      if (auto r = f.routes.find(app_id); r != f.routes.end()) co_return r->second;
      co_return boost::json::object{{"app_id", app_id}, {"success", true}};
    }
    boost::asio::awaitable<boost::json::object> get_config_mode(std::string app_id) override {
      f.record("mode:" + app_id);
      auto it = f.config_modes.find(app_id);
      if (it != f.config_modes.end()) co_return it->second;
      co_return boost::json::object{
          {"mode", "none"}, {"agent_available", false}, {"declarative_available", false}, {"reason", ""}};
    }
    void close() noexcept override { f.record("router.close"); }
    FakeAppServices& f;
  };

  struct Prompts final : app_services::PromptStore {
    explicit Prompts(FakeAppServices& f) : f(f) {}
    boost::json::array list_prompts_blocking() override {
      f.record("prompts");
      return f.prompts;
    }
    std::optional<boost::json::object> get_prompt_blocking(std::string_view app_id) override {
      f.record("prompt:" + std::string(app_id));
      auto it = f.prompt_contents.find(std::string(app_id));
      if (it == f.prompt_contents.end()) return std::nullopt;
      return it->second;
    }
    FakeAppServices& f;
  };

  // Guards calls_ only.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A feedback module with a scripted answer and queue; records every payload.
class FakeFeedbackService final : public core::FeedbackService {
 public:
  // The answer of submit; `submit_error` set: submit throws it instead.
  boost::json::object answer{{"status", "ok"}, {"feedback_id", "fb-1"}};
  // retry_all_blocking throws retry_error after counting the retry, so a failed retry still
  // counts; pending_blocking throws pending_error instead of returning the queue.
  std::optional<std::string> submit_error;
  std::optional<std::string> retry_error;
  std::optional<std::string> pending_error;
  // When set, a "queued" answer also appends an item to the queue, as the
  // real module does.
  bool queue_when_queued = true;

  // The payload is recorded before the error check, so a throwing submit still shows in
  // payloads().
  boost::json::object submit_blocking(boost::json::object payload) override {
    std::lock_guard lock(mu_);
    payloads_.push_back(payload);
    if (submit_error) throw std::runtime_error(*submit_error);
    const auto* status = answer.if_contains("status");
    // Queues only when status is present and equals "queued"; an answer without a status returns
    // without queuing.
    if (queue_when_queued && status && *status == "queued") {
      // The id counts from the queue's current size: an empty queue gets "q-1", and after
      // set_queue with two items the next is "q-3".
      queue_.push_back(boost::json::object{{"id", "q-" + std::to_string(queue_.size() + 1)},
                                           {"payload", payload},
                                           {"retry_count", 0},
                                           {"max_retries", 10},
                                           {"last_error", "offline"},
                                           {"created_at", 1700000000.5}});
    }
    // Returns answer as scripted, whatever its status.
    return answer;
  }
  void retry_all_blocking() override {
    std::lock_guard lock(mu_);
    ++retries_;
    if (retry_error) throw std::runtime_error(*retry_error);
  }
  boost::json::array pending_blocking() override {
    std::lock_guard lock(mu_);
    if (pending_error) throw std::runtime_error(*pending_error);
    return queue_;
  }

  // Replaces the whole queue, including items submit has added.
  void set_queue(boost::json::array queue) {
    std::lock_guard lock(mu_);
    queue_ = std::move(queue);
  }
  std::vector<boost::json::object> payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  int retries() const {
    std::lock_guard lock(mu_);
    return retries_;
  }

 private:
  // Guards payloads_, queue_ and retries_; submit also reads answer and the error fields while
  // holding it.
  mutable std::mutex mu_;
  std::vector<boost::json::object> payloads_;
  boost::json::array queue_;
  int retries_ = 0;
};

}  // namespace lumaro::fakes
