/*
 * Merges agent-prompt metadata from the built-in prompts folder and the registry's prompt list,
 * and rewrites the prompt cache from that list. ConfigPromptRegistry remembers its folder scan and
 * its remote index for its own lifetime. list_all overlays the remote index on the scan, while get
 * tries the remote index, then the scan, then the cache. refresh checks the list's signature
 * before saving every prompt and then forgets the remote index. RegistryPromptStore and
 * load_all_prompt_ids_blocking run this coroutine code to completion on the calling thread through
 * run_coro.
 */
#include "agent_config/prompt_registry.h"

#include "auto_config/apps/registry.h"
#include "base/json.h"
#include "base/log.h"
#include "base/run_coro.h"
#include "base/text.h"

#include <algorithm>
#include <system_error>

namespace lumaro::agent_config {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

base::Logger registry_log() { return base::logger("lumaro.agent-config.prompt-registry"); }

// Every ".md" file of the folder in name order, keyed by its metadata's
// app_id; std::nullopt when the folder is missing.
std::optional<std::map<std::string, PromptMetadata>> scan_blocking(const fs::path& dir) {
  // The error_code overloads let a missing or unreadable folder give std::nullopt instead of
  // throwing.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::vector<fs::path> files;
  // An iteration error ends the loop, and the files collected so far are still parsed.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".md") files.push_back(it->path());
  }
  // Name order decides which file wins when two share an app_id: if a.md and b.md both declare
  // app_id x, b.md's metadata is kept.
  std::sort(files.begin(), files.end());
  std::map<std::string, PromptMetadata> out;
  for (const auto& file : files) {
    // Unreadable files are skipped. A file without front matter is keyed by its name without
    // ".md".
    if (auto prompt = PromptMetadataParser::parse_file_blocking(file)) {
      out[prompt->metadata.app_id] = std::move(prompt->metadata);
    }
  }
  return out;
}

// A registry row's metadata: its prompt's front matter, else the row's own members.
PromptMetadata metadata_of_row(const bj::object& row, const std::string& id, const std::string& prompt) {
  // A usable front matter in the row's prompt takes precedence over the row's own members. Its
  // app_id is kept even when it differs from the row id, though remote_index still files it under
  // the row id.
  if (auto parsed = PromptMetadataParser::parse(prompt).first) return std::move(*parsed);
  bj::object map;
  map["app_id"] = id;
  const std::string name = text_member(row, "name");
  map["name"] = name.empty() ? id : name;
  // These are copied as raw JSON values so that from_dict does the conversion. Members not set
  // here, such as version and author, keep their defaults.
  for (const char* key : {"protocols", "platforms", "tags", "description"}) {
    if (const bj::value* v = row.if_contains(key)) map[key] = *v;
  }
  const std::string method = text_member(row, "config_method");
  // An empty or missing config_method becomes "file", so a row with "config_method": "" still
  // reads as "file".
  map["config_method"] = method.empty() ? "file" : method;
  return PromptMetadata::from_dict(map);
}

}  // namespace

// The initializers read options_ after it has been moved in, which relies on options_ being
// declared first in the class.
ConfigPromptRegistry::ConfigPromptRegistry(PromptStoreOptions options)
    : options_(std::move(options)),
      registry_(options_),
      cache_(prompt_cache_dir(options_), options_.clock ? *options_.clock : base::system_clock()),
      prompts_dir_(options_.prompts_dir ? *options_.prompts_dir : builtin_prompts_dir()) {}

asio::awaitable<std::map<std::string, PromptMetadata>> ConfigPromptRegistry::builtin_scan() {
  // Only a successful scan is remembered. When the folder is missing, an empty map is returned and
  // the next call scans again.
  if (builtin_) co_return *builtin_;
  auto scan = [this] { return scan_blocking(prompts_dir_); };
  // The directory walk and file reads run through registry_.offload rather than directly in the
  // coroutine.
  auto found = co_await registry_.offload(scan);
  if (!found) co_return std::map<std::string, PromptMetadata>{};
  builtin_ = std::move(found);
  co_return *builtin_;
}

asio::awaitable<const std::map<std::string, PromptMetadata>*> ConfigPromptRegistry::remote_index() {
  // Only a built index is remembered. Every nullptr result (a failed request, a non-200 status,
  // bad rows or an empty list) is tried again on the next call.
  if (remote_) co_return &*remote_;
  const std::string list_path = PROMPT_LIST_PATH;
  const PromptRegistryAccess::Answer list = co_await registry_.get(list_path);
  if (!list.response) {
    registry_log()->warn("远程 prompt 索引获取失败: {}", list.error);
    co_return nullptr;
  }
  if (list.response->status != 200) co_return nullptr;
  const ListRows rows = list_rows_of(*list.response);
  if (!rows.error.empty()) {
    registry_log()->warn("远程 prompt 索引获取失败: {}", rows.error);
    co_return nullptr;
  }
  // Unlike refresh, this path builds the index without asking registry_.verified about the answer.
  if (!rows.rows() || rows.rows()->empty()) co_return nullptr;
  std::map<std::string, PromptMetadata> index;
  for (const auto& value : *rows.rows()) {
    if (!value.is_object()) continue;
    const bj::object& row = value.get_object();
    const std::string id = text_member(row, "id");
    const std::string prompt = text_member(row, "system_prompt");
    // Rows lacking an id or a prompt text are left out entirely, so get falls through to the
    // built-in prompt and then the cache for them.
    if (id.empty() || prompt.empty()) continue;
    index[id] = metadata_of_row(row, id, prompt);
  }
  remote_ = std::move(index);
  co_return &*remote_;
}

asio::awaitable<std::vector<PromptMetadata>> ConfigPromptRegistry::list_all() {
  // A copy of the scan, so overlaying remote records leaves builtin_ unchanged for later calls.
  std::map<std::string, PromptMetadata> merged = co_await builtin_scan();
  if (const auto* remote = co_await remote_index()) {
    for (const auto& [id, metadata] : *remote) merged[id] = metadata;
  }
  std::vector<PromptMetadata> out;
  for (auto& [id, metadata] : merged) out.push_back(std::move(metadata));
  // The map is already ordered by key, but this sort uses each metadata's own app_id, which a
  // remote front matter may set differently. The stable sort keeps key order among equal ids.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.app_id < b.app_id; });
  co_return out;
}

asio::awaitable<std::optional<PromptMetadata>> ConfigPromptRegistry::get(std::string app_id) {
  // The remote index is consulted before the built-in scan, so a registry record hides the
  // built-in one with the same id.
  if (const auto* remote = co_await remote_index()) {
    if (auto it = remote->find(app_id); it != remote->end()) co_return it->second;
  }
  const std::map<std::string, PromptMetadata> builtin = co_await builtin_scan();
  if (auto it = builtin.find(app_id); it != builtin.end()) co_return it->second;
  // Capturing app_id by reference works because the offloaded call is awaited before this frame
  // ends.
  auto cached = [this, &app_id] { return cache_.read_metadata_blocking(app_id); };
  co_return co_await registry_.offload(cached);
}

asio::awaitable<std::optional<ConfigPrompt>> ConfigPromptRegistry::get_with_content(std::string app_id) {
  // The loader's client goes with it, also when loading throws.
  PromptLoader loader(options_);
  const std::optional<std::string> raw = co_await loader.load_raw(app_id);
  // The loader is closed before the result is examined, so both the found and the not-found paths
  // release it.
  co_await loader.close();
  if (!raw) co_return std::nullopt;
  auto [metadata, body] = PromptMetadataParser::parse(*raw);
  // Without usable front matter, the id serves as app_id and name, and the whole raw text becomes
  // the body.
  if (!metadata) {
    metadata.emplace();
    metadata->app_id = app_id;
    metadata->name = app_id;
    body = *raw;
  }
  co_return ConfigPrompt{std::move(*metadata), std::string(base::text::strip(body))};
}

asio::awaitable<bool> ConfigPromptRegistry::agent_mode_available(std::string app_id) {
  // True when any of get's three sources knows the id.
  const auto metadata = co_await get(std::move(app_id));
  co_return metadata.has_value();
}

asio::awaitable<bool> ConfigPromptRegistry::refresh() {
  const std::string list_path = PROMPT_LIST_PATH;
  const PromptRegistryAccess::Answer list = co_await registry_.get(list_path);
  if (!list.response) {
    registry_log()->warn("Prompt 同步失败: {}", list.error);
    co_return false;
  }
  if (list.response->status != 200) co_return false;
  const ListRows rows = list_rows_of(*list.response);
  std::string error = rows.error;
  // An empty or missing list with no parse error fails quietly, without a warning.
  if (error.empty() && (!rows.rows() || rows.rows()->empty())) co_return false;
  if (error.empty()) {
    // The signature is checked only once the list has parsed and is not empty.
    const bool verified = co_await registry_.verified(*list.response);
    if (!verified) error = "应答签名校验未通过";
  }
  if (!error.empty()) {
    registry_log()->warn("Prompt 同步失败: {}", error);
    co_return false;
  }
  std::vector<std::pair<std::string, std::string>> prompts;
  for (const auto& value : *rows.rows()) {
    if (!value.is_object()) continue;
    std::string id = text_member(value.get_object(), "id");
    std::string prompt = text_member(value.get_object(), "system_prompt");
    if (id.empty() || prompt.empty()) continue;
    // Ids that cannot be used as a file name are left out with a warning. For a list holding
    // "../x" and one valid row, only the valid row is written.
    if (!auto_config::is_safe_app_id(id)) {
      registry_log()->warn("App id {} 不能用作文件名，未缓存其提示词", id);
      continue;
    }
    prompts.emplace_back(std::move(id), std::move(prompt));
  }
  auto write = [this, &prompts] { return cache_.save_all_blocking(prompts); };
  int count = 0;
  try {
    // The count comes from the cache's save and is logged below. A throw from the write turns into
    // a warning and false.
    count = co_await registry_.offload(write);
  } catch (const std::exception& e) {
    registry_log()->warn("Prompt 同步失败: {}", e.what());
    co_return false;
  }
  // The remote index is dropped so the next lookup fetches the list again. The built-in scan is
  // kept.
  remote_.reset();
  registry_log()->info("Prompt 同步成功: {} 个", count);
  co_return true;
}

asio::awaitable<void> ConfigPromptRegistry::close() {
  registry_.close();
  co_return;
}

// ---------------------------------------------------------------------------

RegistryPromptStore::RegistryPromptStore(PromptStoreOptions options) : options_(std::move(options)) {
  // files_inline is set here, once, for every registry this store builds.
  options_.files_inline = true;
}

bj::array RegistryPromptStore::list_prompts_blocking() {
  // Each call builds its own registry, so nothing remembered survives between dashboard requests.
  // The registry is closed before the answer is returned.
  return base::run_coro([this]() -> asio::awaitable<bj::array> {
    ConfigPromptRegistry registry(options_);
    const std::vector<PromptMetadata> all = co_await registry.list_all();
    co_await registry.close();
    bj::array out;
    for (const auto& metadata : all) out.push_back(metadata.to_dict());
    co_return out;
  }());
}

std::optional<bj::object> RegistryPromptStore::get_prompt_blocking(std::string_view app_id) {
  return base::run_coro([this, id = std::string(app_id)]() -> asio::awaitable<std::optional<bj::object>> {
    ConfigPromptRegistry registry(options_);
    const auto prompt = co_await registry.get_with_content(id);
    co_await registry.close();
    if (!prompt) co_return std::nullopt;
    co_return prompt->to_dict(true);
  }());
}

// Copies five members from the services' options. prompts_dir, timeout and files_inline keep their
// defaults.
PromptStoreOptions prompt_store_options(const auto_config::services::AppServiceOptions& services) {
  PromptStoreOptions options;
  options.registry_url = services.registry.registry_url;
  options.home = services.platform.home;
  options.session_dir = services.registry.session_dir;
  options.public_keys = services.registry.public_keys;
  options.clock = services.registry.clock;
  return options;
}

std::vector<std::string> load_all_prompt_ids_blocking(PromptStoreOptions options) {
  options.files_inline = true;
  // Capturing options by reference works because run_coro completes the coroutine before this
  // function returns.
  return base::run_coro([&options]() -> asio::awaitable<std::vector<std::string>> {
    PromptLoader loader(options);
    auto ids = co_await loader.load_all_prompt_ids();
    co_await loader.close();
    co_return ids;
  }());
}

}  // namespace lumaro::agent_config
