#include "auto_config/apps/discovery.h"

#include <algorithm>

#include "auto_config/apps/app_registry.h"
#include "auto_config/apps/executor.h"
#include "auto_config/converters/env_converter.h"
#include "base/blocking.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/search_path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "stats/entry.h"

namespace lumaro::auto_config {

namespace fs = std::filesystem;

namespace {

base::Logger disc_log() { return base::logger("lumaro.config-apps.discovery"); }

constexpr double VERSION_TIMEOUT = 3;
constexpr double MDFIND_TIMEOUT = 5;
// A key is "<prefix>-<entry id>-<12 lower-case hex digits>".
constexpr std::size_t KEY_RANDOM = 12;

std::string key_prefix() { return std::string(stats::API_KEY_PREFIX) + "-"; }

bool mentions_gateway(std::string_view text) {
  return text.find("127.0.0.1") != std::string_view::npos || text.find(key_prefix()) != std::string_view::npos;
}

// The hint items of one kind; an absent kind has none.
const bj::array& items_of(const bj::object& hints, std::string_view kind) {
  static const bj::array none;
  const auto* items = hints.if_contains(kind);
  if (!items || items->is_null()) return none;
  return items->as_array();
}

std::vector<std::string> platforms_of(const bj::object& item) {
  std::vector<std::string> out;
  if (const auto* list = item.if_contains("platforms"); list && !list->is_null()) {
    for (const auto& word : list->as_array()) out.emplace_back(word.as_string());
  }
  return out;
}

std::string text_of(const bj::object& item, std::string_view key) {
  const auto* value = item.if_contains(key);
  return value && !value->is_null() ? std::string(value->as_string()) : std::string();
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

AppDetector::AppDetector(Platform platform) : platform_(std::move(platform)) {
  if (platform_.home.empty()) platform_.home = home_of(platform_);
}

boost::asio::awaitable<std::vector<DetectedApp>> AppDetector::detect_all(std::vector<AppInfo> apps) {
  co_return co_await base::run_blocking([&] { return detect_all_blocking(apps); });
}

boost::asio::awaitable<DetectedApp> AppDetector::detect(AppInfo app) {
  co_return co_await base::run_blocking([&] { return detect_blocking(app); });
}

std::vector<DetectedApp> AppDetector::detect_all_blocking(const std::vector<AppInfo>& apps) const {
  try {
    ExecutorOptions options;
    options.platform = platform_;
    ConfigExecutor(options).refresh_search_path_blocking();
  } catch (const std::exception& e) {
    disc_log()->warn("刷新 PATH 失败: {}", e.what());
  }
  std::vector<DetectedApp> out;
  for (const auto& app : apps) {
    try {
      out.push_back(detect_blocking(app));
    } catch (const std::exception& e) {
      disc_log()->warn("检测 {} 失败: {}", app.id, e.what());
      DetectedApp failed;
      failed.app_id = app.id;
      failed.display_name = app.name;
      failed.error = e.what();
      out.push_back(std::move(failed));
    }
  }
  return out;
}

namespace {

// Calls `visit` with each file rule of the script and of its protocol
// variants.
template <class Visit>
void for_each_file_rule(const bj::object& script, Visit&& visit) {
  auto rules_of = [&](const bj::object& holder) {
    const auto* files = holder.if_contains("config_files");
    if (!files || !files->is_array()) return;
    for (const auto& file : files->get_array())
      if (file.is_object()) visit(file.get_object());
  };
  rules_of(script);
  if (const auto* variants = script.if_contains("protocol_overrides"); variants && variants->is_object()) {
    for (const auto& [protocol, variant] : variants->get_object()) {
      if (variant.is_object()) rules_of(variant.get_object());
    }
  }
}

}  // namespace

// The files that the application's built-in script (and its protocol
// variants) write on this platform.
std::vector<fs::path> AppDetector::script_files(std::string_view app_id) const {
  std::vector<fs::path> out;
  const bj::object* script = get_builtin_config_script(app_id);
  if (!script) return out;
  for_each_file_rule(*script, [&](const bj::object& rule) {
    if (!matches_platform(platform_, platforms_of(rule))) return;
    const auto path = resolve_path(platform_, text_of(rule, "path"));
    if (path && std::find(out.begin(), out.end(), *path) == out.end()) out.push_back(*path);
  });
  return out;
}

DetectedApp AppDetector::detect_blocking(const AppInfo& app) const {
  DetectedApp found = find_blocking(app);
  if (!found.installed()) return found;
  // However the application was found, the files its configuration lives
  // in tell whether it points at the gateway, and at which port.
  std::vector<fs::path> files(found.config_paths.begin(), found.config_paths.end());
  for (auto& path : script_files(app.id))
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(std::move(path));
  // An environment file gives the key as the application reads it (the
  // value its key variable takes); other files their first gateway key.
  // The key is kept only as its hash.
  const KeyVariables variables = key_variables(app.id);
  auto take_key = [&](const fs::path& path, std::string_view text) {
    if (found.current_key_hash) return;
    std::optional<std::string> value;  // of the key variable
    std::string_view source = text;
    if (auto it = variables.find(path); it != variables.end()) {
      for (const std::string& name : it->second)
        if (!value) value = env_value(text, name);
      source = value ? std::string_view(*value) : std::string_view();
    }
    if (const auto key = gateway_key_in(source)) {
      found.current_entry_id = entry_id_of_key(*key);
      found.current_key_hash = stats::hash_api_key(*key);
    }
  };
  for (const auto& path : files) {
    if (!check_kato_configured_blocking(path)) continue;
    found.is_configured = true;
    const auto text = base::files::read_text_blocking(path);
    for (int port : loopback_ports(text.value_or("")))
      if (std::find(found.gateway_ports.begin(), found.gateway_ports.end(), port) == found.gateway_ports.end())
        found.gateway_ports.push_back(port);
    take_key(path, text.value_or(""));
  }
  const fs::path env_file = platform_.home / ".kato" / "env" / (app.id + ".env");
  if (found.is_configured && variables.contains(env_file))
    take_key(env_file, base::files::read_text_blocking(env_file).value_or(""));
  return found;
}

AppDetector::KeyVariables AppDetector::key_variables(std::string_view app_id) const {
  KeyVariables out;
  const bj::object* script = get_builtin_config_script(app_id);
  if (!script) return out;
  for_each_file_rule(*script, [&](const bj::object& rule) {
    if (text_of(rule, "format") != "env") return;
    const auto path = resolve_path(platform_, text_of(rule, "path"));
    const auto* mappings = rule.if_contains("env_mappings");
    if (!path || !mappings || !mappings->is_object()) return;
    for (const auto& [name, variable] : mappings->get_object())
      if (variable == "api_key") out[*path].emplace_back(name);
  });
  // The environment file the executor writes the script's variables to.
  if (const auto* vars = script->if_contains("env_vars"); vars && vars->is_object()) {
    const fs::path env_file = platform_.home / ".kato" / "env" / (std::string(app_id) + ".env");
    for (const auto& [name, value] : vars->get_object())
      if (value.is_string() && value.get_string().find("{{api_key}}") != bj::string::npos)
        out[env_file].emplace_back(name);
  }
  return out;
}

std::optional<std::string> AppDetector::entry_id_of_key(std::string_view text) {
  const auto key = gateway_key_in(text);
  if (!key) return std::nullopt;
  return std::string(key->substr(key_prefix().size(), key->size() - key_prefix().size() - KEY_RANDOM - 1));
}

std::optional<std::string_view> AppDetector::gateway_key_in(std::string_view text) {
  // The id's characters are those of the key's other parts.
  auto key_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const std::string prefix = key_prefix();
  for (auto at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    if (at > 0 && key_char(text[at - 1])) continue;
    std::size_t end = at + prefix.size();
    while (end < text.size() && key_char(text[end])) ++end;
    const std::string_view rest = text.substr(at + prefix.size(), end - at - prefix.size());
    if (rest.size() < KEY_RANDOM + 2 || rest[rest.size() - KEY_RANDOM - 1] != '-') continue;
    const std::string_view random = rest.substr(rest.size() - KEY_RANDOM);
    if (!std::all_of(random.begin(), random.end(), hex)) continue;
    const std::string_view id = rest.substr(0, rest.size() - KEY_RANDOM - 1);
    if (stats::is_valid_entry_id(id)) return text.substr(at, end - at);
  }
  return std::nullopt;
}

std::vector<int> AppDetector::loopback_ports(std::string_view text) {
  std::vector<std::pair<std::size_t, int>> found;  // (where, port)
  for (std::string_view host : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    for (auto at = text.find(host); at != std::string_view::npos; at = text.find(host, at + 1)) {
      std::size_t i = at + host.size();
      long port = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9' && port <= 65535) port = port * 10 + (text[i++] - '0');
      if (i > at + host.size() && port >= 1 && port <= 65535) found.emplace_back(at, static_cast<int>(port));
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<int> out;
  for (const auto& [at, port] : found)
    if (std::find(out.begin(), out.end(), port) == out.end()) out.push_back(port);
  return out;
}

DetectedApp AppDetector::find_blocking(const AppInfo& app) const {
  DetectedApp found;
  found.app_id = app.id;
  found.display_name = app.name;
  const auto& hints = app.detection_hints;

  for (const auto& item : items_of(hints, "commands")) {
    const auto& map = item.as_object();
    const auto cmd = text_of(map, "cmd");
    if (cmd.empty() || !matches_platform(platform_, platforms_of(map))) continue;
    if (auto version = check_command_blocking(cmd)) {
      found.version = std::move(version);
      found.detection_method = "command";
      return found;
    }
  }

  for (const auto& item : items_of(hints, "files")) {
    const auto& map = item.as_object();
    if (!matches_platform(platform_, platforms_of(map))) continue;
    const auto path = resolve_path(platform_, text_of(map, "path"));
    if (path && path_exists(*path)) {
      found.config_paths.push_back(path->string());
      found.detection_method = "file";
      found.is_configured = check_kato_configured_blocking(*path);
      return found;
    }
  }

  if (platform_.system == "darwin") {
    for (const auto& item : items_of(hints, "apps")) {
      const auto& map = item.as_object();
      if (!matches_platform(platform_, platforms_of(map))) continue;
      if (check_macos_app_blocking(text_of(map, "name"), text_of(map, "bundle_id"))) {
        found.detection_method = "app";
        return found;
      }
    }
  }

  if (platform_.system == "win32") {
    for (const auto& item : items_of(hints, "app_windows")) {
      const auto& map = item.as_object();
      if (!matches_platform(platform_, platforms_of(map))) continue;
      const auto path = resolve_path(platform_, text_of(map, "path"));
      if (path && path_exists(*path)) {
        found.detection_method = "app";
        return found;
      }
    }
  }

  for (const auto& item : items_of(hints, "extensions")) {
    std::string id;
    if (item.is_string()) {
      id = std::string(item.get_string());
    } else {
      const auto& map = item.as_object();
      if (!matches_platform(platform_, platforms_of(map))) continue;
      id = text_of(map, "id");
    }
    if (id.empty() || !check_vscode_extension_blocking(id)) continue;
    found.detection_method = "extension";
    if (const auto settings = get_vscode_settings_blocking()) {
      found.is_configured = check_kato_in_vscode(*settings, id);
    }
    return found;
  }
  return found;
}

std::vector<std::string> AppDetector::programs_of(const AppInfo& app) const {
  std::vector<std::string> programs;
  for (const auto& item : items_of(app.detection_hints, "commands")) {
    if (!item.is_object() || !matches_platform(platform_, platforms_of(item.as_object()))) continue;
    const auto words = base::text::split(text_of(item.as_object(), "cmd"));
    if (!words.empty()) programs.push_back(words[0]);
  }
  return programs;
}

std::optional<std::string> AppDetector::check_command_blocking(std::string_view command_line) const {
  auto words = base::text::split(command_line);
  if (words.empty()) return std::nullopt;
  const auto tool = base::search_path::which_blocking(words[0]);
  if (!tool) return std::nullopt;
  base::process::ProcessOptions options;
  options.argv = std::move(words);
  options.argv[0] = tool->string();
  options.argv.emplace_back("--version");
  options.env = base::search_path::child_environment();
  options.timeout_seconds = VERSION_TIMEOUT;
  const auto run = base::process::run_blocking(options);
  if (run.spawn_failed) return std::nullopt;
  if (!run.ok()) return "installed";
  const auto out = decode_output(run.out, platform_.system);
  if (const auto text = base::text::strip(out); !text.empty()) return std::string(text);
  const auto err = decode_output(run.err, platform_.system);
  if (const auto text = base::text::strip(err); !text.empty()) return std::string(text);
  return "installed";
}

bool AppDetector::check_macos_app_blocking(std::string_view name, std::string_view bundle_id) const {
  const std::string bundle = std::string(name) + ".app";
  for (const auto& candidate : {platform_.applications_dir / bundle, platform_.applications_dir / name / bundle,
                                platform_.home / "Applications" / bundle}) {
    if (path_exists(candidate)) return true;
  }
  if (bundle_id.empty()) return false;
  // The id is quoted inside Spotlight's query: one holding a quote or a
  // backslash would change the query, so it is not sent.
  if (bundle_id.find_first_of("'\\") != std::string_view::npos) {
    disc_log()->warn("应用标识含引号或反斜杠，跳过 mdfind: {}", bundle_id);
    return false;
  }
  const auto mdfind = base::search_path::which_blocking("mdfind");
  if (!mdfind) return false;
  base::process::ProcessOptions options;
  options.argv = {mdfind->string(), "kMDItemCFBundleIdentifier == '" + std::string(bundle_id) + "'"};
  options.env = base::search_path::child_environment();
  options.timeout_seconds = MDFIND_TIMEOUT;
  const auto run = base::process::run_blocking(options);
  return run.ok() && !base::text::strip(run.out).empty();
}

bool AppDetector::check_vscode_extension_blocking(std::string_view extension_id) const {
  for (const char* folder : {".vscode", ".vscode-oss"}) {
    const auto dir = platform_.home / folder / "extensions";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.is_directory(ec) && entry.path().filename().string().find(extension_id) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

std::optional<bj::object> AppDetector::get_vscode_settings_blocking() const {
  fs::path path;
  if (platform_.system == "darwin") {
    path = platform_.home / "Library" / "Application Support" / "Code" / "User" / "settings.json";
  } else if (platform_.system == "win32") {
    const auto appdata = getenv_of(platform_, "APPDATA");
    if (!appdata || appdata->empty()) return std::nullopt;
    path = fs::path(*appdata) / "Code" / "User" / "settings.json";
  } else {
    path = platform_.home / ".config" / "Code" / "User" / "settings.json";
  }
  const auto text = base::files::read_text_blocking(path);
  if (!text) return std::nullopt;
  return base::json::parse_object(*text);
}

bool AppDetector::check_kato_configured_blocking(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto text = base::files::read_text_blocking(path);
  if (!text || !base::utf8::is_valid(*text)) return false;
  return mentions_gateway(*text) || base::text::lower(*text).find("kato") != std::string::npos;
}

bool AppDetector::check_kato_in_vscode(const bj::object& settings, std::string_view extension_id) {
  const auto publisher = base::text::lower(extension_id.substr(0, extension_id.find('.')));
  const auto holds = [](const bj::value& v) { return v.is_string() && mentions_gateway(v.get_string()); };
  for (const auto& [key, value] : settings) {
    if (base::text::lower(key).find(publisher) == std::string::npos) continue;
    if (holds(value)) return true;
    if (value.is_object()) {
      for (const auto& [_, inner] : value.get_object()) {
        if (holds(inner)) return true;
      }
    }
  }
  return false;
}

}  // namespace lumaro::auto_config
