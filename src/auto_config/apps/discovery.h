// AppDetector finds out which catalogue applications are installed on this
// machine, and where it can whether their configuration already points at
// the gateway: command names on the search path (with a "--version" call),
// configuration files or folders, macOS application bundles, Windows
// executables and VS Code extensions, from each row's detection hints.
// Made per use; keeps nothing. The awaitable operations run the search-path
// refresh and every probe on the worker pool through base::run_blocking.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auto_config/apps/models.h"
#include "auto_config/apps/platform.h"

namespace lumaro::auto_config {

class AppDetector {
 public:
  explicit AppDetector(Platform platform = {});

  // One record per application, in input order, after one refresh of the
  // search path. An application whose detection fails gets a record with
  // the error text; the others go on.
  boost::asio::awaitable<std::vector<DetectedApp>> detect_all(std::vector<AppInfo> apps);
  std::vector<DetectedApp> detect_all_blocking(const std::vector<AppInfo>& apps) const;

  boost::asio::awaitable<DetectedApp> detect(AppInfo app);
  // Throws when the hints cannot be read. An installed application counts
  // as configured when a file its built-in script writes mentions the
  // gateway; such files give its gateway ports and the first gateway key
  // they hold, in the script's order (its entry id and hash): the key the
  // application sends, read from an environment file as the application
  // reads it (the last value its key variable takes). A script that passes
  // its key through ~/.kato/env/<app id>.env has that file read last, for
  // the key alone.
  DetectedApp detect_blocking(const AppInfo& app) const;

  // The version text of a command line's tool ("installed" when its
  // "--version" call fails or runs past 3 s), or std::nullopt when the tool
  // is not on the search path or cannot be started.
  std::optional<std::string> check_command_blocking(std::string_view command_line) const;
  // A bundle in the application folders, else (with a bundle id) a hit of
  // Spotlight's `mdfind`.
  bool check_macos_app_blocking(std::string_view name, std::string_view bundle_id = "") const;
  // A folder under ~/.vscode/extensions or ~/.vscode-oss/extensions whose
  // name holds the id.
  bool check_vscode_extension_blocking(std::string_view extension_id) const;
  // VS Code's user settings, or std::nullopt when missing or unreadable.
  std::optional<bj::object> get_vscode_settings_blocking() const;

  // The file mentions the gateway: "127.0.0.1", "kato" in any case, or the
  // entry-key prefix. False for anything that cannot be read as text.
  static bool check_kato_configured_blocking(const std::filesystem::path& path);
  // A setting whose key names the extension's publisher holds the gateway's
  // address or the entry-key prefix (directly or as a value of its map).
  static bool check_kato_in_vscode(const bj::object& settings, std::string_view extension_id);
  // The ports of the loopback addresses a text names ("127.0.0.1:<port>",
  // "localhost:<port>", "[::1]:<port>"), each once, in order of appearance.
  static std::vector<int> loopback_ports(std::string_view text);
  // The first gateway key a text holds ("lu-<id>-" and 12 hex digits), or
  // std::nullopt; and the entry id of that key.
  static std::optional<std::string_view> gateway_key_in(std::string_view text);
  static std::optional<std::string> entry_id_of_key(std::string_view text);

  // The programs an application runs as, from its command hints for this
  // system: each command line's first word, in order (none for an app found
  // only by files, bundles or extensions).
  std::vector<std::string> programs_of(const AppInfo& app) const;

  const Platform& platform() const { return platform_; }

 private:
  // How the application was found, from its hints.
  DetectedApp find_blocking(const AppInfo& app) const;
  std::vector<std::filesystem::path> script_files(std::string_view app_id) const;
  // The environment files of the application's script that pass its key,
  // with the variables that hold it: its `env` file rules, and the file the
  // executor writes the script's variables to (~/.kato/env/<app id>.env).
  using KeyVariables = std::map<std::filesystem::path, std::vector<std::string>>;
  KeyVariables key_variables(std::string_view app_id) const;

  Platform platform_;
};

}  // namespace lumaro::auto_config
