#include "config/config.h"
#include "config/config_internal.h"
#include "config/config_save.h"
#include "config/paths.h"
#include "config/settings.h"

#include "base/files.h"
#include "base/log_capture.h"
#include "base/resources.h"
#include "base/temp_dir.h"
#include "base/yaml.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace lumaro::config {
namespace {

namespace fs = std::filesystem;

const char* const CONFIG_VARS[] = {
    "LU_HOST",         "LU_PORT",           "LU_SERVICE_TOKEN",      "LU_WEB_URL",         "KATO_WEB_URL",
    "LU_REGISTRY_URL", "ANTHROPIC_API_KEY", "VOLCANO_ANTHROPIC_URL", "VOLCANO_OPENAI_URL", "VOLCANO_RESPONSES_URL"};

// A private data directory and main file per test; no configuration variable
// leaks in from the machine.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    ::setenv(ENV_DATA_DIR, (dir_ / "data").c_str(), 1);
    for (const char* v : CONFIG_VARS) ::unsetenv(v);
    main_ = dir_ / "default.yaml";
  }
  void TearDown() override {
    for (const char* v : CONFIG_VARS) ::unsetenv(v);
    ::unsetenv(ENV_CONFIG_DIR);
  }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  std::shared_ptr<AppConfig> load(const std::string& main_yaml) {
    write(main_, main_yaml);
    return load_config_blocking(main_);
  }
  fs::path user() { return dir_ / "data" / "user_config.yaml"; }
  void set_mtime(const fs::path& p, double t) {
    timespec times[2] = {{static_cast<time_t>(t), static_cast<long>((t - static_cast<time_t>(t)) * 1e9)}, {}};
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  static std::size_t count_naming(const base::LogCapture& logs, const fs::path& p) {
    auto messages = logs.messages();
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return m.find(p.string()) != std::string::npos; });
  }

  base::TempDir temp_{"lumaro-config"};
  fs::path dir_ = temp_.path(), main_;
};

TEST_F(ConfigTest, DefaultsWithoutFilesOrVariables) {
  auto c = load_config_blocking(dir_ / "missing.yaml");
  EXPECT_EQ(c->server.host, "127.0.0.1");
  EXPECT_EQ(c->server.port, 8788);
  EXPECT_EQ(c->models.classifier, "doubao-seed-2-0-lite-260428");
  EXPECT_EQ(c->models.flash, "deepseek-v4-flash-260425");
  EXPECT_EQ(c->models.pro, "deepseek-v4-pro-260425");
  EXPECT_EQ(c->models.medium, "");
  EXPECT_EQ(c->stats.db_path, (dir_ / "data" / "stats.db").string());
  EXPECT_EQ(c->logging.file, (dir_ / "data" / "server.log").string());
  EXPECT_EQ(c->web_url, c->registry_url);
  EXPECT_FALSE(c->registry_url.empty());
  EXPECT_EQ(c->concurrency.get_max_concurrent("doubao-seed-2-0-lite-260428"), 5);
  EXPECT_EQ(c->concurrency.get_max_concurrent("unknown"), 2);
}

TEST_F(ConfigTest, LayersAndEnvironmentOverride) {
  write(user(), "server:\n  port: 9001\nvolcano:\n  api_key: user-key\n");
  auto c = load("server:\n  host: 10.0.0.7\n  port: 9000\nvolcano:\n  api_key: ''\n  openai_url: http://o\n");
  EXPECT_EQ(c->server.host, "10.0.0.7");
  EXPECT_EQ(c->server.port, 9001);
  EXPECT_EQ(c->volcano.api_key, "user-key");
  EXPECT_EQ(c->volcano.openai_url, "http://o");

  ::setenv("LU_HOST", "", 1);  // present but empty still overrides
  ::setenv("LU_PORT", " 8800 ", 1);
  ::setenv("KATO_WEB_URL", "http://kato", 1);
  c = load_config_blocking(main_);
  EXPECT_EQ(c->server.host, "");
  EXPECT_EQ(c->server.port, 8800);
  EXPECT_EQ(c->web_url, "http://kato");
  ::setenv("LU_WEB_URL", "http://lu", 1);
  EXPECT_EQ(load_config_blocking(main_)->web_url, "http://lu");
}

TEST_F(ConfigTest, BrokenInputsFailTheLoad) {
  struct Case {
    const char* yaml;
    const char* env_port;
  };
  const Case cases[] = {
      {"server: [unclosed\n", nullptr},
      {"server: 5\n", nullptr},
      {"server:\n  port: eighty\n", nullptr},
      {"", ""},  // LU_PORT present but empty
      {"", "80x"},
  };
  for (const auto& c : cases) {
    if (c.env_port) ::setenv("LU_PORT", c.env_port, 1);
    else ::unsetenv("LU_PORT");
    EXPECT_THROW(load(c.yaml), std::exception) << c.yaml << " LU_PORT=" << (c.env_port ? c.env_port : "(unset)");
  }
}

// The per-user layer is skipped with a warning naming it, the other layers
// still apply, and the writers leave the file alone.
TEST_F(ConfigTest, UnusableUserLayerIsReportedAndSkipped) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"broken YAML", [&](const fs::path& p) { write(p, "server: [broken\n"); }},
      {"a list", [&](const fs::path& p) { write(p, "- server\n- port\n"); }},
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }},
      {"unreadable",
       [&](const fs::path& p) {
         write(p, "server: {port: 1}\n");
         fs::permissions(p, fs::perms::none);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(user());
    c.make(user());
    if (std::string(c.what) == "unreadable" && ::access(user().c_str(), R_OK) == 0) continue;  // root reads anyway
    base::LogCapture logs("lumaro.config");
    auto cfg = load("server:\n  port: 9000\n");
    EXPECT_EQ(cfg->server.port, 9000);
    EXPECT_EQ(count_naming(logs, user()), 1u) << logs.text();
    EXPECT_THROW(set_port_blocking(9999), std::exception);
    EXPECT_TRUE(fs::exists(user()));
  }
  fs::permissions(user(), fs::perms::owner_all);
}

// A file that cannot be parsed: a process that must stay up runs on the
// layers that can be read, with the environment over them, told which file
// and line failed; neither file is written, and once mended both load.
TEST_F(ConfigTest, AnUnparseableFileLeavesTheOtherLayerAndTheReason) {
  ::setenv(ENV_CONFIG_DIR, dir_.c_str(), 1);
  ::setenv("LU_HOST", "0.0.0.0", 1);
  const std::string main_text = "server:\n  port: 9100\nmodels: {flash: m1}\nlogging: {}\n";
  const std::string user_text = "server:\n  port: 9200\nproviders:\n  acme: {api_key: sk-user-key, models: [m2]}\n";
  struct Case {
    const char* what;
    fs::path broken_file;
    std::string broken;
    std::string reason;  // after the file's name
    int port;            // from the layer that was read
    std::string flash;   // the defaults' when default.yaml is left out
    std::string key;
  };
  const Case cases[] = {
      {"default.yaml", main_, "server:\n  port: 9100\nmodels: {flash: m1\nlogging: {}\n",
       ": invalid YAML at line 4, column 8: end of map flow not found", 9200, "deepseek-v4-flash-260425",
       "sk-user-key"},
      {"user_config.yaml", user(), "server:\n  port: 9200\nproviders:\n  acme: [api_key: sk-user-key\n",
       ": invalid YAML at line 5, column 1: end of sequence flow not found", 9100, "m1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(main_, main_text);
    write(user(), user_text);
    write(c.broken_file, c.broken);

    auto loaded = load_config_tolerating_blocking();
    ASSERT_TRUE(loaded.problem);
    EXPECT_EQ(*loaded.problem, c.broken_file.string() + c.reason);
    EXPECT_EQ(loaded.config->server.port, c.port);
    EXPECT_EQ(loaded.config->server.host, "0.0.0.0");
    EXPECT_EQ(loaded.config->models.flash, c.flash);
    EXPECT_EQ(loaded.config->get_model_api_key("m2"), c.key);
    EXPECT_EQ(base::files::read_text_blocking(c.broken_file), c.broken);
    EXPECT_EQ(base::files::read_text_blocking(c.broken_file == main_ ? user() : main_),
              c.broken_file == main_ ? user_text : main_text);

    write(c.broken_file, c.broken_file == main_ ? main_text : user_text);
    auto mended = load_config_tolerating_blocking();
    EXPECT_EQ(mended.problem, std::nullopt);
    EXPECT_EQ(mended.config->models.flash, "m1");
    EXPECT_EQ(mended.config->server.port, 9200);
    EXPECT_EQ(mended.config->get_model_api_key("m2"), "sk-user-key");
  }
}

TEST_F(ConfigTest, ModelsBackupsAndCooldowns) {
  auto c = load(R"(
models:
  flash: DeepSeek-Flash
  flash_provider: B
  flash_backups:
    - Model-A
    - {provider: P, model: M}
    - ''
  pro_backup: Old-Pro
  classifier_backup: x
  classifier_backups: []
concurrency:
  per_model: {}
  queue_timeout: {simple: 60}
  classifier_backup_cooldowns: [300, 900]
  flash_backup_cooldown: 120
  scheduling_mode: {flash: load_balance}
)");
  EXPECT_EQ(c->models.flash, "deepseek-flash");
  EXPECT_EQ(c->models.flash_provider, "b");
  EXPECT_EQ(c->models.flash_backups, (std::vector<BackupEntry>{{"", "model-a"}, {"p", "m"}}));
  EXPECT_EQ(c->models.pro_backups, (std::vector<BackupEntry>{{"", "old-pro"}}));
  EXPECT_TRUE(c->models.classifier_backups.empty());  // present but empty list wins over the single backup
  EXPECT_EQ(c->concurrency.per_model.size(), 3u);
  EXPECT_EQ(c->concurrency.get_queue_timeout("simple"), 60);
  EXPECT_EQ(c->concurrency.get_queue_timeout("medium"), 600);
  EXPECT_EQ(c->concurrency.get_queue_timeout("complex"), 300);
  EXPECT_EQ(c->concurrency.classifier_backup_cooldown, 300);
  EXPECT_EQ(c->concurrency.classifier_backup_cooldowns, (std::vector<double>{300, 900}));
  EXPECT_EQ(c->concurrency.flash_backup_cooldowns, (std::vector<double>{120}));
  EXPECT_EQ(c->concurrency.get_scheduling_mode("flash"), "load_balance");
  EXPECT_EQ(c->concurrency.get_scheduling_mode("pro"), "failover");
}

TEST_F(ConfigTest, ProviderResolution) {
  auto c = load(R"(
volcano: {anthropic_url: http://v-anth, openai_url: http://v-oai, api_key: vkey}
models:
  flash: shared
  flash_provider: b
  pro: pro-model
  pro_provider: c
  classifier_backups: [bak, {provider: b, model: bak}]
  medium_backups: [{provider: a, model: bak2}]
providers:
  a: {openai_url: http://a, models: [Shared, Only-A, bak, bak2, pro-model]}
  b: {anthropic_url: http://b, api_key: bkey, models: [shared, bak, bak2]}
  DeepSeek: {openai_url: http://first}
  deepseek: {protocol: anthropic, models: [ds]}
)");
  struct Case {
    const char* model;
    const char* preferred;
    const char* provider;
  };
  const Case cases[] = {
      {"only-a", "", "a"},    {"ONLY-A", "", "a"},    {"shared", "", "b"},  // flash main model bound to b
      {"shared", "A", "a"},                                                 // preferred wins when it lists the model
      {"pro-model", "", "a"},                                               // c does not exist: falls back to the scan
      {"bak", "", "a"},  // first backup naming it has no provider: scan
      {"bak2", "", "a"},      {"ds", "", "deepseek"}, {"nothing", "", ""}, {"", "", ""},
  };
  for (const auto& k : cases)
    EXPECT_EQ(c->get_provider_name(k.model, k.preferred), k.provider) << k.model << "/" << k.preferred;

  // A key goes only where its provider's URLs go: a provider without a URL
  // (or a key) of its own is never given the volcano section's.
  struct Target {
    const char* model;
    const char* protocol;
    const char* url;
    const char* key;
  };
  const Target targets[] = {
      {"only-a", "openai", "http://a", ""},
      {"only-a", "anthropic", "", ""},
      {"shared", "anthropic", "http://b", "bkey"},
      {"shared", "responses", "", "bkey"},
      {"nothing", "anthropic", "http://v-anth", "vkey"},
  };
  for (const auto& t : targets) {
    EXPECT_EQ(c->get_model_url(t.model, t.protocol), t.url) << t.model << " " << t.protocol;
    EXPECT_EQ(c->get_model_api_key(t.model), t.key) << t.model;
  }
  EXPECT_EQ(c->get_downstream_protocol("only-a"), "openai");
  EXPECT_EQ(c->get_downstream_protocol("shared"), "anthropic");
  EXPECT_EQ(c->get_downstream_protocol("ds"), "anthropic");
  EXPECT_EQ(c->get_downstream_protocol("nothing"), "anthropic");
  EXPECT_EQ(c->get_all_providers_for_model("BAK"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->main_provider_for_model("shared"), "b");
  EXPECT_EQ(c->backup_provider_for_model("bak2"), "a");
  // The answer is the snapshot's own entry, not a copy.
  EXPECT_EQ(c->get_provider_for_model("shared"), c->providers.find("b"));
  EXPECT_EQ(c->get_provider_for_model("nothing"), nullptr);
  // One provider for the two spellings, at the first position, with the later settings.
  ASSERT_EQ(c->providers.size(), 3u);
  EXPECT_EQ(std::next(c->providers.begin(), 2)->name, "deepseek");
  EXPECT_EQ(c->providers.find("DeepSeek"), &*std::next(c->providers.begin(), 2));
  EXPECT_EQ(c->providers.find("deepseek")->openai_url, "");
  EXPECT_EQ(c->providers.find("deepseek")->protocol, "anthropic");
}

// A main model is served when a provider with an address lists it
// (whichever provider the role names) or the volcano section has an
// address; an unset role is not reported.
TEST_F(ConfigTest, MainModelsThatNoProviderServes) {
  const std::string providers =
      "providers:\n  a: {openai_url: http://a, models: [Flash-M]}\n  b: {anthropic_url: http://b, models: [pro-m]}\n"
      "  c: {models: [cls-m]}\n";
  const std::string models = "models: {classifier: cls-m, flash: flash-m, flash_provider: b, pro: PRO-M, medium: ''}\n";
  auto c = load(models + providers);
  EXPECT_EQ(c->unserved_main_models(), (std::vector<UnservedModel>{{"classifier", "cls-m"}}));

  auto bare = load(models);
  EXPECT_EQ(bare->unserved_main_models(),
            (std::vector<UnservedModel>{{"classifier", "cls-m"}, {"flash", "flash-m"}, {"pro", "pro-m"}}));
  auto volcano = load(models + "volcano: {openai_url: http://v}\n");
  EXPECT_TRUE(volcano->unserved_main_models().empty());
  EXPECT_EQ(unserved_main_model_message("cls-m"),
            "主模型 cls-m 不在任何已配置的 Provider 中：在 设置 → 主模型与备用模型 中选择");
}

TEST_F(ConfigTest, ProviderEntriesAreTypedAtLoad) {
  auto c = load(R"(
providers:
  Local:
    openai_url: http://127.0.0.1:8080/v1
    anthropic_url: http://a
    responses_url: http://r
    api_key: 12345
    models: [Qwen-7B, 7]
    model_capabilities: {QWEN-7B: {image: true, context_window: 32768}, other: 5}
    time_control: {hours: [1, 2], days: weekday}
    local_llm: true
    local_llm_label: llama
    dashboard_note: kept
  quoted: {local_llm: 'yes'}
  empty:
)");
  const ProviderConfig* p = c->providers.find("local");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "local");
  EXPECT_EQ(p->openai_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(p->anthropic_url, "http://a");
  EXPECT_EQ(p->responses_url, "http://r");
  EXPECT_EQ(p->api_key, "12345");
  EXPECT_EQ(p->models, (std::vector<std::string>{"qwen-7b"}));
  ASSERT_NE(p->capabilities_of("qwen-7b"), nullptr);
  EXPECT_EQ(p->capabilities_of("qwen-7b")->at("context_window"), 32768);
  EXPECT_EQ(p->capabilities_of("other"), nullptr);
  EXPECT_EQ(p->time_control.at("days"), "weekday");
  EXPECT_TRUE(p->local_llm);
  EXPECT_EQ(p->local_llm_label, "llama");
  EXPECT_EQ(p->raw.at("dashboard_note"), "kept");
  EXPECT_FALSE(c->providers.find("quoted")->local_llm);  // only a YAML boolean counts
  ASSERT_NE(c->providers.find("empty"), nullptr);
  EXPECT_TRUE(c->providers.find("empty")->models.empty());
  EXPECT_THROW(load("providers:\n  bad: [1]\n"), ConfigError);
}

TEST_F(ConfigTest, ModalitySupportComparesAsWritten) {
  auto c = load(R"(
providers:
  a: {models: [gpt-4o, plain], model_capabilities: {GPT-4O: {image: true, audio: false}}}
)");
  EXPECT_EQ(c->modality_support("gpt-4o", "image"), MODALITY_CONFIRMED);
  EXPECT_EQ(c->modality_support("gpt-4o", "audio"), MODALITY_UNSUPPORTED);
  EXPECT_EQ(c->modality_support("gpt-4o", "video"), MODALITY_UNSUPPORTED);
  EXPECT_EQ(c->modality_support("GPT-4O", "image"), MODALITY_UNKNOWN);
  EXPECT_EQ(c->modality_support("plain", "image"), MODALITY_UNKNOWN);
  EXPECT_TRUE(c->get_model_capabilities("gpt-4o").image);
  EXPECT_FALSE(c->get_model_capabilities("missing").image);
}

TEST_F(ConfigTest, SecretsMoveFromBackupWithoutOverwriting) {
  write(dir_ / "default.yaml.bak", R"(
volcano: {api_key: old-volcano}
service_token: old-token
providers:
  a: {api_key: old-a}
  gone: {api_key: old-gone}
)");
  write(main_, "volcano: {api_key: ''}\nproviders:\n  a: {models: [m]}\n");
  EXPECT_EQ(load_config_blocking(main_)->volcano.api_key, "");  // loading only reads
  migrate_secrets_from_backup_blocking(main_);
  auto c = load_config_blocking(main_);
  EXPECT_EQ(c->volcano.api_key, "old-volcano");
  EXPECT_EQ(c->service_token, "old-token");
  EXPECT_EQ(c->get_model_api_key("m"), "old-a");
  auto user_map = base::yaml::load_file_blocking(user()).as_object();
  EXPECT_FALSE(user_map.at("providers").as_object().contains("gone"));
  struct stat st {};
  ASSERT_EQ(::stat(user().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A key the user already has stays.
  write(user(), "volcano: {api_key: mine}\n");
  migrate_secrets_from_backup_blocking(main_);
  EXPECT_EQ(load_config_blocking(main_)->volcano.api_key, "mine");
}

// The backup that counts is default.yaml.bak beside the main file, whatever
// the main file is called.
TEST_F(ConfigTest, SecretMigrationReadsDefaultBackupBesideTheMainFile) {
  fs::path custom = dir_ / "custom.yaml";
  write(custom, "volcano: {api_key: ''}\n");
  write(dir_ / "custom.yaml.bak", "volcano: {api_key: wrong-file}\n");
  migrate_secrets_from_backup_blocking(custom);
  EXPECT_FALSE(fs::exists(user()));
  write(dir_ / "default.yaml.bak", "volcano: {api_key: from-default-bak}\n");
  migrate_secrets_from_backup_blocking(custom);
  EXPECT_EQ(load_config_blocking(custom)->volcano.api_key, "from-default-bak");
}

// The bundle's service token fills a blank; a token the user set in the data
// directory's default.yaml or in user_config.yaml stays in force, and the
// bundle's token never stays in default.yaml.
TEST_F(ConfigTest, SeedingKeepsTheUsersServiceToken) {
  struct Case {
    const char* what;
    const char* target;  // nullptr: no default.yaml in the data directory yet
    const char* user;    // nullptr: no user_config.yaml
    const char* token;   // in force afterwards
  };
  const Case cases[] = {
      {"first start", nullptr, nullptr, "bundled"},
      {"blank token", "service_token: ''\n", nullptr, "bundled"},
      {"earlier seed", "service_token: bundled\n", nullptr, "bundled"},
      {"user's own in default.yaml", "service_token: mine\n", nullptr, "mine"},
      {"user's own in user_config.yaml", "service_token: ''\n", "service_token: theirs\n", "theirs"},
  };
  fs::path seed = dir_ / "bundle" / "default.yaml";
  fs::create_directories(seed.parent_path());
  write(seed, "service_token: bundled\nserver: {port: 8788}\n");
  fs::path data = dir_ / "data";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(data / "default.yaml");
    fs::remove(user());
    if (c.target) write(data / "default.yaml", c.target);
    if (c.user) write(user(), c.user);
    EXPECT_EQ(seed_config_dir_blocking(data, seed), data);
    EXPECT_EQ(load_config_blocking(data / "default.yaml")->service_token, c.token);
    std::string kept =
        base::yaml::load_file_blocking(data / "default.yaml").as_object().at("service_token").as_string().c_str();
    EXPECT_NE(kept, "bundled");
  }
}

// Run from a source tree, the tree's config/default.yaml is only the seed:
// the first start copies it as it stands (an older run may have edited it)
// into the data directory, every save writes there with its backup beside
// it, and the tree's file stays byte for byte as shipped, also when it
// changes later (a pull).
TEST_F(ConfigTest, ASourceTreesSavesLeaveItsDefaultYamlAsShipped) {
  const fs::path tree = dir_ / "tree" / "config";
  fs::create_directories(tree);
  const std::string shipped =
      "# Shipped defaults: comments and layout stay.\n"
      "server:\n  port: 8788   # the gateway\n"
      "providers:\n  mine: {openai_url: 'http://127.0.0.1:9', api_key: '', models: [m-one]}  # edited by hand\n";
  write(tree / "default.yaml", shipped);
  const fs::path data = dir_ / "data";

  const fs::path dir = seeded_config_dir_blocking(data, tree / "default.yaml");
  ASSERT_EQ(dir, data);
  EXPECT_EQ(base::files::read_text_blocking(data / "default.yaml"), shipped);

  const ConfigFiles files{dir / "default.yaml", user(), [](const fs::path& p, std::string_view text, mode_t mode) {
                            base::files::atomic_write_blocking(p, text, mode);
                          }};
  bj::object saved{{"models", bj::object{{"flash", "m-one"}}}};
  save_config_file_blocking(files, saved);
  rewrite_config_files_blocking(files, [](bj::object& main, bj::object& user_layer) {
    put_provider(main, user_layer, "other",
                 bj::object{{"openai_url", "http://127.0.0.1:8"}, {"api_key", "sk-other-key"}, {"models", {"m-two"}}});
    return true;
  });

  EXPECT_EQ(base::files::read_text_blocking(tree / "default.yaml"), shipped);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(tree), fs::directory_iterator()),
            std::vector<fs::path>{tree / "default.yaml"});
  EXPECT_TRUE(fs::exists(data / "default.yaml.bak"));
  auto cfg = load_config_blocking(data / "default.yaml");
  EXPECT_EQ(cfg->models.flash, "m-one");
  EXPECT_EQ(cfg->get_model_api_key("m-two"), "sk-other-key");
  EXPECT_EQ(cfg->get_provider_name("m-one"), "mine");

  // A later change of the tree's file is not copied over the user's.
  const std::string saved_text = base::files::read_text_blocking(data / "default.yaml").value();
  write(tree / "default.yaml", "server: {port: 9999}\n");
  EXPECT_EQ(seeded_config_dir_blocking(data, tree / "default.yaml"), data);
  EXPECT_EQ(base::files::read_text_blocking(data / "default.yaml"), saved_text);
}

// Without a configuration folder of its own, every reader and writer of a
// program run from the source tree takes the data directory's copy of the
// tree's default.yaml.
TEST_F(ConfigTest, WithoutAConfigFolderTheDataDirectorysCopyIsTheOneFile) {
  ASSERT_FALSE(base::running_packaged());
  ::unsetenv(ENV_CONFIG_DIR);
  const fs::path data = dir_ / "data";
  EXPECT_EQ(config_dir(), data_dir());
  EXPECT_EQ(config_dir_for_config(), data_dir());
  EXPECT_EQ(default_config_path(), data_dir() / "default.yaml");
  EXPECT_EQ(ConfigFiles::current_blocking().main, data_dir() / "default.yaml");
  EXPECT_TRUE(fs::equivalent(data_dir(), data));
  EXPECT_EQ(base::files::read_text_blocking(data / "default.yaml"),
            base::files::read_text_blocking(base::resource_root() / "config" / "default.yaml"));
}

// What a tray killed during provider edits leaves: a key written for a
// provider default.yaml never got, and temporaries of writes that never
// reached their rename. The next start clears both; a temporary another
// writer is filling right now stays, and so does what is not ours.
TEST_F(ConfigTest, AStartClearsWhatAKilledWriteLeft) {
  ::setenv(ENV_CONFIG_DIR, dir_.c_str(), 1);
  const fs::path data = dir_ / "data";
  write(main_, "providers:\n  deepseek: {api_key: '', models: [ds]}\n");
  write(user(),
        "# my keys\nproviders:\n  DeepSeek: {api_key: sk-kept}\n  gone: {api_key: sk-orphan-secret}\n"
        "  handmade: {api_key: sk-hand, openai_url: 'http://h'}\nserver: {port: 8790}\n");
  const double hour_ago = static_cast<double>(::time(nullptr)) - 3600;
  const fs::path stale[] = {data / ".user_config.yaml.tmp.0123456789ab", dir_ / ".default.yaml.tmp.aaaaaaaaaaaa",
                            dir_ / ".default.yaml.bak.tmp.bbbbbbbbbbbb", data / ".session_cache.enc.tmp.dddddddddddd"};
  fs::create_directories(data / "downloads");
  const fs::path kept[] = {dir_ / ".default.yaml.tmp.cccccccccccc",  // fresh: a writer is at it
                           data / ".user_config.yaml.tmp.by-hand", data / "downloads" / ".a.zip.tmp.eeeeeeeeeeee"};
  for (const auto& p : stale) write(p, "api_key: sk-half-written");
  for (const auto& p : kept) write(p, "x");
  for (const auto& p : stale) set_mtime(p, hour_ago);
  set_mtime(kept[1], hour_ago);
  set_mtime(kept[2], hour_ago);

  base::LogCapture logs("lumaro.config");
  prepare_config_files_blocking();
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  const std::string text = base::files::read_text_blocking(user()).value();
  EXPECT_TRUE(text.starts_with("# my keys\n")) << text;
  const auto providers = base::yaml::load(text).as_object().at("providers").as_object();
  EXPECT_EQ(providers.at("DeepSeek").at("api_key"), "sk-kept");
  EXPECT_EQ(providers.at("handmade").at("api_key"), "sk-hand") << "a provider user_config.yaml itself names";
  EXPECT_FALSE(providers.contains("gone"));
  EXPECT_TRUE(logs.contains("'gone'"));
  EXPECT_FALSE(logs.contains("sk-orphan-secret"));
  EXPECT_EQ(load_config_blocking()->get_model_api_key("ds"), "sk-kept");

  // Without a default.yaml that lists providers there is nothing to judge a
  // key by: user_config.yaml stays as it is.
  const std::string keys = "providers:\n  gone: {api_key: sk-orphan-secret}\n";
  for (const char* main_text : {"providers: {broken\n", "server: {port: 8790}\n", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(main_text ? main_text : "no default.yaml");
    fs::remove(main_);
    if (main_text) write(main_, main_text);
    write(user(), keys);
    prepare_config_files_blocking();
    EXPECT_EQ(base::files::read_text_blocking(user()), keys);
  }
}

TEST_F(ConfigTest, WritersKeepOtherKeysAndRefuseUnparseableFiles) {
  EXPECT_FALSE(has_persisted_port_blocking());
  EXPECT_TRUE(get_service_was_running_blocking());
  EXPECT_FALSE(get_lan_user_enabled_blocking());
  set_port_blocking(8790);
  EXPECT_TRUE(has_persisted_port_blocking());
  write(user(), "providers:\n  a: {api_key: secret}\nserver:\n  port: 8790\n");
  set_lan_user_enabled_blocking(true);
  set_service_was_running_blocking(false);
  set_host_blocking("0.0.0.0");
  auto m = base::yaml::load_file_blocking(user()).as_object();
  EXPECT_EQ(m.at("providers").at("a").at("api_key"), "secret");
  EXPECT_EQ(m.at("server").at("host"), "0.0.0.0");
  EXPECT_TRUE(get_lan_user_enabled_blocking());
  EXPECT_FALSE(get_service_was_running_blocking());

  const std::string broken = "providers:\n  a: {api_key: secret\n";
  write(user(), broken);
  EXPECT_THROW(set_port_blocking(9999), std::exception);
  EXPECT_EQ(base::files::read_text_blocking(user()).value(), broken);
  EXPECT_FALSE(has_persisted_port_blocking());
  EXPECT_TRUE(get_service_was_running_blocking());
}

TEST_F(ConfigTest, DataDirExpandsHome) {
  ::setenv(ENV_DATA_DIR, "~/lumaro-home-test", 1);
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  fs::path expected = fs::path(home) / "lumaro-home-test";
  EXPECT_EQ(data_dir(), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  fs::remove_all(expected);
}

TEST_F(ConfigTest, EmptyDataDirVariableCountsAsUnset) {
  ::setenv(ENV_DATA_DIR, "", 1);
  EXPECT_EQ(data_dir(), base::resource_root() / "data");
}

TEST_F(ConfigTest, DataAndLogFoldersAreOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    fs::path data = dir_ / ("umask-" + std::to_string(mask)) / "nested" / "data";
    ::setenv(ENV_DATA_DIR, data.c_str(), 1);
    mode_t old = ::umask(mask);
    fs::path made = data_dir();
    fs::path logs = log_dir();
    ::umask(old);
    EXPECT_EQ(made, data);
    EXPECT_EQ(logs, data / "logs");
    for (const fs::path& p : {data, data / "logs", data.parent_path()}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
  }
}

TEST_F(ConfigTest, ALinkAtTheLogFolderIsRefused) {
  fs::path data = dir_ / "linked-data";
  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(data);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, data / "logs");
  ::setenv(ENV_DATA_DIR, data.c_str(), 1);
  try {
    log_dir();
    FAIL() << "took a symbolic link for the log folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
  }
}

// Any new stamp of either file is a change: two saves within a second, an
// edit of the overrides file, and a replacement that keeps size and time.
TEST_F(ConfigTest, ChangeCheckSeesEveryNewStampOfEitherFile) {
  write(main_, "server: {port: 9000}\n");
  set_mtime(main_, 1'000'000.0);
  ConfigSource source([&] { return main_; }, [&] { return user(); });
  EXPECT_EQ(source.get()->server.port, 9000);
  EXPECT_FALSE(source.check_for_change_blocking());

  write(main_, "server: {port: 9001}\n");
  set_mtime(main_, 1'000'000.25);
  EXPECT_EQ(source.get()->server.port, 9000);  // readers never look at the file
  EXPECT_TRUE(source.check_for_change_blocking());
  EXPECT_EQ(source.get()->server.port, 9001);
  EXPECT_FALSE(source.check_for_change_blocking());

  write(user(), "volcano: {api_key: from-user}\n");
  EXPECT_TRUE(source.check_for_change_blocking());
  EXPECT_EQ(source.get()->volcano.api_key, "from-user");

  // Same size and time, another inode: a rename put a new file in place.
  write(dir_ / "next.yaml", "server: {port: 9002}\n");
  set_mtime(dir_ / "next.yaml", 1'000'000.25);
  fs::rename(dir_ / "next.yaml", main_);
  EXPECT_TRUE(source.check_for_change_blocking());
  EXPECT_EQ(source.get()->server.port, 9002);

  write(dir_ / "broken.yaml", "server: [broken\n");
  EXPECT_THROW(source.reload_blocking(dir_ / "broken.yaml"), std::exception);
  EXPECT_EQ(source.get()->server.port, 9002);
}

// A broken edit is reported once, keeps the configuration in force and is
// not parsed again until the file changes; the fixed edit is taken.
TEST_F(ConfigTest, BrokenEditIsReportedOnceAndTheOldConfigurationServes) {
  write(main_, "server: {port: 9000}\n");
  set_mtime(main_, 1'000'000.0);
  ConfigSource source([&] { return main_; });
  auto before = source.get();

  base::LogCapture logs("lumaro.config");
  write(main_, "server: [broken\n");
  set_mtime(main_, 1'000'002.0);
  EXPECT_FALSE(source.check_for_change_blocking());
  EXPECT_FALSE(source.check_for_change_blocking());
  EXPECT_EQ(source.get(), before);
  EXPECT_EQ(count_naming(logs, main_), 1u) << logs.text();

  write(main_, "server: {port: 9002}\n");
  set_mtime(main_, 1'000'004.0);
  EXPECT_TRUE(source.check_for_change_blocking());
  EXPECT_EQ(source.get()->server.port, 9002);
}

TEST_F(ConfigTest, WatcherInstallsAChangedFileAndStopsPromptly) {
  write(main_, "server: {port: 9000}\n");
  set_mtime(main_, 1'000'000.0);
  ConfigSource source([&] { return main_; });
  EXPECT_EQ(source.get()->server.port, 9000);
  {
    base::LogCapture logs("lumaro.config");
    ConfigWatcher watcher(source, std::chrono::milliseconds(5));
    write(main_, "server: {port: 9003}\n");
    set_mtime(main_, 1'000'002.0);
    ASSERT_TRUE(logs.wait_for("Configuration reloaded"));
    EXPECT_EQ(source.get()->server.port, 9003);
  }
  // A watcher in its long wait is stopped and joined at once.
  { ConfigWatcher idle(source, std::chrono::hours(1)); }
  { ConfigWatcher process_wide(std::chrono::hours(1)); }
}

TEST(DeepMerge, MapsMergeAndOrderIsKept) {
  auto base = base::yaml::load("a: {x: 1, y: 2}\nb: [1, 2]\nc: 3\n").as_object();
  auto over = base::yaml::load("b: [9]\na: {y: 5, z: 6}\nd: 4\n").as_object();
  deep_merge(base, over);
  EXPECT_EQ(base::yaml::dump(base), base::yaml::dump(base::yaml::load("a: {x: 1, y: 5, z: 6}\nb: [9]\nc: 3\nd: 4\n")));
}

}  // namespace
}  // namespace lumaro::config
