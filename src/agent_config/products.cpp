#include "agent_config/products.h"

#include "agent_config/router.h"
#include "base/blocking.h"
#include "base/json.h"
#include "config/paths.h"

namespace lumaro::agent_config {

namespace svc = auto_config::services;

PromptSource prompt_source(std::function<std::unique_ptr<svc::PromptStore>()> store) {
  return [store = std::move(store)](std::string app_id) -> boost::asio::awaitable<std::optional<std::string>> {
    std::shared_ptr<svc::PromptStore> prompts = store();
    auto read = [prompts, app_id]() -> std::optional<std::string> {
      std::optional<bj::object> prompt = prompts->get_prompt_blocking(app_id);
      if (!prompt) return std::nullopt;
      return base::json::get_string(*prompt, "content");
    };
    co_return co_await base::run_blocking(std::move(read));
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
