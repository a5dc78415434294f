// The configuration: built-in defaults < default.yaml < user_config.yaml <
// environment. get_config() hands out an immutable snapshot; writers build a
// new object and swap it in, so a caller keeps the object it took for the
// whole operation. Any thread may call get_config(); it is one atomic load.
// Reading files, watching default.yaml and migrating old files happen off the
// event loops: at start-up and on the watcher's own thread.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lumaro::config {

namespace bj = boost::json;

// A configuration that cannot be built: unparseable main file, a section that
// is not a mapping, a port that is not an integer.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A small insertion-ordered map: configuration maps keep file order, which is
// the tie-break order of lookups and of what the dashboard shows.
template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> items) {
    for (auto& [k, v] : items) set(k, v);
  }
  const V* find(std::string_view key) const {
    for (auto& [k, v] : items_)
      if (k == key) return &v;
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void set(std::string key, V value) {
    for (auto& [k, v] : items_)
      if (k == key) {
        v = std::move(value);
        return;
      }
    items_.emplace_back(std::move(key), std::move(value));
  }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const OrderedMap&) const = default;

 private:
  std::vector<value_type> items_;
};

inline constexpr int MODALITY_CONFIRMED = 2;
inline constexpr int MODALITY_UNKNOWN = 1;
inline constexpr int MODALITY_UNSUPPORTED = 0;

inline constexpr const char* ROLES[] = {"classifier", "flash", "medium", "pro"};

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 8788;
  bool tls_enabled = true;
  std::string tls_cert_path;
  std::string tls_key_path;
  bool advertise_mdns = true;
  std::vector<std::string> allowed_hosts;
  std::vector<std::string> trusted_proxies;
};

struct AuthConfig {
  std::vector<std::string> trusted_networks;
  std::vector<std::string> allowed_hosts;
  bool auto_block_enabled = true;
  int auto_block_failed_attempts = 5;
  int auto_block_window_minutes = 5;
  int auto_block_block_hours = 1;
  std::vector<std::string> auto_block_allow_list = {"127.0.0.1", "::1"};
};

struct VolcanoConfig {
  std::string api_key;
  std::string anthropic_url;
  std::string openai_url;
  std::string responses_url;
};

struct BackupEntry {
  std::string provider;  // empty when the backup names only a model
  std::string model;
  bool operator==(const BackupEntry&) const = default;
};

struct ModelsConfig {
  std::string classifier = "doubao-seed-2-0-lite-260428";
  std::string flash = "deepseek-v4-flash-260425";
  std::string pro = "deepseek-v4-pro-260425";
  std::string medium;
  std::string classifier_provider, flash_provider, medium_provider, pro_provider;
  std::vector<BackupEntry> classifier_backups, flash_backups, medium_backups, pro_backups;
  std::string classifier_backup, flash_backup, medium_backup, pro_backup;

  // Role accessors; an unknown role gives an empty value.
  const std::string& main_model(std::string_view role) const;
  const std::string& role_provider(std::string_view role) const;
  const std::vector<BackupEntry>& backups(std::string_view role) const;
  const std::string& single_backup(std::string_view role) const;

  // A backup as written in the files: a model name or {provider, model}.
  static BackupEntry parse_backup_entry(const bj::value& raw);
  static std::string get_model_name(const bj::value& raw);
  static std::string get_provider_name(const bj::value& raw);
};

struct ConcurrencyConfig {
  OrderedMap<int> per_model = {
      {"doubao-seed-2-0-lite-260428", 5}, {"deepseek-v4-flash-260425", 2}, {"deepseek-v4-pro-260425", 2}};
  OrderedMap<double> queue_timeout = {{"classification", 120}, {"simple", 300}, {"medium", 600}, {"complex", 900}};
  int queue_max_size = 100;
  std::vector<double> classifier_backup_cooldowns = {600}, flash_backup_cooldowns = {600},
                      medium_backup_cooldowns = {600}, pro_backup_cooldowns = {600};
  double classifier_backup_cooldown = 600, flash_backup_cooldown = 600, medium_backup_cooldown = 600,
         pro_backup_cooldown = 600;
  OrderedMap<std::string> scheduling_mode = {
      {"classifier", "failover"}, {"flash", "failover"}, {"medium", "failover"}, {"pro", "failover"}};

  double get_queue_timeout(std::string_view label) const;
  std::string get_scheduling_mode(std::string_view role) const;
  int get_max_concurrent(std::string_view model, std::string_view provider = "") const;
  const std::vector<double>& backup_cooldowns(std::string_view role) const;
  double backup_cooldown(std::string_view role) const;
};

struct StatsConfig {
  std::string db_path;  // resolved: never empty after a load
  int latency_sample_window = 1000;
};

struct CompressConfig {
  std::string backend = "auto";
  std::string device = "auto";
  bool image_compress = true;
  bool local_memory = true;
  bool length_prediction = true;
};

struct LoggingConfig {
  std::string level = "INFO";
  std::string file;  // resolved: never empty after a load
};

// Where the local runner tools and GGUF models come from. The release base
// is empty until the tools are published; the preparation then fails with a
// clear message instead of fetching from nowhere.
struct LocalLlmConfig {
  std::string orvex_base_url;
  std::string hub_url = "https://huggingface.co";
  std::string mirror_url = "https://hf-mirror.com";
  // Folder name of the runner project's local source tree (under the home
  // folder or beside this program's source tree), searched for a local build
  // of the library set.
  std::string runner_project = "orvex";
};

struct ModelCapabilities {
  bool image = false, audio = false, video = false, document = false;
};

// One provider entry, typed when the configuration is built so that requests
// read fields instead of walking JSON. The name and the model names are
// lower-cased; the text fields hold scalars as written (empty when absent).
struct ProviderConfig {
  std::string name;
  std::string openai_url;
  std::string anthropic_url;
  std::string responses_url;
  std::string api_key;
  std::vector<std::string> models;
  // Model name (lower-cased) -> capability map (image, audio, video,
  // document, context_window), as written.
  bj::object model_capabilities;
  std::string protocol;
  bj::object time_control;  // hours and days; empty when not set
  bool local_llm = false;   // only a YAML true sets it
  std::string local_llm_label;
  // The entry as written (with the lower-cased names above), for the keys
  // nobody types: the dashboard shows and rewrites whole entries.
  bj::object raw;

  // Exact comparison: callers pass lower-cased names, except where a
  // comparison "as written" is the rule.
  bool lists(std::string_view model) const;
  // The model's capability map, or nullptr when it has none (or not a map).
  const bj::object* capabilities_of(std::string_view model) const;

  // Throws ConfigError when `entry` is not a mapping (null is an empty entry).
  static ProviderConfig from_json(std::string_view name, const bj::value& entry);
};

// Providers by name, in configuration order (the tie-break order of every
// lookup). The one place a provider is found by name.
class Providers {
 public:
  using const_iterator = std::vector<ProviderConfig>::const_iterator;

  Providers() = default;
  // A `providers` section as written: names lower-cased; of two spellings of
  // one name the later settings win, at the earlier position.
  static Providers from_json(const bj::object& section);

  // Names compare lower-cased.
  const ProviderConfig* find(std::string_view name) const;
  void set(std::string_view name, const bj::value& entry);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  std::vector<ProviderConfig> items_;
};

// A role whose main model no configured provider serves.
struct UnservedModel {
  std::string role;
  std::string model;
  bool operator==(const UnservedModel&) const = default;
};

struct AppConfig {
  ServerConfig server;
  AuthConfig auth;
  VolcanoConfig volcano;
  ModelsConfig models;
  Providers providers;
  ConcurrencyConfig concurrency;
  StatsConfig stats;
  CompressConfig compress;
  LoggingConfig logging;
  LocalLlmConfig local_llm;
  std::string registry_url;
  std::string web_url;
  std::string service_token;

  // Model resolution. Model names are compared lower-cased unless noted.
  // The provider lives in this configuration: keep the snapshot while using it.
  const ProviderConfig* get_provider_for_model(std::string_view model, std::string_view preferred_provider = "") const;
  std::string get_provider_name(std::string_view model, std::string_view preferred_provider = "") const;
  std::vector<std::string> get_all_providers_for_model(std::string_view model) const;
  std::string get_model_url(std::string_view model, std::string_view protocol = "openai",
                            std::string_view preferred_provider = "") const;
  std::string get_downstream_protocol(std::string_view model, std::string_view preferred_provider = "") const;
  std::string get_model_api_key(std::string_view model, std::string_view preferred_provider = "") const;
  // Compared as written (not lower-cased).
  int modality_support(std::string_view model, std::string_view modality,
                       std::string_view preferred_provider = "") const;
  bool supports_modality(std::string_view model, std::string_view modality,
                         std::string_view preferred_provider = "") const;
  ModelCapabilities get_model_capabilities(std::string_view model, std::string_view preferred_provider = "") const;
  // The provider named for the first role whose main model is `model_lower`
  // and that names one; empty when none.
  std::string main_provider_for_model(std::string_view model_lower) const;
  // The provider of the first backup entry naming `model_lower`; empty when none.
  std::string backup_provider_for_model(std::string_view model_lower) const;
  // Whether a request for the model reaches any address: a provider with an
  // address lists it, or the volcano section has an address of its own.
  bool serves_model(std::string_view model) const;
  // The roles (in ROLES order) whose main model is set and not served.
  std::vector<UnservedModel> unserved_main_models() const;
};

// What a user reads about a main model that nothing serves: where to choose
// another.
std::string unserved_main_model_message(std::string_view model);

// Where the configuration files lie: $ONDOVA_SERVER_CONFIG_DIR when set,
// else the data directory, whose default.yaml is seeded from the shipped
// config/default.yaml (of the package or the source tree) on first use; the
// shipped folder only when that copy cannot be made. Blocking (looks for,
// and may write, the seeded file).
std::filesystem::path config_dir_for_config();  // CONFIG_DIR
std::filesystem::path default_config_path();    // DEFAULT_CONFIG
std::filesystem::path user_config_path();       // <data dir>/user_config.yaml

// Start-up, before the configuration is first read: seeds and upgrades
// default.yaml in the data directory, clears what a configuration write
// killed midway left (clear_write_leftovers_blocking) and moves secrets that
// only default.yaml.bak still holds into user_config.yaml. Blocking; never
// fails (each step logs its own failure).
void prepare_config_files_blocking();

// The process-wide configuration: one atomic load. Only the very first call,
// when nothing was installed yet, builds it from the files (and throws when
// that fails); the process does that at start-up, off any loop.
std::shared_ptr<const AppConfig> get_config();
// Builds a fresh configuration from the files and the environment. Blocking.
std::shared_ptr<AppConfig> load_config_blocking(const std::optional<std::filesystem::path>& path = std::nullopt);
// Builds and installs a new configuration now; throws on failure. Blocking.
std::shared_ptr<const AppConfig> reload_config_blocking(
    const std::optional<std::filesystem::path>& path = std::nullopt);
// What a process that must stay up on a hand-broken file (the tray and its
// dashboard) reads: the files' configuration, and why it is not what the
// files say when one of them cannot be used, naming the file (and line):
// a default.yaml that cannot be parsed gives one built from the defaults,
// user_config.yaml and the environment alone; a user_config.yaml that
// cannot be parsed gives default.yaml's and the environment's, as a load
// does. std::nullopt problem: both files were read. Writes nothing. Blocking.
struct TolerantLoad {
  std::shared_ptr<AppConfig> config;
  std::optional<std::string> problem;
};
TolerantLoad load_config_tolerating_blocking();
// Installs a given configuration (start-up of tests and tools).
void set_config_blocking(std::shared_ptr<const AppConfig> config);
// Clones the live configuration, applies `change` and installs the copy; does
// nothing before the first configuration exists.
void update_config_blocking(const std::function<void(AppConfig&)>& change);

}  // namespace lumaro::config
