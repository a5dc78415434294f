// The writers of the configuration files for the dashboard: the save of a
// configuration payload and the provider edits. The secret split: secrets
// (volcano.api_key, provider api_key values, service_token) go to
// user_config.yaml (owner-only) and are written empty into default.yaml.
// Stateless functions; blocking (files and the user_config.yaml lock); any
// thread but an event loop's.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace lumaro::config {

// "****" for an empty key or one shorter than 8 characters, else its first
// 4 characters, "****" and its last 4.
std::string mask_api_key(std::string_view key);
// True when the value contains "****" (an empty value is not masked).
bool is_masked_key(std::string_view value);

// Where the files lie and how they are written (tests replace the writer to
// make one write fail).
struct ConfigFiles {
  std::filesystem::path main;  // default.yaml
  std::filesystem::path user;  // user_config.yaml
  std::function<void(const std::filesystem::path&, std::string_view, mode_t)> write;
  // The process's own files, written atomically.
  static ConfigFiles current_blocking();
};

// One read-modify-write of both files under user_config.yaml's lock (shared
// with every other writer of that file): `change` edits the two mappings;
// then default.yaml's previous text goes to default.yaml.bak (0600), a
// changed user_config.yaml is written (0600), and default.yaml last, each
// replaced atomically. A file that exists but cannot be parsed throws
// ConfigError and nothing is written.
void rewrite_config_files_blocking(
    const ConfigFiles& files, const std::function<void(boost::json::object& main, boost::json::object& user)>& change);

// The dashboard's save of a configuration payload (the GET /admin/config
// shape, any subset): masked keys never replace stored ones; `providers`
// replaces the stored map whole, and a provider it leaves out loses its key
// in user_config.yaml too. Changes `data` in place (masked keys dropped).
void save_config_file_blocking(const ConfigFiles& files, boost::json::object& data);

}  // namespace lumaro::config
