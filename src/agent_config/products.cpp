#include "agent_config/products.h"

#include "agent_config/router.h"
#include "config/paths.h"

namespace lumaro::agent_config {

namespace svc = auto_config::services;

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

std::function<std::unique_ptr<ConfigAgent>()> config_agent_factory(auto_config::Platform platform,
                                                                   PromptSource prompts) {
  return [platform = std::move(platform), prompts = std::move(prompts)]() -> std::unique_ptr<ConfigAgent> {
    AgentOptions options;
    options.load_prompt = prompts;
    // The configuration's folders, resolved when the run starts.
    if (!platform.home.empty()) options.roots = WriteRoots{platform.home, config::data_dir()};
    return std::make_unique<LlmConfigAgent>(std::move(options));
  };
}

std::function<std::unique_ptr<svc::StrategyRouter>()> strategy_router_factory(svc::AppServiceOptions options,
                                                                              PromptSource prompts) {
  options.registry.platform = options.platform;
  return [options = std::move(options), prompts = std::move(prompts)]() -> std::unique_ptr<svc::StrategyRouter> {
    RouterOptions o;
    o.registry = options.registry;
    o.executor.platform = options.platform;
    o.load_prompt = prompts;
    o.make_agent = config_agent_factory(options.platform, prompts);
    return std::make_unique<ConfigAgentRouter>(std::move(o));
  };
}

}  // namespace lumaro::agent_config
