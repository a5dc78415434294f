// Context windows of models, in tokens: from the providers' configured
// capabilities, from the providers' own model lists (fetched over their
// OpenAI-compatible API and kept an hour), and from a table of defaults.
// Owned by the process's Dispatcher; borrows its clock. Any thread: the
// fetched lists are guarded by a lock; the fetch runs on the caller's
// executor.
#pragma once

#include "base/clock.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaro::config {
struct AppConfig;
}

namespace lumaro::router {

// Lower-cased model id -> context length.
using ModelContext = std::map<std::string, std::int64_t>;

inline constexpr double UPSTREAM_CACHE_TTL = 3600;
inline constexpr double UPSTREAM_FETCH_TIMEOUT = 15;
inline constexpr std::int64_t DEFAULT_CONTEXT_WINDOW = 131072;
inline constexpr std::int64_t MIN_MAX_CONTEXT_WINDOW = 1048576;

// MODEL_CONTEXT_WINDOWS_DEFAULTS by exact name, else 131072.
std::int64_t default_context_window(std::string_view model);

// "<base>/v1/models" for a provider entry: its openai_url (else its
// responses_url) without trailing slashes and without a trailing "/v1", so
// that a base ending in "/v1" is not asked for ".../v1/v1/models".
// std::nullopt when the entry has neither address.
std::optional<std::string> upstream_models_url(const boost::json::object& provider_entry);

// The `data` items of a model list with an id and a numeric, non-zero
// context_length; std::nullopt when the text is not a JSON object.
std::optional<ModelContext> parse_model_list(std::string_view body);

class ContextWindows {
 public:
  explicit ContextWindows(const base::Clock& clock) : clock_(clock) {}
  ContextWindows(const ContextWindows&) = delete;
  ContextWindows& operator=(const ContextWindows&) = delete;

  // The provider's upstream model list. A list fetched less than an hour
  // ago is returned as stored, also when empty. A provider that is not
  // configured or has no address gives an empty map and stores nothing; a
  // failed request gives and stores an empty map. Never throws.
  boost::asio::awaitable<ModelContext> fetch_upstream_model_context(std::shared_ptr<const config::AppConfig> cfg,
                                                                    std::string provider);

  // The model (lower-cased) in the stored lists, in the order they were
  // first stored, whatever their age; 0 when none holds it.
  std::int64_t get_upstream_context(std::string_view model) const;

  // The preferred provider's configured capability, else the first
  // provider's in configuration order, else the upstream lists, else the
  // default.
  std::int64_t get_model_context_window(const config::AppConfig& cfg, std::string_view model,
                                        std::string_view preferred_provider = {}) const;

  // The window reported for the virtual automatic model: the largest known
  // over all configured models, never below 1048576.
  static std::int64_t get_max_context_window(const config::AppConfig& cfg);

 private:
  struct Fetched {
    ModelContext models;
    double at;  // monotonic seconds
  };
  const base::Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Fetched>> fetched_;  // in order of first store
};

}  // namespace lumaro::router
