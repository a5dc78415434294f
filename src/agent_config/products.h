// The program's own configuration agent and strategy router, as the
// dashboard and the command-line tool make them: the agent offers every
// tool and writes in the configured home; the router reads the catalogue
// and scripts of the script registry; both read prompts from the prompt
// loader. Factories are called on the caller's thread and do not block.
#pragma once

#include <functional>
#include <memory>

#include "agent_config/agent.h"
#include "agent_config/config_agent.h"
#include "agent_config/prompt_loader.h"
#include "auto_config/app_services.h"
#include "auto_config/apps/registry.h"
#include "auto_config/builtin_app_services.h"

namespace lumaro::agent_config {

// The prompt body of an app from a PromptLoader made per call and closed
// after it.
PromptSource prompt_source(PromptStoreOptions options);

// What an app declares about itself: its catalogue row (the registry's
// verified catalogue merged with the built-in one; the built-in row alone
// when the registry cannot be read) and its prompt's front matter.
ScopeSource scope_source(auto_config::RegistryOptions registry, PromptStoreOptions prompts);

// Agents that write below the home of `platform` (empty: $HOME), where
// `scopes` (empty: scope_source for `platform`) says the app's configuration
// lives.
std::function<std::unique_ptr<ConfigAgent>()> config_agent_factory(auto_config::Platform platform, PromptSource prompts,
                                                                   ScopeSource scopes = {});

std::function<std::unique_ptr<auto_config::services::StrategyRouter>()> strategy_router_factory(
    auto_config::services::AppServiceOptions options, PromptSource prompts);

}  // namespace lumaro::agent_config
