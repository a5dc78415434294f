/*
 * Keeps a local copy of a remote registry of application configuration scripts and serves app
 * lists and scripts from it. A sync sends the cached session cookie in one GET. It accepts only a
 * 2xx JSON object with a non-empty array of map rows, whose raw body one of the ed25519 keys
 * verifies, and then rewrites the cache folder: one YAML script per safe app id, apps.json with
 * every row, and manifest.json with the sync time and a hash per script. Reads trust a cached
 * script only when its hash matches the manifest, and fill gaps with built-in rows and scripts.
 * The awaitable methods run the blocking ones through base::run_blocking.
 */
#include "auto_config/apps/registry.h"

#include <algorithm>

#include "auth/permission.h"
#include "auth/permission_client.h"
#include "auto_config/apps/app_registry.h"
#include "base/blocking.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/run_coro.h"
#include "base/text.h"
#include "base/yaml.h"
#include "config/config.h"
#include "config/paths.h"
#include "http/client.h"
#include "http/network_failure.h"
#include "http/secure_url.h"

#include <boost/asio/this_coro.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>

namespace lumaro::auto_config {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

base::Logger reg_log() { return base::logger("lumaro.config-apps.registry"); }

// A sync older than one day, 86400 seconds, is reported as stale.
constexpr double STALE_AFTER_SECONDS = 24 * 3600;

// The script keys of a registry row, in the order the cached file lists them,
// with the value a row without the key gets.
bj::object cached_script_of(const bj::object& row, const std::string& app_id) {
  const auto take = [&](std::string_view key, bj::value fallback) {
    const auto* v = row.if_contains(key);
    return v ? *v : fallback;
  };
  return bj::object{
      {"app_id", app_id},
      {"config_method", take("config_method", "file")},
      {"config_files", take("config_files", bj::array{})},
      {"cli_config", take("cli_config", bj::object{})},
      {"verify", take("verify", bj::array{})},
      {"env_vars", take("env_vars", bj::object{})},
      {"pre_script", take("pre_script", nullptr)},
      {"post_script", take("post_script", nullptr)},
      {"notes", take("notes", nullptr)},
      {"config_type", take("config_type", "normal")},
      {"protocol_overrides", take("protocol_overrides", bj::object{})},
  };
}

// The first 16 hex digits of SHA-256 over the exact YAML text; the writer and the reader must hash
// identical bytes.
std::string short_hash(std::string_view text) { return base::crypto::sha256_hex(text).substr(0, 16); }

// Rewrites the cache from a verified answer: script files, apps.json, then
// manifest.json. Rows were checked to be maps.
void write_cache_blocking(const fs::path& dir, const bj::array& rows, const std::string& last_sync) {
  // Script files are written first and manifest.json last; a script file whose bytes differ from
  // its manifest entry fails the hash check in read_cached_script_blocking.
  base::files::ensure_dir_blocking(dir / "scripts");
  bj::object scripts;
  for (const auto& value : rows) {
    const auto& row = value.get_object();
    const auto* id_value = row.if_contains("id");
    // Rows with no id, a null id or an empty string id are skipped without a warning, yet they
    // still go into apps.json below.
    if (!id_value || id_value->is_null() || (id_value->is_string() && id_value->get_string().empty())) continue;
    const std::string app_id =
        id_value->is_string() ? std::string(id_value->get_string()) : base::json::dump(*id_value);
    // A non-string id, or one with characters that is_safe_app_id refuses, is never used in a file
    // name; it gets a warning instead of a script.
    if (!id_value->is_string() || !is_safe_app_id(app_id)) {
      reg_log()->warn("App id {} 不能用作文件名，未缓存其脚本", base::json::dump(*id_value));
      continue;
    }
    const std::string text = base::yaml::dump(cached_script_of(row, app_id));
    base::files::atomic_write_blocking(dir / "scripts" / (app_id + ".yaml"), text, 0644);
    const auto* version = row.if_contains("script_version");
    // A row without script_version is recorded as version 1.
    scripts[app_id] = bj::object{{"version", version ? *version : bj::value(1)}, {"hash", short_hash(text)}};
  }
  // apps.json holds all rows, including those whose scripts were skipped, and app_count counts
  // them all.
  base::files::atomic_write_blocking(dir / "apps.json", base::json::dump_indented(bj::object{{"apps", rows}}, 2, false),
                                     0644);
  // The scripts map is built fresh, so a script file left from an earlier sync whose id is gone
  // has no entry and is refused on read.
  const bj::object manifest{{"last_sync", last_sync},
                            {"sync_status", "up_to_date"},
                            {"app_count", rows.size()},
                            {"scripts", std::move(scripts)}};
  base::files::atomic_write_blocking(dir / "manifest.json", base::json::dump_indented(manifest, 2, false), 0644);
}

std::optional<bj::object> read_object_blocking(const fs::path& path) {
  const auto text = base::files::read_text_blocking(path);
  return text ? base::json::parse_object(*text) : std::nullopt;
}

// The cached rows as records; nothing when the file is missing, unreadable
// or holds no rows.
std::vector<AppInfo> cached_apps_blocking(const fs::path& dir) {
  std::vector<AppInfo> apps;
  const auto doc = read_object_blocking(dir / "apps.json");
  // A missing file, a non-object document or no apps array all give an empty list.
  const bj::array* rows = doc ? base::json::get_array(*doc, "apps") : nullptr;
  if (!rows) return apps;
  try {
    for (const auto& row : *rows) {
      // One bad row discards the whole list: the catch clears apps, so the caller falls back to
      // the built-in rows.
      if (!row.is_object()) throw ScriptError("a row is not a map");
      apps.push_back(AppInfo::from_dict(row.get_object()));
    }
  } catch (const std::exception& e) {
    reg_log()->warn("读取缓存 App 列表失败: {}", e.what());
    apps.clear();
  }
  return apps;
}

// The built-in rows' protocols and detection hints where the application has
// none, and the built-in applications it lacks, appended in built-in order.
void merge_builtin(std::vector<AppInfo>& apps) {
  // Protocol fills and hint additions are counted separately, so one app can count twice in the
  // log.
  int patched = 0;
  std::set<std::string> ids;
  for (auto& app : apps) {
    ids.insert(app.id);
    const bj::object* builtin = get_builtin_app(app.id);
    if (!builtin) continue;
    const AppInfo base = AppInfo::from_dict(*builtin);
    if (app.protocols.empty() && !base.protocols.empty()) {
      app.protocols = base.protocols;
      ++patched;
    }
    bool hints_added = false;
    for (const auto& [kind, items] : base.detection_hints) {
      // A built-in hint counts when it is a non-empty array or any non-null value, and the
      // application keeps its own hint of the same kind.
      const bool non_empty = items.is_array() ? !items.get_array().empty() : !items.is_null();
      if (non_empty && !app.detection_hints.contains(kind)) {
        app.detection_hints[kind] = items;
        hints_added = true;
      }
    }
    patched += hints_added;
    if (app.gateway_members.empty()) {
      app.gateway_members = base.gateway_members;
    } else {
      // The built-in row's value kinds (gateway address, entry key) hold
      // for the registry's row too.
      for (const std::string& rule : base.gateway_members) {
        // Into a non-empty list only built-in rules containing =< are merged, and only when not
        // already present.
        const bool kind = rule.find("=<") != std::string::npos;
        if (kind &&
            std::find(app.gateway_members.begin(), app.gateway_members.end(), rule) == app.gateway_members.end())
          app.gateway_members.push_back(rule);
      }
    }
    if (app.config_commands.empty()) app.config_commands = base.config_commands;
    if (app.needed_members.empty()) app.needed_members = base.needed_members;
    // check_expect is copied together with check_command, so an app never pairs its own command
    // with a built-in expectation.
    if (app.check_command.empty()) {
      app.check_command = base.check_command;
      app.check_expect = base.check_expect;
    }
  }
  int added = 0;
  // ids also takes each appended built-in id, so built-ins absent from apps are appended once
  // each, after the existing rows.
  for (const bj::object* row : get_builtin_apps()) {
    AppInfo app = AppInfo::from_dict(*row);
    if (ids.contains(app.id)) continue;
    ids.insert(app.id);
    apps.push_back(std::move(app));
    ++added;
  }
  if (patched > 0) reg_log()->info("内置 App 补全: {} 条空 protocols 已用内置数据填充", patched);
  if (added > 0) reg_log()->info("内置 App 补充: 新增 {} 条（远端/缓存未覆盖）", added);
}

// The cached script of a safe id whose file still has the manifest's hash.
std::optional<ConfigScript> read_cached_script_blocking(const fs::path& dir, const std::string& app_id,
                                                        const std::string& fallback) {
  // The id is checked before it forms a path, so the file name always sits directly inside
  // scripts.
  if (!is_safe_app_id(app_id)) return std::nullopt;
  const fs::path path = dir / "scripts" / (app_id + ".yaml");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto text = base::files::read_text_blocking(path);
  if (!text) {
    reg_log()->warn("读取缓存脚本 {} 失败: {}", app_id, "cannot read " + path.string());
    return std::nullopt;
  }
  const auto manifest = read_object_blocking(dir / "manifest.json");
  const bj::object* scripts = manifest ? base::json::get_object(*manifest, "scripts") : nullptr;
  const bj::object* entry = scripts ? base::json::get_object(*scripts, app_id) : nullptr;
  // A missing manifest, a missing entry or a different hash all reject the file.
  if (!entry || base::json::get_string(*entry, "hash") != short_hash(*text)) {
    reg_log()->warn("缓存脚本 {} 与清单的哈希不符，不使用", app_id);
    return std::nullopt;
  }
  try {
    const bj::value doc = base::yaml::load(*text);
    // An empty YAML document loads as null and counts as no script, without an error log.
    if (doc.is_null()) return std::nullopt;
    if (!doc.is_object()) throw ScriptError("the script is not a map");
    return ConfigScript::from_dict(doc.get_object(), fallback);
  } catch (const std::exception& e) {
    reg_log()->error("解析脚本 {}.yaml 失败: {}", app_id, e.what());
    return std::nullopt;
  }
}

// Gives -1 when fewer than two characters remain at at or either is not a digit, so callers need
// only range-check the result.
int two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1])))
    return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// Days from 1970-01-01 to a proleptic Gregorian date.
long days_from_civil(long y, unsigned m, unsigned d) {
  // Counts years from March so the leap day falls at year end. Example 1970-01-01: y becomes 1969,
  // era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

}  // namespace

bool registry_may_receive_session(std::string_view url) { return http::https_or_loopback(url); }

bool is_safe_app_id(std::string_view id) {
  // Only ASCII letters, digits, dot, underscore and hyphen are allowed, and . and .. are refused,
  // so the id stays a single file name.
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string utc_isoformat(double epoch_seconds) {
  double whole = std::floor(epoch_seconds);
  // Microseconds are rounded, and a round-up to a full second carries: 1.9999999 gives whole 2 and
  // micros 0, printed as 1970-01-01T00:00:02+00:00.
  long micros = std::lround((epoch_seconds - whole) * 1e6);
  if (micros >= 1000000) {
    whole += 1;
    micros -= 1000000;
  }
  const std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Whole seconds print with no fraction; otherwise exactly six digits follow.
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", micros);
    out += buf;
  }
  return out + "+00:00";
}

std::optional<double> parse_iso_with_offset(std::string_view s) {
  // YYYY-MM-DD[T ]HH:MM[:SS[.fraction]] then Z or ±HH[[:]MM[[:]SS]]
  if (s.size() < 16 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':')
    return std::nullopt;
  const int y_hi = two_digits(s, 0), y_lo = two_digits(s, 2), month = two_digits(s, 5), day = two_digits(s, 8);
  const int hour = two_digits(s, 11), minute = two_digits(s, 14);
  // Parts that are not two digits come back as -1 and fail these ranges.
  if (y_hi < 0 || y_lo < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59)
    return std::nullopt;
  std::size_t at = 16;
  int second = 0;
  double fraction = 0;
  // Seconds are optional, and a fraction of any number of digits, after a dot or a comma, is
  // allowed only after seconds.
  if (at < s.size() && s[at] == ':') {
    second = two_digits(s, at + 1);
    if (second < 0 || second > 59) return std::nullopt;
    at += 3;
    if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
      double scale = 0.1;
      std::size_t digits = 0;
      for (++at; at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])); ++at, ++digits) {
        fraction += (s[at] - '0') * scale;
        scale /= 10;
      }
      if (digits == 0) return std::nullopt;
    }
  }
  // A time without Z or a numeric offset is refused rather than taken as local or UTC.
  if (at >= s.size()) return std::nullopt;  // no offset
  int offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    const int sign = s[at] == '-' ? -1 : 1;
    ++at;
    int parts[3] = {0, 0, 0};
    // The offset takes up to three two-digit parts, each after the first optionally preceded by a
    // colon, so +05, +0530 and +05:30:00 all parse.
    for (int i = 0; i < 3 && at < s.size(); ++i) {
      if (i > 0 && s[at] == ':') ++at;
      parts[i] = two_digits(s, at);
      if (parts[i] < 0) return std::nullopt;
      at += 2;
    }
    if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
    offset = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const long days = days_from_civil(y_hi * 100 + y_lo, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Subtracting the offset gives UTC epoch seconds: 1970-01-02T00:00:00+01:00 yields 86400 - 3600
  // = 82800.
  return static_cast<double>(days) * 86400 + hour * 3600 + minute * 60 + second + fraction - offset;
}

std::vector<std::string> load_registry_keys_blocking() {
  const auto text = base::files::read_text_blocking(base::resource_root() / "src" / "auto_config" / "apps" / "data" /
                                                    "registry_keys.txt");
  // A missing key file gives an empty key list rather than an error.
  return text ? base::crypto::parse_ed25519_keys(*text) : std::vector<std::string>{};
}

RegistryClient::RegistryClient(RegistryOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : base::system_clock()) {
  base_url_ = options_.registry_url.empty() ? config::get_config()->registry_url : options_.registry_url;
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  cache_dir_ = options_.cache_dir ? *options_.cache_dir : home_of(options_.platform) / ".kato" / "config-apps-cache";
  // Without supplied keys, keys_ stays empty until the first signature check loads them from the
  // resource file.
  if (options_.public_keys) keys_ = *options_.public_keys;
}

const std::string& RegistryClient::session_blocking() {
  // The session is read once per client; a read failure stores an empty string, so later calls
  // also see no session and skip the sync.
  if (!session_) {
    try {
      const fs::path dir = options_.session_dir ? *options_.session_dir : config::data_dir();
      session_ = auth::load_cached_session_blocking(dir, clock_).value_or("");
    } catch (const std::exception& e) {
      reg_log()->debug("读取会话缓存失败: {}", e.what());
      session_ = "";
    }
  }
  return *session_;
}

bool RegistryClient::sync_all_blocking() {
  try {
    const std::string& session = session_blocking();
    if (session.empty()) {
      reg_log()->debug("未登录（无 session），跳过配置脚本同步，使用本地缓存/内置值");
      return false;
    }
    // Checked before any request, so the cookie goes only to an HTTPS or loopback URL.
    if (!registry_may_receive_session(base_url_)) {
      reg_log()->warn("配置脚本同步已跳过：registry_url 未使用 HTTPS，未发送会话");
      return false;
    }
    if (closed_) throw std::runtime_error("the client is closed");

    http::Headers headers{{"Cookie", std::string(auth::PLATFORM_SESSION_COOKIE) + "=" + session}};
    http::Timeouts timeouts{options_.timeout, options_.timeout, options_.timeout, options_.timeout};
    http::ClientRequest request("GET", base_url_ + REGISTRY_SCRIPTS_PATH, std::move(headers), {}, timeouts);
    // Redirects are not followed, so a redirect to a login page reaches the status checks below
    // instead of being fetched with the cookie.
    request.follow_redirects = false;
    // A loop of this thread for the one request; the client's connection ends with it.
    auto result = base::run_coro([&]() -> asio::awaitable<http::ClientResult<http::ClientResponse>> {
      http::Client client(co_await asio::this_coro::executor);
      co_return co_await client.request(std::move(request));
    }());
    if (!result) {
      const auto& error = result.error();
      const std::string text = std::string(http::to_string(error.kind)) + ": " + error.message;
      // Network failures only warn, since the cache still serves; other client errors log as
      // errors. Both return false.
      if (http::network_failure(error.kind)) {
        reg_log()->warn("KATO-web 不可达 ({}): 使用本地缓存", text);
      } else {
        reg_log()->error("同步失败: {}", text);
      }
      return false;
    }
    const http::ClientResponse& response = result.value();
    if (response.status >= 300 && response.status < 400 &&
        response.header("location").value_or("").find("login") != std::string_view::npos) {
      reg_log()->debug("配置脚本同步被拒绝（会话无效），使用本地缓存/内置值");
      return false;
    }
    if (response.status == 401 || response.status == 403) {
      reg_log()->debug("配置脚本同步未授权（401/403），使用本地缓存/内置值");
      return false;
    }
    if (response.status < 200 || response.status >= 300) {
      reg_log()->error("同步失败: HTTP {}", response.status);
      return false;
    }
    const auto body = base::json::parse_object(response.body);
    if (!body) {
      reg_log()->error("同步失败: 应答不是 JSON 对象");
      return false;
    }
    const bj::value* apps = body->if_contains("apps");
    // A missing, null or empty apps list leaves the existing cache unchanged.
    if (!apps || apps->is_null() || (apps->is_array() && apps->get_array().empty())) {
      reg_log()->warn("KATO-web 返回空列表");
      return false;
    }
    if (!apps->is_array()) {
      reg_log()->error("同步失败: apps 不是列表");
      return false;
    }
    for (const auto& row : apps->get_array()) {
      if (!row.is_object()) {
        reg_log()->error("同步失败: apps 含有不是对象的条目");
        return false;
      }
    }

    if (!keys_) keys_ = load_registry_keys_blocking();
    const std::string signature(response.header("x-signature").value_or(""));
    // The signature is checked over the raw body bytes after the shape checks, and the cache is
    // written only when at least one key verifies it.
    if (!base::crypto::ed25519_verify_any(*keys_, response.body, signature)) {
      reg_log()->error("同步失败: 应答签名校验未通过（X-Signature {}），未写入缓存",
                       signature.empty() ? "缺失" : "无效");
      return false;
    }

    // last_sync is the injected clock's time in UTC, which get_sync_status_blocking later parses
    // back.
    write_cache_blocking(cache_dir_, apps->get_array(), utc_isoformat(clock_.now()));
    reg_log()->info("全量同步成功: {} 个 App", apps->get_array().size());
    return true;
  } catch (const std::exception& e) {
    reg_log()->error("同步失败: {}", e.what());
    return false;
  }
}

std::vector<AppInfo> RegistryClient::list_apps_blocking() {
  // The sync result is ignored: the cache is read either way, so an offline call still sees the
  // last good copy.
  sync_all_blocking();
  std::vector<AppInfo> apps = cached_apps_blocking(cache_dir_);
  // An empty or unreadable cache falls back to the full built-in list before the same merge runs.
  if (apps.empty()) {
    reg_log()->info("无缓存，使用内置默认 App 列表");
    for (const bj::object* row : get_builtin_apps()) apps.push_back(AppInfo::from_dict(*row));
  }
  merge_builtin(apps);
  return apps;
}

// The platform argument is not used.
std::optional<ConfigScript> RegistryClient::get_script_blocking(std::string_view app_id,
                                                                const std::optional<std::string>& /*platform*/,
                                                                const std::optional<std::string>& fallback) {
  const std::string id(app_id);
  const std::string method = fallback.value_or("");
  // A valid cached script avoids any network request; only a miss triggers a sync and one re-read.
  if (auto script = read_cached_script_blocking(cache_dir_, id, method)) return script;
  sync_all_blocking();
  if (auto script = read_cached_script_blocking(cache_dir_, id, method)) return script;
  // Built-in scripts are parsed without the fallback method.
  if (const bj::object* builtin = get_builtin_config_script(id)) {
    reg_log()->info("使用内置兜底脚本: {}", id);
    return ConfigScript::from_dict(*builtin);
  }
  return std::nullopt;
}

bj::object RegistryClient::get_sync_status_blocking() const {
  const auto manifest = read_object_blocking(cache_dir_ / "manifest.json");
  // With no readable manifest the status is never, with an app count of 0.
  if (!manifest) return {{"status", "never"}, {"last_sync", nullptr}, {"app_count", 0}};
  const bj::value* last_sync = manifest->if_contains("last_sync");
  const bj::value* count = manifest->if_contains("app_count");
  const std::optional<double> at =
      last_sync && last_sync->is_string() ? parse_iso_with_offset(last_sync->get_string()) : std::nullopt;
  // A missing or unparsable last_sync counts as stale, and so does one more than 24 hours before
  // the clock's now, for example 25 hours.
  const bool stale = !at || clock_.now() - *at > STALE_AFTER_SECONDS;
  return {{"status", stale ? "stale" : "up_to_date"},
          {"last_sync", last_sync ? *last_sync : bj::value("")},
          {"app_count", count ? *count : bj::value(0)}};
}

asio::awaitable<bool> RegistryClient::sync_all() {
  co_return co_await base::run_blocking([this] { return sync_all_blocking(); });
}

asio::awaitable<std::vector<AppInfo>> RegistryClient::list_apps() {
  co_return co_await base::run_blocking([this] { return list_apps_blocking(); });
}

asio::awaitable<std::optional<ConfigScript>> RegistryClient::get_script(std::string app_id,
                                                                        std::optional<std::string> platform,
                                                                        std::optional<std::string> fallback) {
  // The lambda captures by reference; the parameters are taken by value and live in the coroutine
  // frame across the co_await.
  co_return co_await base::run_blocking([&] { return get_script_blocking(app_id, platform, fallback); });
}

asio::awaitable<bj::object> RegistryClient::get_sync_status() {
  co_return co_await base::run_blocking([this] { return get_sync_status_blocking(); });
}

}  // namespace lumaro::auto_config
