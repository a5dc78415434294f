/*
 * Routes a configuration request for one app and one stats entry to either the declarative script
 * executor or a configuration agent, after refusing entries whose protocol the catalogued app does
 * not list. route syncs the registry catalogue on the blocking pool, checks the protocol, then
 * picks a strategy from the mode, whether a built-in script exists and whether a prompt loads, and
 * awaits agent_mode or declarative_mode. get_config_mode reports prompt and built-in script
 * availability, preferring the agent whenever a prompt exists. Each blocking lambda opens its own
 * registry client and closes it through a scope guard.
 */
#include "agent_config/router.h"

#include <algorithm>

#include "auto_config/apps/app_registry.h"
#include "auto_config/apps/discovery.h"
#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"

namespace lumaro::agent_config {

namespace {

namespace asio = boost::asio;
using auto_config::AppInfo;
using auto_config::ConfigScript;

base::Logger router_log() { return base::logger("lumaro.agent-config.router"); }

// Closes a registry client when its work ends, also after an error.
struct ClosingClient {
  // Held by reference, so the client must outlive the guard; declaring the guard after the client
  // gives that, because locals are destroyed in reverse order.
  auto_config::RegistryClient& client;
  ~ClosingClient() { client.close_blocking(); }
};

// Takes the list by value so the matching row can be moved out; the first row whose id matches
// wins, and nullopt means the catalogue has no such app.
std::optional<AppInfo> find_app(std::vector<AppInfo> apps, const std::string& app_id) {
  for (auto& app : apps)
    if (app.id == app_id) return std::move(app);
  return std::nullopt;
}

// The catalogue's row of the app, after a sync. Blocking.
std::optional<AppInfo> listed_app_blocking(const auto_config::RegistryOptions& options, const std::string& app_id) {
  auto_config::RegistryClient client(options);
  // Closes the client before it is destroyed, also when list_apps_blocking throws.
  ClosingClient closing{client};
  return find_app(client.list_apps_blocking(), app_id);
}

// Answers the built-in row's config_method, or nullopt when there is no built-in row or its method
// is empty, so the caller can fall back to the catalogue's method.
std::optional<std::string> builtin_method(const std::string& app_id) {
  const bj::object* row = auto_config::get_builtin_app(app_id);
  if (!row) return std::nullopt;
  std::string method = base::json::get_string(*row, "config_method");
  if (method.empty()) return std::nullopt;
  return method;
}

}  // namespace

asio::awaitable<bj::object> ConfigAgentRouter::route(std::string app_id, stats::Entry entry, bool dry_run,
                                                     std::string mode) {
  // Copied so the blocking lambda owns its inputs rather than reading options_ from another
  // thread.
  const auto_config::RegistryOptions registry = options_.registry;
  auto list = [registry, app_id] { return listed_app_blocking(registry, app_id); };
  // With no catalogue row the protocol check below is skipped entirely, so an unlisted app goes
  // straight to strategy selection.
  std::optional<AppInfo> app = co_await base::run_blocking(std::move(list));
  if (app) {
    // An empty protocols list counts as a one-name default list; a row with [] is then refused for
    // any other protocol, and the message names only the default.
    std::vector<std::string> supported = app->protocols.empty() ? std::vector<std::string>{"openai"} : app->protocols;
    // Exact, case-sensitive string comparison of the entry's protocol against each supported name.
    if (std::find(supported.begin(), supported.end(), entry.protocol) == supported.end()) {
      // Returned before the mode is looked at, so agent and declarative modes are refused too and
      // no agent is built.
      co_return bj::object{
          {"app_id", app_id},
          {"entry_id", entry.id},
          {"success", false},
          {"config_method", "none"},
          {"errors", bj::array{"Entry '" + entry.id + "' 的协议为 " + entry.protocol + "，但 App '" + app_id +
                               "' 仅支持 " + base::text::join(supported, "/") +
                               " 协议。请更换为兼容的 Entry，或为该 App 添加 " + entry.protocol + " 协议支持。"}}};
    }
  }
  // "agent" forces the agent even when a built-in script exists, and "declarative" forces the
  // executor even when there is none; any other string, such as "auto", prefers a built-in script
  // and otherwise uses the agent only if a prompt loads.
  bool use_agent = mode == "agent";
  if (mode != "agent" && mode != "declarative" && !auto_config::get_builtin_config_script(app_id)) {
    // A prompt loader that throws counts as no prompt, so a failing loader ends in the refusal
    // below rather than an exception.
    use_agent = co_await agent_available(app_id);
    if (!use_agent) {
      // Unlike the other failure answers this one carries no app_id, entry_id or config_method.
      co_return bj::object{{"success", false},
                           {"errors", bj::array{"App '" + app_id + "' 既无声明式配置脚本，也无 Agent prompt"}}};
    }
  }
  if (use_agent) {
    // app_id and entry are moved because nothing reads them after the chosen mode starts.
    auto run = agent_mode(std::move(app_id), std::move(entry), dry_run);
    co_return co_await std::move(run);
  }
  auto apply = declarative_mode(std::move(app_id), std::move(entry), dry_run);
  co_return co_await std::move(apply);
}

// The agent is reported as the mode whenever a prompt exists, even if a built-in script exists
// too; declarative_available reflects only built-in scripts, not registry ones.
asio::awaitable<bj::object> ConfigAgentRouter::get_config_mode(std::string app_id) {
  const bool agent = co_await agent_available(app_id);
  const bool declarative = auto_config::get_builtin_config_script(app_id) != nullptr;
  if (agent) {
    co_return bj::object{{"mode", "agent"},
                         {"agent_available", true},
                         {"declarative_available", declarative},
                         {"reason", "有 Agent prompt，使用 LLM 自适应配置"}};
  }
  if (declarative) {
    co_return bj::object{{"mode", "declarative"},
                         {"agent_available", false},
                         {"declarative_available", true},
                         {"reason", "无 Agent prompt，使用声明式脚本配置"}};
  }
  co_return bj::object{{"mode", "none"},
                       {"agent_available", false},
                       {"declarative_available", false},
                       {"reason", "未找到 " + app_id + " 的配置方案（无 prompt 且无声明式脚本）"}};
}

// True only for a prompt that loads and is non-empty; a loader exception is logged as a warning
// and answers false.
asio::awaitable<bool> ConfigAgentRouter::agent_available(const std::string& app_id) {
  std::string failure;
  try {
    auto load = options_.load_prompt(app_id);
    std::optional<std::string> prompt = co_await std::move(load);
    co_return prompt && !prompt->empty();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Reached only after an exception, because the try block returns in every other case.
  router_log()->warn("检查 prompt 失败 ({}): {}", app_id, failure);
  co_return false;
}

asio::awaitable<bj::object> ConfigAgentRouter::agent_mode(std::string app_id, stats::Entry entry, bool dry_run) {
  // Captures app_id and entry by reference, so every failure answer names the request being run.
  auto failed = [&](const std::string& error) {
    return bj::object{{"app_id", app_id},
                      {"entry_id", entry.id},
                      {"success", false},
                      {"config_method", "agent"},
                      {"errors", bj::array{error}}};
  };
  // Checked before make_agent is called, so without a pro model no agent is built.
  if (config::get_config()->models.pro.empty()) {
    co_return failed(
        "未配置复杂问题模型（cfg.models.pro），无法使用 Agent 智能配置。请先在 Provider "
        "设置中配置复杂问题模型，或使用快速配置（声明式脚本）");
  }
  std::string failure;
  try {
    // Exceptions from the factory or from the run are both caught and turned into a failure answer
    // carrying their message.
    std::unique_ptr<ConfigAgent> agent = options_.make_agent();
    auto run = agent->run(app_id, entry, dry_run);
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Reached only after an exception, since a successful run returns from inside the try.
  router_log()->error("Agent 模式执行失败 ({}): {}", app_id, failure);
  co_return failed("Agent 执行异常: " + failure);
}

asio::awaitable<bj::object> ConfigAgentRouter::declarative_mode(std::string app_id, stats::Entry entry, bool dry_run) {
  const auto_config::RegistryOptions registry = options_.registry;
  // Copied and then filled in by reference inside the lookup lambda; this is safe to read
  // afterwards only because run_blocking is awaited before the executor is built.
  auto_config::ExecutorOptions executor_options = options_.executor;
  // The script, and the programs the app runs as (the apply verifies only
  // where one of them is installed).
  auto lookup = [registry, app_id, &executor_options]() -> std::optional<ConfigScript> {
    auto_config::RegistryClient client(registry);
    ClosingClient closing{client};
    std::optional<AppInfo> listed = find_app(client.list_apps_blocking(), app_id);
    // Programs are set only for a catalogued app; otherwise the executor keeps the configured
    // programs.
    if (listed) executor_options.programs = auto_config::AppDetector(executor_options.platform).programs_of(*listed);
    // Fallback method order: the built-in row's method first, then the catalogue's non-empty
    // method, else nullopt.
    std::optional<std::string> fallback = builtin_method(app_id);
    if (!fallback && listed && !listed->config_method.empty()) fallback = listed->config_method;
    // The script is requested for the registry platform's system name, not the executor's
    // platform.
    return client.get_script_blocking(app_id, registry.platform.system, fallback);
  };
  std::optional<ConfigScript> script = co_await base::run_blocking(std::move(lookup));
  // No script from the registry or the fallback gives a failure answer with a suggestion instead
  // of calling the executor.
  if (!script) {
    co_return bj::object{{"app_id", app_id},
                         {"entry_id", entry.id},
                         {"success", false},
                         {"config_method", "declarative"},
                         {"errors", bj::array{"未找到 " + app_id + " 的配置方案"}},
                         {"suggestion", "请提交 prompt 到 Registry（参考 claude-code.md 模板）"}};
  }
  // Moving the options is safe here because the lookup lambda has already finished with them.
  auto_config::ConfigExecutor executor(std::move(executor_options));
  auto applied = executor.apply(*script, entry, dry_run);
  auto_config::ConfigResult result = co_await std::move(applied);
  co_return result.to_dict();
}

}  // namespace lumaro::agent_config
