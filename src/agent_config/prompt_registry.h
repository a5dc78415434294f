// ConfigPromptRegistry: the merged index of agent prompts for the dashboard
// (the built-in prompt files overlaid by the registry's list), one prompt
// with its content, and the full download of every registry prompt into the
// cache. Made per request; it remembers its built-in scan and its remote
// index for its own lifetime. Runs on its caller's event loop like
// PromptLoader.
//
// RegistryPromptStore serves the dashboard's prompt routes through it, off
// the event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_config/prompt_loader.h"
#include "agent_config/prompt_metadata.h"
#include "auto_config/app_services.h"
#include "auto_config/builtin_app_services.h"

namespace lumaro::agent_config {

class ConfigPromptRegistry {
 public:
  explicit ConfigPromptRegistry(PromptStoreOptions options = {});

  // Sorted by app_id; a registry record replaces the built-in one.
  boost::asio::awaitable<std::vector<PromptMetadata>> list_all();
  // The registry's record, else the built-in one, else the cached file's front matter.
  boost::asio::awaitable<std::optional<PromptMetadata>> get(std::string app_id);
  // The prompt as PromptLoader finds it, its body trimmed.
  boost::asio::awaitable<std::optional<ConfigPrompt>> get_with_content(std::string app_id);
  boost::asio::awaitable<bool> agent_mode_available(std::string app_id);
  // Rewrites the cache from a verified registry list; true on success.
  boost::asio::awaitable<bool> refresh();
  boost::asio::awaitable<void> close();

 private:
  boost::asio::awaitable<std::map<std::string, PromptMetadata>> builtin_scan();
  boost::asio::awaitable<const std::map<std::string, PromptMetadata>*> remote_index();

  PromptStoreOptions options_;
  PromptRegistryAccess registry_;
  PromptCache cache_;
  std::filesystem::path prompts_dir_;
  std::optional<std::map<std::string, PromptMetadata>> builtin_;
  std::optional<std::map<std::string, PromptMetadata>> remote_;
};

// The dashboard's prompt store over ConfigPromptRegistry. Each call makes
// its own registry object and runs it on a private loop of the calling
// thread (which must not be an event loop's).
class RegistryPromptStore final : public auto_config::services::PromptStore {
 public:
  explicit RegistryPromptStore(PromptStoreOptions options = {});
  boost::json::array list_prompts_blocking() override;
  std::optional<boost::json::object> get_prompt_blocking(std::string_view app_id) override;

 private:
  PromptStoreOptions options_;
};

// The prompt store of the application-configuration services' machine
// (its home holds the cache) and registry (address, session, keys).
PromptStoreOptions prompt_store_options(const auto_config::services::AppServiceOptions& services);

// PromptLoader::load_all_prompt_ids on a private loop of the calling thread.
std::vector<std::string> load_all_prompt_ids_blocking(PromptStoreOptions options = {});

}  // namespace lumaro::agent_config
