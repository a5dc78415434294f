// PromptLoader finds the system prompt of one application for the
// configuration agent, from three sources in a fixed order: the web
// platform's prompt registry, the local cache of earlier registry answers,
// and the prompt files that ship beside the program. Registry texts are used
// and cached only when the answer's X-Signature verifies with a key that
// ships with the program; a cached text is used only while its hash matches
// the cache manifest.
//
// Made per use; runs on its caller's event loop (requests on http::Client,
// file work on the worker pool, or inline for a caller that is already off
// the loop). One caller at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_config/prompt_metadata.h"
#include "base/clock.h"
#include "http/client.h"

namespace lumaro::agent_config {

inline constexpr const char* PROMPT_LIST_PATH = "/api/admin/config-scripts/all";
inline constexpr const char* PROMPT_PATH_PREFIX = "/api/admin/prompts/";

struct PromptStoreOptions {
  std::string registry_url{};                             // empty: registry_url of the configuration
  std::filesystem::path home{};                           // empty: $HOME; holds the default cache folder
  std::optional<std::filesystem::path> cache_dir{};       // default <home>/.kato/agent-prompts-cache
  std::optional<std::filesystem::path> prompts_dir{};     // default: the prompts beside the program
  std::optional<std::filesystem::path> session_dir{};     // the account's session cache (default: data dir)
  std::optional<std::vector<std::string>> public_keys{};  // raw Ed25519 keys (default: the shipped ones)
  const base::Clock* clock = nullptr;                     // default base::system_clock()
  double timeout = 15;                                    // seconds per phase of a registry request
  // File work on the calling thread instead of the worker pool: for callers
  // that are off any event loop already (the blocking adapters).
  bool files_inline = false;
};

// The built-in prompt files: the prompts folder of the agent's sources, or
// of the installed program.
std::filesystem::path builtin_prompts_dir();

// The registry's answers for the prompt store: one HTTP client, made on the
// first request; the session cookie and the trusted keys read once. A
// registry that may not receive the session (neither https nor loopback
// http) is never asked and counts as unreachable.
class PromptRegistryAccess {
 public:
  explicit PromptRegistryAccess(const PromptStoreOptions& options);

  struct Answer {
    std::optional<http::ClientResponse> response;  // absent: no answer, see `error`
    std::string error;
    bool unreachable = false;  // not asked, a failed connection or a time-out
    bool asked = true;         // false: the registry may not be asked at all
  };
  boost::asio::awaitable<Answer> get(std::string path);
  // True when the answer's X-Signature verifies with a trusted key.
  boost::asio::awaitable<bool> verified(const http::ClientResponse& response);
  void close() { client_.reset(); }

  const std::string& base_url() const { return base_url_; }

  // Runs fn on the worker pool (or inline, see PromptStoreOptions).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> offload(F fn);

 private:
  const PromptStoreOptions& options_;
  std::string base_url_;
  std::optional<http::Client> client_;
  std::optional<std::string> session_;
  std::optional<std::vector<std::string>> keys_;
};

// The prompt cache folder: `<app id>.md` files and manifest.json. Blocking;
// the manifest changes only under its lock file, re-read first.
class PromptCache {
 public:
  PromptCache(std::filesystem::path dir, const base::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

  // Creates the folder and its parents.
  void ensure_blocking() const;
  // Writes the text, then its manifest record at the top level (under
  // `prompts` for an id that names one of the full download's own keys).
  // Throws on failure.
  void save_blocking(const std::string& app_id, const std::string& text) const;
  // Writes every prompt, then replaces the manifest whole; the count of prompts.
  int save_all_blocking(const std::vector<std::pair<std::string, std::string>>& prompts) const;
  // The cached text when its hash matches the manifest's record, else std::nullopt.
  std::optional<std::string> read_verified_blocking(const std::string& app_id) const;
  // The cached file's front matter metadata, unchecked (an index shows it only).
  std::optional<PromptMetadata> read_metadata_blocking(const std::string& app_id) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  const base::Clock& clock_;
};

class PromptLoader {
 public:
  explicit PromptLoader(PromptStoreOptions options = {});

  // The prompt body for the model (the whole text when the body is blank);
  // std::nullopt when no source has one.
  boost::asio::awaitable<std::optional<std::string>> load(std::string app_id);
  // (metadata, body); without front matter app_id and name are the app id
  // and the body the whole text; (std::nullopt, "") when there is none.
  boost::asio::awaitable<std::pair<std::optional<PromptMetadata>, std::string>> load_with_metadata(std::string app_id);
  // Caches every prompt of the registry's list: {synced, total, status}.
  boost::asio::awaitable<boost::json::object> sync_prompts();
  // The built-in prompt names and the registry's app ids, sorted, each once.
  boost::asio::awaitable<std::vector<std::string>> load_all_prompt_ids();
  boost::asio::awaitable<void> close();

  // The raw text of the first source that has one.
  boost::asio::awaitable<std::optional<std::string>> load_raw(std::string app_id);

 private:
  PromptStoreOptions options_;
  PromptRegistryAccess registry_;
  PromptCache cache_;
  std::filesystem::path prompts_dir_;
};

// The `apps` rows of a registry list answer; `error` says why the answer
// is unusable (not a JSON object, `apps` not a list).
struct ListRows {
  std::optional<boost::json::object> doc;
  std::string error;
  const boost::json::array* rows() const;  // nullptr without `apps`
};
ListRows list_rows_of(const http::ClientResponse& response);

// The member when it is a text, else "".
std::string text_member(const boost::json::object& row, std::string_view key);

// Options with their defaults resolved where that needs no blocking work.
std::filesystem::path prompt_cache_dir(const PromptStoreOptions& options);

}  // namespace lumaro::agent_config

#include "base/blocking.h"

namespace lumaro::agent_config {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> PromptRegistryAccess::offload(F fn) {
  if (options_.files_inline) co_return fn();
  co_return co_await base::run_blocking(std::move(fn));
}

}  // namespace lumaro::agent_config
