/*
 * Finds an app's system prompt by trying, in order, the registry's list of scripts, the registry's
 * single-prompt endpoint, the verified cache folder and the built-in prompt files, and it stops at
 * the first text it finds. PromptRegistryAccess holds one HTTP client, the session cookie and the
 * trusted keys; each is read lazily on first use and reused across the calls of one loader.
 * PromptCache stores each text as `<id>.md`, with a manifest of short hashes that
 * read_verified_blocking checks before a cached text is used. Registry texts reach the cache only
 * after verified() accepts the signature, and the loader's file work runs through offload.
 */
#include "agent_config/prompt_loader.h"

#include "auth/permission.h"
#include "auth/permission_client.h"
#include "auto_config/apps/platform.h"
#include "auto_config/apps/registry.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/text.h"
#include "config/config.h"
#include "config/paths.h"
#include "http/network_failure.h"
#include "http/secure_url.h"

#include <boost/asio/this_coro.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <set>
#include <system_error>

namespace lumaro::agent_config {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

base::Logger loader_log() { return base::logger("lumaro.agent-config.prompts"); }

// The full download's own keys: an app with one of these ids keeps its
// record under `prompts`, so that it cannot replace them.
bool is_manifest_key(std::string_view id) {
  // These four names are exactly the keys that save_all_blocking writes at the manifest's top
  // level.
  return id == "last_sync" || id == "sync_status" || id == "prompt_count" || id == "prompts";
}

// This is the first 16 hex digits of the SHA-256. The manifest records and the check in
// read_verified_blocking both use it, so changing the length would make every existing cache entry
// fail until it is rewritten.
std::string short_hash(std::string_view text) { return base::crypto::sha256_hex(text).substr(0, 16); }

// A missing, unreadable or non-object manifest reads as an empty object. A damaged manifest
// therefore makes each cached prompt fail its hash check instead of throwing.
bj::object read_manifest_blocking(const fs::path& path) {
  const auto text = base::files::read_text_blocking(path);
  auto doc = text ? base::json::parse_object(*text) : std::nullopt;
  return doc ? std::move(*doc) : bj::object{};
}

// The manifest is written whole, with 2-space indentation. Callers hold the manifest's FileLock
// around their read-modify-write.
void write_manifest_blocking(const fs::path& path, const bj::object& manifest) {
  base::files::atomic_write_blocking(path, base::json::dump_indented(manifest, 2, false), 0644);
}

// For example, status 503 becomes "HTTP 503".
std::string status_error(int status) { return "HTTP " + std::to_string(status); }

// Returns the stems of the `.md` files directly inside dir, in directory order, and subfolders are
// not entered. Errors go to ec and end the loop, so a missing or unreadable folder yields an empty
// list instead of throwing.
std::vector<std::string> builtin_names_blocking(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".md") names.push_back(it->path().stem().string());
  }
  return names;
}

}  // namespace

// A missing key, a null, a number or any other non-string value gives the empty string, which
// callers treat as absent.
std::string text_member(const bj::object& row, std::string_view key) {
  const bj::value* v = row.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Null when the answer did not parse, or when `apps` is missing or is not an array.
const bj::array* ListRows::rows() const { return doc ? base::json::get_array(*doc, "apps") : nullptr; }

// A missing or null `apps` is not an error: rows() is then null and error stays empty, so callers
// treat it as an empty list. An `apps` of another kind, such as an object, sets error.
ListRows list_rows_of(const http::ClientResponse& response) {
  ListRows out;
  out.doc = base::json::parse_object(response.body);
  if (!out.doc) {
    out.error = "应答不是 JSON 对象";
  } else if (!out.rows() && out.doc->contains("apps") && !out.doc->at("apps").is_null()) {
    out.error = "apps 不是列表";
  }
  return out;
}

fs::path builtin_prompts_dir() { return base::resource_root() / "src" / "agent_config" / "prompts"; }

// An explicit cache_dir wins. Otherwise home_of resolves options.home, where empty means $HOME,
// and the cache sits under .kato/agent-prompts-cache.
fs::path prompt_cache_dir(const PromptStoreOptions& options) {
  if (options.cache_dir) return *options.cache_dir;
  auto_config::Platform platform;
  platform.home = options.home;
  return auto_config::home_of(platform) / ".kato" / "agent-prompts-cache";
}

// ---------------------------------------------------------------------------
// PromptRegistryAccess

PromptRegistryAccess::PromptRegistryAccess(const PromptStoreOptions& options) : options_(options) {
  // Trailing slashes are stripped so that the request paths, which begin with '/', join without a
  // double slash.
  base_url_ = options_.registry_url.empty() ? config::get_config()->registry_url : options_.registry_url;
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // When public_keys is given, verified() uses those keys and never loads the shipped ones.
  if (options_.public_keys) keys_ = *options_.public_keys;
}

asio::awaitable<PromptRegistryAccess::Answer> PromptRegistryAccess::get(std::string path) {
  Answer answer;
  // This check comes before the session is read, so a registry that is neither https nor loopback
  // never receives the cookie. asked=false lets sync_prompts report a plain "unreachable".
  if (!http::https_or_loopback(base_url_)) {
    answer.error = http::NOT_HTTPS_MESSAGE;
    answer.unreachable = true;
    answer.asked = false;
    co_return answer;
  }
  // The session is read once per access object. A failed read stores the empty string, so later
  // requests go without a cookie instead of retrying the read.
  if (!session_) {
    auto read = [this]() -> std::string {
      try {
        const fs::path dir = options_.session_dir ? *options_.session_dir : config::data_dir();
        const base::Clock& clock = options_.clock ? *options_.clock : base::system_clock();
        return auth::load_cached_session_blocking(dir, clock).value_or("");
      } catch (const std::exception& e) {
        loader_log()->debug("读取会话缓存失败: {}", e.what());
        return "";
      }
    };
    session_ = co_await offload(read);
  }
  http::Headers headers;
  if (!session_->empty()) headers.emplace_back("Cookie", std::string(auth::PLATFORM_SESSION_COOKIE) + "=" + *session_);
  // options.timeout seconds apply to each of the first three phases.
  const http::Timeouts timeouts{options_.timeout, options_.timeout, options_.timeout, 0};
  http::ClientRequest request("GET", base_url_ + path, std::move(headers), {}, timeouts);
  // Redirects are not followed, so a 3xx answer reaches callers as a non-2xx status.
  request.follow_redirects = false;
  // The client is built lazily on the first caller's executor and reused until close().
  if (!client_) client_.emplace(co_await asio::this_coro::executor);
  auto result = co_await client_->request(std::move(request));
  if (!result) {
    const auto& error = result.error();
    answer.error = std::string(http::to_string(error.kind)) + ": " + error.message;
    // Only error kinds that network_failure accepts count as unreachable; any other failure is
    // reported as a plain error.
    answer.unreachable = http::network_failure(error.kind);
    co_return answer;
  }
  answer.response = std::move(result).value();
  co_return answer;
}

asio::awaitable<bool> PromptRegistryAccess::verified(const http::ClientResponse& response) {
  // The keys load once. Without the public_keys option they come from load_registry_keys_blocking,
  // run through offload.
  if (!keys_) {
    auto read = [] { return auto_config::load_registry_keys_blocking(); };
    keys_ = co_await offload(read);
  }
  const std::string signature(response.header("x-signature").value_or(""));
  // The signature is checked against the raw body. A missing header is checked as an empty
  // signature.
  const bool ok = base::crypto::ed25519_verify_any(*keys_, response.body, signature);
  if (!ok)
    loader_log()->warn("Registry 应答签名校验未通过（X-Signature {}），不使用", signature.empty() ? "缺失" : "无效");
  co_return ok;
}

// ---------------------------------------------------------------------------
// PromptCache

void PromptCache::ensure_blocking() const { base::files::ensure_dir_blocking(dir_); }

void PromptCache::save_blocking(const std::string& app_id, const std::string& text) const {
  // The id becomes a file name, so an id that is_safe_app_id rejects throws before anything is
  // written.
  if (!auto_config::is_safe_app_id(app_id)) throw std::runtime_error("App id 不能用作文件名");
  ensure_blocking();
  // The text is written before its manifest record. If the process stops in between, the new text
  // meets the old hash and read_verified_blocking rejects it rather than serving a mismatched
  // pair.
  base::files::atomic_write_blocking(dir_ / (app_id + ".md"), text, 0644);
  const fs::path manifest_path = dir_ / "manifest.json";
  // The lock spans the read, the update and the write, so concurrent saves do not drop each
  // other's records.
  base::files::FileLock lock(manifest_path);
  bj::object manifest = read_manifest_blocking(manifest_path);
  bj::object record{{"updated_at", auto_config::utc_isoformat(clock_.now())}, {"hash", short_hash(text)}};
  // For example, the id "prompts" is stored at manifest["prompts"]["prompts"], which leaves the
  // download's own keys intact.
  if (is_manifest_key(app_id)) {
    bj::value& prompts = manifest["prompts"];
    if (!prompts.is_object()) prompts = bj::object{};
    prompts.get_object()[app_id] = std::move(record);
  } else {
    manifest[app_id] = std::move(record);
  }
  write_manifest_blocking(manifest_path, manifest);
}

// Every file is written first; the manifest is then replaced whole under the lock. Top-level
// records from earlier single saves are dropped. With duplicate ids the last text wins, so the
// returned count is the number of distinct ids.
int PromptCache::save_all_blocking(const std::vector<std::pair<std::string, std::string>>& prompts) const {
  ensure_blocking();
  const std::string now = auto_config::utc_isoformat(clock_.now());
  bj::object records;
  for (const auto& [app_id, text] : prompts) {
    base::files::atomic_write_blocking(dir_ / (app_id + ".md"), text, 0644);
    records[app_id] = bj::object{{"updated_at", now}, {"hash", short_hash(text)}};
  }
  const auto count = static_cast<int>(records.size());
  const bj::object manifest{
      {"last_sync", now}, {"sync_status", "up_to_date"}, {"prompt_count", count}, {"prompts", std::move(records)}};
  const fs::path manifest_path = dir_ / "manifest.json";
  base::files::FileLock lock(manifest_path);
  write_manifest_blocking(manifest_path, manifest);
  return count;
}

std::optional<std::string> PromptCache::read_verified_blocking(const std::string& app_id) const {
  // Returns nothing for an unsafe id, a missing or unreadable file, a missing record, or a hash
  // that differs from the file's current text.
  if (!auto_config::is_safe_app_id(app_id)) return std::nullopt;
  const fs::path path = dir_ / (app_id + ".md");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto text = base::files::read_text_blocking(path);
  if (!text) {
    loader_log()->warn("读取缓存提示词失败 {}: cannot read {}", app_id, path.string());
    return std::nullopt;
  }
  const bj::object manifest = read_manifest_blocking(dir_ / "manifest.json");
  // The top-level record is the newer one; values that are not records are ignored.
  const bj::object* record = is_manifest_key(app_id) ? nullptr : base::json::get_object(manifest, app_id);
  // Falls back to the `prompts` map, which save_all_blocking writes and which also holds the
  // records of manifest-key ids.
  if (!record) {
    const bj::object* prompts = base::json::get_object(manifest, "prompts");
    record = prompts ? base::json::get_object(*prompts, app_id) : nullptr;
  }
  if (!record || base::json::get_string(*record, "hash") != short_hash(*text)) {
    loader_log()->warn("缓存提示词 {} 与清单的哈希不符，不使用", app_id);
    return std::nullopt;
  }
  return text;
}

// No hash check is made here, so a file edited after caching still yields its front matter.
std::optional<PromptMetadata> PromptCache::read_metadata_blocking(const std::string& app_id) const {
  if (!auto_config::is_safe_app_id(app_id)) return std::nullopt;
  const fs::path path = dir_ / (app_id + ".md");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto text = base::files::read_text_blocking(path);
  return text ? PromptMetadataParser::parse(*text).first : std::nullopt;
}

// ---------------------------------------------------------------------------
// PromptLoader

PromptLoader::PromptLoader(PromptStoreOptions options)
    : options_(std::move(options)),
      registry_(options_),
      cache_(prompt_cache_dir(options_), options_.clock ? *options_.clock : base::system_clock()),
      prompts_dir_(options_.prompts_dir ? *options_.prompts_dir : builtin_prompts_dir()) {}

// Only the registry sources write back to the cache; cached and built-in texts are returned as
// they are.
asio::awaitable<std::optional<std::string>> PromptLoader::load_raw(std::string app_id) {
  auto ensure = [this] {
    cache_.ensure_blocking();
    return true;
  };
  // A failure to create the cache folder is only logged; the registry and built-in sources still
  // work.
  try {
    co_await registry_.offload(ensure);
  } catch (const std::exception& e) {
    loader_log()->warn("创建提示词缓存目录失败: {}", e.what());
  }

  // The registry: the app's row of the list, else its single prompt.
  std::string text;
  const std::string list_path = PROMPT_LIST_PATH;
  const PromptRegistryAccess::Answer list = co_await registry_.get(list_path);
  bool list_ok = false;
  // Any failure to get a usable list leaves list_ok false. That also skips the single-prompt
  // request and goes straight to the cache.
  if (!list.response) {
    if (list.unreachable) {
      loader_log()->warn("Registry 不可达 ({})", list.error);
    } else {
      loader_log()->warn("从 Registry 获取提示词失败: {}", list.error);
    }
  } else if (list.response->status < 200 || list.response->status >= 300) {
    loader_log()->warn("从 Registry 获取提示词失败: {}", status_error(list.response->status));
  } else if (const ListRows rows = list_rows_of(*list.response); !rows.error.empty()) {
    loader_log()->warn("从 Registry 获取提示词失败: {}", rows.error);
  } else {
    // A well-formed list with no row for this app, or rows with an empty system_prompt, keeps
    // list_ok true, so the single endpoint is tried next.
    list_ok = true;
    if (rows.rows()) {
      for (const auto& row : *rows.rows()) {
        if (!row.is_object() || text_member(row.get_object(), "id") != app_id) continue;
        std::string prompt = text_member(row.get_object(), "system_prompt");
        if (prompt.empty()) continue;
        // The signature is checked only once a matching row is found. Only the first row with this
        // id and a non-empty prompt is used.
        const bool verified = co_await registry_.verified(*list.response);
        if (verified) {
          loader_log()->info("从 Registry 获取提示词: {}", app_id);
          text = std::move(prompt);
        } else {
          list_ok = false;  // the list is not to be trusted; no single request either
        }
        break;
      }
    }
  }
  if (list_ok && text.empty()) {
    // The id is percent-encoded, keeping only unreserved characters, so it stays one path segment.
    // For example, "a b" becomes "a%20b".
    const std::string path =
        std::string(PROMPT_PATH_PREFIX) + boost::urls::encode(app_id, boost::urls::unreserved_chars);
    const PromptRegistryAccess::Answer single = co_await registry_.get(path);
    // Only an exact 200 with a non-empty `prompt` member that verifies is used. Any other outcome
    // falls through to the cache without a log line.
    if (single.response && single.response->status == 200) {
      const auto doc = base::json::parse_object(single.response->body);
      std::string prompt = doc ? text_member(*doc, "prompt") : "";
      if (!prompt.empty()) {
        const bool verified = co_await registry_.verified(*single.response);
        if (verified) text = std::move(prompt);
      }
    }
  }
  if (!text.empty()) {
    // The references point into the coroutine frame, which stays alive while offload is awaited.
    auto save = [this, &app_id, &text] {
      cache_.save_blocking(app_id, text);
      return true;
    };
    // A failed cache write is only logged; the registry text is still returned.
    try {
      co_await registry_.offload(save);
    } catch (const std::exception& e) {
      loader_log()->warn("缓存提示词失败 {}: {}", app_id, e.what());
    }
    co_return text;
  }

  // This is reached whenever the registry gave no usable text, including when a signature did not
  // verify.
  auto cached = [this, &app_id] { return cache_.read_verified_blocking(app_id); };
  if (auto hit = co_await registry_.offload(cached)) {
    loader_log()->info("使用缓存提示词: {}", app_id);
    co_return hit;
  }

  // Built-in files get no hash check. A file that exists but cannot be read is logged and treated
  // as absent.
  auto builtin = [this, &app_id]() -> std::optional<std::string> {
    if (!auto_config::is_safe_app_id(app_id)) return std::nullopt;
    const fs::path path = prompts_dir_ / (app_id + ".md");
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto content = base::files::read_text_blocking(path);
    if (!content) loader_log()->warn("读取内置提示词失败 {}: cannot read {}", app_id, path.string());
    return content;
  };
  if (auto hit = co_await registry_.offload(builtin)) {
    loader_log()->info("使用内置提示词: {}", app_id);
    co_return hit;
  }
  loader_log()->warn("未找到 {} 的 System Prompt", app_id);
  co_return std::nullopt;
}

// The front matter is removed. If the body after it is blank, the whole raw text is returned
// instead, so the model still receives something.
asio::awaitable<std::optional<std::string>> PromptLoader::load(std::string app_id) {
  auto raw = co_await load_raw(std::move(app_id));
  if (!raw) co_return std::nullopt;
  auto [metadata, body] = PromptMetadataParser::parse(*raw);
  if (base::text::strip(body).empty()) co_return raw;
  co_return body;
}

asio::awaitable<std::pair<std::optional<PromptMetadata>, std::string>> PromptLoader::load_with_metadata(
    std::string app_id) {
  // app_id is passed by copy because it is needed again below to name the fallback metadata.
  auto raw = co_await load_raw(app_id);
  if (!raw) co_return std::pair<std::optional<PromptMetadata>, std::string>{std::nullopt, ""};
  auto parsed = PromptMetadataParser::parse(*raw);
  // Without parsable front matter, the metadata names the app by its id and the body is the whole
  // raw text.
  if (!parsed.first) {
    PromptMetadata m;
    m.app_id = app_id;
    m.name = app_id;
    parsed = {std::move(m), std::move(*raw)};
  }
  co_return parsed;
}

// The status is "unreachable" when the registry may not be asked or answers with a status other
// than 200. It is "error: …" for a transport failure, a malformed list or a failed signature, and
// "ok" otherwise.
asio::awaitable<bj::object> PromptLoader::sync_prompts() {
  const auto result = [](int synced, std::size_t total, std::string status) {
    return bj::object{{"synced", synced}, {"total", total}, {"status", std::move(status)}};
  };
  const std::string list_path = PROMPT_LIST_PATH;
  const PromptRegistryAccess::Answer list = co_await registry_.get(list_path);
  if (!list.response) {
    // asked=false means the URL failed the https-or-loopback rule; a failed connection comes back
    // as an error instead.
    if (!list.asked) co_return result(0, 0, "unreachable");
    loader_log()->warn("Prompt 同步失败: {}", list.error);
    co_return result(0, 0, "error: " + list.error);
  }
  if (list.response->status != 200) co_return result(0, 0, "unreachable");
  const ListRows rows = list_rows_of(*list.response);
  std::string error = rows.error;
  if (error.empty()) {
    const bool verified = co_await registry_.verified(*list.response);
    if (!verified) error = "应答签名校验未通过";
  }
  if (!error.empty()) {
    loader_log()->warn("Prompt 同步失败: {}", error);
    co_return result(0, 0, "error: " + error);
  }
  // A list without `apps` counts as an empty, successful sync.
  if (!rows.rows()) co_return result(0, 0, "ok");
  int synced = 0;
  // total counts every row, including skipped ones, so synced can be lower. For example, 5 rows,
  // one without a prompt and one with an unsafe id, give synced 3 and total 5.
  for (const auto& row : *rows.rows()) {
    if (!row.is_object()) continue;
    const std::string id = text_member(row.get_object(), "id");
    std::string prompt = text_member(row.get_object(), "system_prompt");
    if (id.empty() || prompt.empty()) continue;
    if (!auto_config::is_safe_app_id(id)) {
      loader_log()->warn("App id {} 不能用作文件名，未缓存其提示词", id);
      continue;
    }
    // Each row goes through save_blocking, so the manifest is updated record by record. Ids
    // missing from this list keep their old cache entries.
    auto save = [this, &id, &prompt] {
      cache_.save_blocking(id, prompt);
      return true;
    };
    try {
      co_await registry_.offload(save);
      ++synced;
    } catch (const std::exception& e) {
      loader_log()->warn("缓存提示词失败 {}: {}", id, e.what());
    }
  }
  co_return result(synced, rows.rows()->size(), "ok");
}

// The built-in names are always included. Registry ids are added only from a 200 list, so a
// failing registry leaves just the built-in names. The set sorts the ids and removes duplicates.
asio::awaitable<std::vector<std::string>> PromptLoader::load_all_prompt_ids() {
  auto scan = [this] { return builtin_names_blocking(prompts_dir_); };
  std::vector<std::string> names = co_await registry_.offload(scan);
  std::set<std::string> ids(names.begin(), names.end());
  const std::string list_path = PROMPT_LIST_PATH;
  const PromptRegistryAccess::Answer list = co_await registry_.get(list_path);
  if (list.response && list.response->status == 200) {
    const ListRows rows = list_rows_of(*list.response);
    if (rows.rows()) {
      for (const auto& row : *rows.rows()) {
        if (!row.is_object()) continue;
        std::string id = text_member(row.get_object(), "id");
        if (!id.empty()) ids.insert(std::move(id));
      }
    }
  }
  co_return std::vector<std::string>(ids.begin(), ids.end());
}

// Drops only the HTTP client. A later get() builds a new one, and the session and keys stay
// cached.
asio::awaitable<void> PromptLoader::close() {
  registry_.close();
  co_return;
}

}  // namespace lumaro::agent_config
