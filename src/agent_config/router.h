// The configuration strategy router: checks that an entry's protocol suits
// an application, then configures it with the declarative executor (a
// built-in or registry script) or the configuration agent (a prompt and the
// `pro` model), and says which way an application would take. Made per
// dashboard request; runs on the caller's event loop, with the catalogue,
// the script lookup and the executor on the worker pool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_config/agent.h"
#include "agent_config/config_agent.h"
#include "auto_config/app_services.h"
#include "auto_config/apps/executor.h"
#include "auto_config/apps/registry.h"

namespace lumaro::agent_config {

struct RouterOptions {
  // The catalogue and scripts; its platform's system names the scripts asked for.
  auto_config::RegistryOptions registry{};
  auto_config::ExecutorOptions executor{};
  // The agent's prompt, asked to tell whether the agent can configure an app.
  PromptSource load_prompt;
  // A configuration agent for one run.
  std::function<std::unique_ptr<ConfigAgent>()> make_agent;
};

class ConfigAgentRouter final : public auto_config::services::StrategyRouter {
 public:
  explicit ConfigAgentRouter(RouterOptions options) : options_(std::move(options)) {}

  boost::asio::awaitable<bj::object> route(std::string app_id, stats::Entry entry, bool dry_run,
                                           std::string mode) override;
  boost::asio::awaitable<bj::object> get_config_mode(std::string app_id) override;
  void close() noexcept override {}

 private:
  boost::asio::awaitable<bool> agent_available(const std::string& app_id);
  boost::asio::awaitable<bj::object> agent_mode(std::string app_id, stats::Entry entry, bool dry_run);
  boost::asio::awaitable<bj::object> declarative_mode(std::string app_id, stats::Entry entry, bool dry_run);

  RouterOptions options_;
};

}  // namespace lumaro::agent_config
