/*
 * Builds the sources and factories that wire configuration agents together. prompt_source and
 * scope_source return coroutine functions that, on each call, open their own prompt loader, load
 * one app's data and close the loader again. config_agent_factory and strategy_router_factory
 * return functions that build a new LlmConfigAgent or ConfigAgentRouter on each call, passing
 * those sources into its options.
 */
#include "agent_config/products.h"

#include "agent_config/prompt_registry.h"
#include "agent_config/router.h"
#include "auto_config/apps/app_registry.h"
#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "config/paths.h"

namespace lumaro::agent_config {

namespace svc = auto_config::services;

// The loader is closed whether the load succeeded or threw. The exception is held in `failure`
// because co_await may not appear inside a catch handler, and it is rethrown only after close has
// completed.
PromptSource prompt_source(PromptStoreOptions options) {
  return [options = std::move(options)](std::string app_id) -> boost::asio::awaitable<std::optional<std::string>> {
    PromptLoader loader(options);
    std::optional<std::string> prompt;
    std::exception_ptr failure;
    try {
      auto load = loader.load(std::move(app_id));
      prompt = co_await std::move(load);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await loader.close();
    if (failure) std::rethrow_exception(failure);
    co_return prompt;
  };
}

// The scope is built from the app's catalogue row, plus the commands and config paths from its
// prompt metadata. If the registry cannot be read or has no row for the app, the built-in app is
// used; failing that, an empty AppInfo is added.
ScopeSource scope_source(auto_config::RegistryOptions registry, PromptStoreOptions prompts) {
  return [registry = std::move(registry),
          prompts = std::move(prompts)](std::string app_id) -> boost::asio::awaitable<AppScope> {
    AppScope scope;
    // The lambda copies registry and app_id so it owns all it uses when handed to
    // base::run_blocking.
    auto row = [registry, app_id]() -> auto_config::AppInfo {
      try {
        auto_config::RegistryClient client(registry);
        std::vector<auto_config::AppInfo> apps = client.list_apps_blocking();
        client.close_blocking();
        // The first row with a matching id wins; with no match, control falls through to the
        // built-in lookup.
        for (auto& app : apps)
          if (app.id == app_id) return std::move(app);
      } catch (const std::exception& e) {
        base::logger("lumaro.agent-config.agent")->warn("读取应用目录失败 ({}): {}", app_id, e.what());
      }
      const bj::object* builtin = auto_config::get_builtin_app(app_id);
      return builtin ? auto_config::AppInfo::from_dict(*builtin) : auto_config::AppInfo{};
    };
    scope.add_catalogue_app(co_await base::run_blocking(std::move(row)));
    PromptLoader loader(prompts);
    std::optional<PromptMetadata> metadata;
    // A metadata failure is only logged, and the scope then holds the catalogue row alone.
    try {
      auto load = loader.load_with_metadata(app_id);
      metadata = (co_await std::move(load)).first;
    } catch (const std::exception& e) {
      base::logger("lumaro.agent-config.agent")->warn("读取提示词元数据失败 ({}): {}", app_id, e.what());
    }
    co_await loader.close();
    if (metadata) scope.add(metadata->commands, metadata->config_paths);
    co_return scope;
  };
}

// When no scope source is given, a default one is built from the platform, with prompts read under
// platform.home.
std::function<std::unique_ptr<ConfigAgent>()> config_agent_factory(auto_config::Platform platform, PromptSource prompts,
                                                                   ScopeSource scopes) {
  if (!scopes) {
    auto_config::RegistryOptions registry;
    registry.platform = platform;
    PromptStoreOptions options;
    options.home = platform.home;
    scopes = scope_source(std::move(registry), std::move(options));
  }
  return [platform = std::move(platform), prompts = std::move(prompts),
          scopes = std::move(scopes)]() -> std::unique_ptr<ConfigAgent> {
    AgentOptions options;
    options.load_prompt = prompts;
    options.load_scope = scopes;
    // The configuration's folders, resolved when the run starts.
    if (!platform.home.empty()) options.roots = WriteRoots{platform.home, config::data_dir()};
    return std::make_unique<LlmConfigAgent>(std::move(options));
  };
}

std::function<std::unique_ptr<svc::StrategyRouter>()> strategy_router_factory(svc::AppServiceOptions options,
                                                                              PromptSource prompts) {
  // The platform is set on the registry options before they are captured, so the router and its
  // agents' scope source read the same platform's registry.
  options.registry.platform = options.platform;
  return [options = std::move(options), prompts = std::move(prompts)]() -> std::unique_ptr<svc::StrategyRouter> {
    RouterOptions o;
    o.registry = options.registry;
    o.executor.platform = options.platform;
    o.load_prompt = prompts;
    // Every router gets its own agent factory, whose scope source uses the router's registry and
    // the prompt store options derived from the same service options.
    o.make_agent =
        config_agent_factory(options.platform, prompts, scope_source(options.registry, prompt_store_options(options)));
    return std::make_unique<ConfigAgentRouter>(std::move(o));
  };
}

}  // namespace lumaro::agent_config
