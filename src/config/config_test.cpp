#include "config/config.h"
#include "config/config_internal.h"
#include "config/paths.h"
#include "config/settings.h"

#include "base/files.h"
#include "base/temp_dir.h"
#include "base/yaml.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace lumaro::config {
namespace {

namespace fs = std::filesystem;

const char* const CONFIG_VARS[] = {"LU_HOST", "LU_PORT", "LU_SERVICE_TOKEN", "LU_WEB_URL", "KATO_WEB_URL",
                                   "LU_REGISTRY_URL", "ANTHROPIC_API_KEY", "VOLCANO_ANTHROPIC_URL",
                                   "VOLCANO_OPENAI_URL", "VOLCANO_RESPONSES_URL"};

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
  }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  std::shared_ptr<AppConfig> load(const std::string& main_yaml) {
    write(main_, main_yaml);
    return load_config(main_);
  }
  fs::path user() { return dir_ / "data" / "user_config.yaml"; }

  base::TempDir temp_{"lumaro-config"};
  fs::path dir_ = temp_.path(), main_;
};

TEST_F(ConfigTest, DefaultsWithoutFilesOrVariables) {
  auto c = load_config(dir_ / "missing.yaml");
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
  c = load_config(main_);
  EXPECT_EQ(c->server.host, "");
  EXPECT_EQ(c->server.port, 8800);
  EXPECT_EQ(c->web_url, "http://kato");
  ::setenv("LU_WEB_URL", "http://lu", 1);
  EXPECT_EQ(load_config(main_)->web_url, "http://lu");
}

TEST_F(ConfigTest, BrokenInputsFailTheLoad) {
  struct Case { const char* yaml; const char* env_port; };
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

TEST_F(ConfigTest, UnreadableUserLayerIsSkipped) {
  write(user(), "server: [broken\n");
  EXPECT_EQ(load("server:\n  port: 9000\n")->server.port, 9000);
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
  struct Case { const char* model; const char* preferred; const char* provider; };
  const Case cases[] = {
      {"only-a", "", "a"},
      {"ONLY-A", "", "a"},
      {"shared", "", "b"},       // flash main model bound to b
      {"shared", "A", "a"},      // preferred wins when it lists the model
      {"pro-model", "", "a"},    // c does not exist: falls back to the scan
      {"bak", "", "a"},          // first backup naming it has no provider: scan
      {"bak2", "", "a"},
      {"ds", "", "deepseek"},
      {"nothing", "", ""},
      {"", "", ""},
  };
  for (const auto& k : cases)
    EXPECT_EQ(c->get_provider_name(k.model, k.preferred), k.provider) << k.model << "/" << k.preferred;

  EXPECT_EQ(c->get_model_url("only-a", "anthropic"), "http://v-anth");
  EXPECT_EQ(c->get_model_url("only-a"), "http://a");
  EXPECT_EQ(c->get_downstream_protocol("only-a"), "openai");
  EXPECT_EQ(c->get_downstream_protocol("shared"), "anthropic");
  EXPECT_EQ(c->get_downstream_protocol("ds"), "anthropic");
  EXPECT_EQ(c->get_downstream_protocol("nothing"), "anthropic");
  EXPECT_EQ(c->get_model_api_key("shared"), "bkey");
  EXPECT_EQ(c->get_model_api_key("only-a"), "vkey");
  EXPECT_EQ(c->get_all_providers_for_model("BAK"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->_get_main_provider_for_model("shared"), "b");
  EXPECT_EQ(c->_get_backup_provider_for_model("bak2"), "a");
  // One provider for the two spellings, at the first position, with the later settings.
  ASSERT_EQ(c->providers.size(), 3u);
  EXPECT_EQ(std::next(c->providers.begin(), 2)->key(), "deepseek");
  EXPECT_FALSE(c->providers.at("deepseek").as_object().contains("openai_url"));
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
  auto c = load("volcano: {api_key: ''}\nproviders:\n  a: {models: [m]}\n");
  EXPECT_EQ(c->volcano.api_key, "old-volcano");
  EXPECT_EQ(c->service_token, "old-token");
  EXPECT_EQ(c->get_model_api_key("m"), "old-a");
  auto user_map = base::yaml::load_file(user()).as_object();
  EXPECT_FALSE(user_map.at("providers").as_object().contains("gone"));
  struct stat st {};
  ASSERT_EQ(::stat(user().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A key the user already has stays.
  write(user(), "volcano: {api_key: mine}\n");
  EXPECT_EQ(load_config(main_)->volcano.api_key, "mine");
}

TEST_F(ConfigTest, WritersKeepOtherKeysAndRefuseUnparseableFiles) {
  EXPECT_FALSE(has_persisted_port());
  EXPECT_TRUE(get_service_was_running());
  EXPECT_FALSE(get_lan_user_enabled());
  set_port(8790);
  EXPECT_TRUE(has_persisted_port());
  write(user(), "providers:\n  a: {api_key: secret}\nserver:\n  port: 8790\n");
  set_lan_user_enabled(true);
  set_service_was_running(false);
  set_host("0.0.0.0");
  auto m = base::yaml::load_file(user()).as_object();
  EXPECT_EQ(m.at("providers").at("a").at("api_key"), "secret");
  EXPECT_EQ(m.at("server").at("host"), "0.0.0.0");
  EXPECT_TRUE(get_lan_user_enabled());
  EXPECT_FALSE(get_service_was_running());

  const std::string broken = "providers:\n  a: {api_key: secret\n";
  write(user(), broken);
  EXPECT_THROW(set_port(9999), std::exception);
  EXPECT_EQ(base::files::read_text(user()).value(), broken);
  EXPECT_FALSE(has_persisted_port());
  EXPECT_TRUE(get_service_was_running());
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

TEST_F(ConfigTest, ReloadFollowsMainFileTimeWithHalfSecondSlack) {
  write(main_, "server: {port: 9000}\n");
  auto set_mtime = [&](double t) {
    timespec times[2] = {{static_cast<time_t>(t), static_cast<long>((t - static_cast<time_t>(t)) * 1e9)}, {}};
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, main_.c_str(), times, 0), 0);
  };
  set_mtime(1'000'000.0);
  ConfigSource source([&] { return main_; });
  EXPECT_EQ(source.get()->server.port, 9000);

  write(main_, "server: {port: 9001}\n");
  set_mtime(1'000'000.3);
  EXPECT_EQ(source.get()->server.port, 9000);
  set_mtime(1'000'002.0);
  EXPECT_EQ(source.get()->server.port, 9001);

  write(main_, "server: [broken\n");
  set_mtime(1'000'004.0);
  EXPECT_EQ(source.get()->server.port, 9001);
  EXPECT_THROW(source.reload(std::nullopt), std::exception);
  EXPECT_EQ(source.get()->server.port, 9001);
}

TEST(DeepMerge, MapsMergeAndOrderIsKept) {
  auto base = base::yaml::load("a: {x: 1, y: 2}\nb: [1, 2]\nc: 3\n").as_object();
  auto over = base::yaml::load("b: [9]\na: {y: 5, z: 6}\nd: 4\n").as_object();
  deep_merge(base, over);
  EXPECT_EQ(base::yaml::dump(base), base::yaml::dump(base::yaml::load("a: {x: 1, y: 5, z: 6}\nb: [9]\nc: 3\nd: 4\n")));
}

}  // namespace
}  // namespace lumaro::config
