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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace lumaro::config {

struct AppConfig;

// The key as the dashboard shows it: base::text::mask_secret's rule ("****"
// for an empty or short key, else its first 4 characters, "****" and its
// last 4).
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
// with every other writer of that file): `change` edits the two mappings as
// just read and returns whether to write (false: nothing is written). Then
// default.yaml's previous text goes to default.yaml.bak (0600), and each
// file is replaced atomically: user_config.yaml with its new keys (0600; its
// comments and the layout of untouched keys kept), default.yaml, and then
// user_config.yaml without the keys of providers that default.yaml no longer
// names. So a kill between two writes never leaves a provider without its
// key: what it leaves is a key for a provider no file names, which the next
// start clears. A file that exists but cannot be parsed throws ConfigError
// and nothing is written.
void rewrite_config_files_blocking(
    const ConfigFiles& files, const std::function<bool(boost::json::object& main, boost::json::object& user)>& change);

// At start, under user_config.yaml's lock, clears what a write killed
// midway left: a provider entry of user_config.yaml that holds nothing but
// a key, for a provider default.yaml does not name, is dropped (logged by
// name, never the key); the temporary files our atomic writes leave
// (".<name>.tmp.<12 hex digits>") in the data directory and in
// default.yaml's folder are removed once untouched for
// `stale_after_seconds`, so a live writer's stays: not every writer of
// these folders holds this lock. Never throws; logs what it could not do.
void clear_write_leftovers_blocking(const ConfigFiles& files, double stale_after_seconds = 60);

// The configuration the loader builds from these two mappings (and the
// environment): what a locked edit judges the current state by.
std::shared_ptr<const AppConfig> config_from_files(const boost::json::object& main, const boost::json::object& user);

// Provider edits inside rewrite_config_files_blocking. Names match ignoring
// case. put_provider writes `entry` under the lower-case `name`: into
// default.yaml with its key empty, in the place of the provider's present
// entry (every other spelling dropped) or at the end; into user_config.yaml
// exactly its api_key (when there is an unmasked one). remove_provider drops
// every spelling of `name` from both files. Both keep default.yaml free of
// keys: a key found there moves to user_config.yaml unless that already has
// one for the provider.
void put_provider(boost::json::object& main, boost::json::object& user, std::string_view name,
                  boost::json::object entry);
void remove_provider(boost::json::object& main, boost::json::object& user, std::string_view name);

// Why a configuration payload must not be saved: the first member whose
// shape the loader would not read as meant (text where a text belongs, a
// mapping for each provider, numbers for limits), named by its path, as in
// "models.flash 必须是文本". Members the save ignores are not looked at.
std::optional<std::string> config_payload_error(const boost::json::object& data);

// The dashboard's save of a configuration payload (the GET /admin/config
// shape, any subset): masked keys never replace stored ones; `providers`
// replaces the stored map whole, and a provider it leaves out loses its key
// in user_config.yaml too. Changes `data` in place (masked keys dropped).
// The caller checks the payload with config_payload_error first.
void save_config_file_blocking(const ConfigFiles& files, boost::json::object& data);

}  // namespace lumaro::config
