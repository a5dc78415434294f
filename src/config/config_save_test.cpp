/*
 * Tests the save side of the configuration: key masking, the split of secrets between default.yaml
 * and user_config.yaml, what a write that fails or is killed midway leaves, refusal of unparseable
 * files, sharing user_config.yaml's lock with another writer, and comment-keeping setting writers.
 * The fixture points the data directory at a temporary folder through the environment, then takes
 * the process's own ConfigFiles but moves the main file beside the data directory. Several tests
 * swap ConfigFiles::write for a wrapper that throws on a chosen write and forwards the rest to the
 * real writer.
 */
#include "config/config_save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/temp_dir.h"
#include "base/yaml.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/settings.h"

namespace lumaro::config {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class ConfigSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable is set before current_blocking runs, so the user path it resolves lies inside
    // this test's temporary data directory.
    fs::create_directories(dir_ / "data");
    ::setenv(ENV_DATA_DIR, (dir_ / "data").c_str(), 1);
    files_ = ConfigFiles::current_blocking();
    // Only the main path is replaced; the user path and the atomic writer stay the process's own.
    files_.main = dir_ / "default.yaml";
  }
  // Files are seeded as 0644 so that a later 0600 can only come from the save itself.
  void write(const fs::path& p, const std::string& text) { base::files::atomic_write_blocking(p, text, 0644); }
  bj::object yaml(const fs::path& p) {
    auto v = base::yaml::load_file_blocking(p);
    // A file whose top level is not a mapping reads as empty, so the tests' at() lookups fail with
    // an exception instead of passing by accident.
    return v.is_object() ? v.get_object() : bj::object{};
  }
  std::string text(const fs::path& p) { return base::files::read_text_blocking(p).value_or("<missing>"); }
  void save(const std::string& payload_yaml) {
    bj::object payload = base::yaml::load(payload_yaml).as_object();
    save_config_file_blocking(files_, payload);
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // A failed stat gives 0, which matches none of the expected modes.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  // temp_ is declared before dir_, and members are initialised in declaration order, so dir_ reads
  // the path of an existing folder.
  base::TempDir temp_{"lumaro-save"};
  fs::path dir_ = temp_.path();
  ConfigFiles files_;
};

// The last case is 20 characters but 60 UTF-8 bytes; its expected output shows the rule counts
// characters: 4 characters, "****", then 4 more.
TEST(MaskApiKey, Table) {
  struct Case {
    std::string key, shown;
  };
  // A key shorter than 20 characters shows nothing of itself.
  for (const auto& c : std::vector<Case>{{"", "****"},
                                         {"12345678", "****"},
                                         {"olla-local-k3y9", "****"},
                                         {"sk-abcdefghijklmnopq", "sk-a****nopq"},
                                         {"密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥", "密钥密钥****密钥密钥"}})
    EXPECT_EQ(mask_api_key(c.key), c.shown) << c.key;
  // Any value containing "****" counts as masked, whatever surrounds it.
  EXPECT_TRUE(is_masked_key("sk-a****ijkl"));
  EXPECT_FALSE(is_masked_key(""));
}

// Keys go to user_config.yaml only; masked ones keep what is stored; a
// provider left out of the payload loses its key too.
TEST_F(ConfigSaveTest, SecretsAreSplitAndRemovedProvidersLeaveTheDisk) {
  // default.yaml starts with a port that the payload's server section must not change, and with an
  // empty key for a.
  write(files_.main, "server: {port: 9000}\nproviders:\n  a: {openai_url: http://a, api_key: '', models: [m]}\n");
  write(files_.user,
        "providers:\n  a: {api_key: key-a}\n  gone: {api_key: key-gone}\nserver: {lan_user_enabled: true}\n");
  // In the payload, a's masked key must keep the stored key-a, b brings a new key, and gone is
  // left out, so its stored key must vanish.
  save(R"(
volcano: {api_key: vol-secret-1, openai_url: http://v}
models: {flash: m, flash_backup: old, flash_backups: [x]}
providers:
  a: {openai_url: http://a, api_key: key-****ey-a, models: [m]}
  b: {openai_url: http://b, api_key: key-b-123456, models: [n]}
service_token: tok-123456789
concurrency: {per_model: {m: 3}, queue_max_size: 5}
server: {port: 1}
)");
  bj::object main = yaml(files_.main);
  EXPECT_EQ(main.at("server").at("port"), 9000);  // not a saved member
  EXPECT_EQ(main.at("volcano").at("api_key"), "");
  EXPECT_EQ(main.at("providers").at("a").at("api_key"), "");
  EXPECT_EQ(main.at("providers").at("b").at("api_key"), "");
  EXPECT_EQ(main.at("service_token"), "");
  EXPECT_FALSE(main.at("models").as_object().contains("flash_backup"));
  EXPECT_FALSE(main.at("concurrency").as_object().contains("queue_max_size"));
  // A whole-text search catches a key that landed under a path the lookups above do not check.
  EXPECT_EQ(text(files_.main).find("key-"), std::string::npos);

  bj::object user = yaml(files_.user);
  EXPECT_EQ(user.at("providers").at("a").at("api_key"), "key-a");
  EXPECT_EQ(user.at("providers").at("b").at("api_key"), "key-b-123456");
  EXPECT_FALSE(user.at("providers").as_object().contains("gone"));
  EXPECT_EQ(user.at("volcano").at("api_key"), "vol-secret-1");
  EXPECT_EQ(user.at("service_token"), "tok-123456789");
  // A user_config.yaml key the save does not touch survives the rewrite.
  EXPECT_EQ(user.at("server").at("lan_user_enabled"), true);
  EXPECT_EQ(mode_of(files_.user), 0600u);
  EXPECT_EQ(mode_of(fs::path(files_.main.string() + ".bak")), 0600u);
  // The backup holds default.yaml as it was before this save.
  EXPECT_NE(text(fs::path(files_.main.string() + ".bak")).find("port: 9000"), std::string::npos);
}

TEST_F(ConfigSaveTest, FirstSaveCreatesOwnerOnlyFilesUnderAWideUmask) {
  // Under umask 022 a plainly created file would get 0644; the 0600 check shows the mode is set
  // explicitly. No default.yaml existed yet, so no backup is made.
  mode_t old = ::umask(022);
  save("providers:\n  a: {openai_url: http://a, api_key: key-a-123456, models: [m]}\n");
  ::umask(old);
  EXPECT_FALSE(fs::exists(files_.main.string() + ".bak"));
  EXPECT_EQ(mode_of(files_.user), 0600u);
  EXPECT_EQ(yaml(files_.user).at("providers").at("a").at("api_key"), "key-a-123456");
}

// The secrets are written before default.yaml: a failing last write still
// leaves the new key on disk.
TEST_F(ConfigSaveTest, FailingDefaultWriteKeepsTheNewKey) {
  write(files_.main, "providers: {}\n");
  ConfigFiles failing = files_;
  failing.write = [&](const fs::path& p, std::string_view content, mode_t mode) {
    // Only the write of default.yaml fails; the user_config.yaml write goes through the real
    // writer first.
    if (p == files_.main) throw std::runtime_error("disk full");
    files_.write(p, content, mode);
  };
  bj::object payload =
      base::yaml::load("providers:\n  a: {openai_url: http://a, api_key: key-new-1234, models: [m]}\n").as_object();
  EXPECT_THROW(save_config_file_blocking(failing, payload), std::runtime_error);
  EXPECT_EQ(yaml(files_.user).at("providers").at("a").at("api_key"), "key-new-1234");
  // The atomic replacement never happened, so default.yaml keeps its old text byte for byte.
  EXPECT_EQ(text(files_.main), "providers: {}\n");
}

// A process killed before any one write of a provider edit, then started
// again: both files name the same providers, each with its key, as before
// the edit or as after it; never a provider without its key.
TEST_F(ConfigSaveTest, AKillBetweenTheWritesOfAProviderEditLeavesBothFilesAgreeing) {
  const std::string main_before =
      "providers:\n  keep: {openai_url: http://k, api_key: '', models: [k]}\n"
      "  gone: {openai_url: http://g, api_key: '', models: [g]}\n";
  const std::string user_before = "providers:\n  keep: {api_key: sk-keep}\n  gone: {api_key: sk-gone}\n";
  auto entry = [](const char* key) {
    return bj::object{{"openai_url", "http://g"}, {"api_key", key}, {"models", bj::array{"g"}}};
  };
  struct Case {
    const char* name;
    std::function<void(bj::object&, bj::object&)> edit;
    std::set<std::string> after;
  } cases[] = {
      {"delete", [](bj::object& m, bj::object& u) { remove_provider(m, u, "gone"); }, {"keep"}},
      {"rename",
       [&](bj::object& m, bj::object& u) {
         remove_provider(m, u, "gone");
         put_provider(m, u, "fresh", entry("sk-gone"));
       },
       {"keep", "fresh"}},
      {"add",
       [&](bj::object& m, bj::object& u) { put_provider(m, u, "fresh", entry("sk-fresh")); },
       {"keep", "gone", "fresh"}},
  };
  for (const auto& c : cases) {
    // Round killed_at lets writes 0 to killed_at-1 through and throws at write killed_at. The loop
    // ends at the first round whose edit finishes with no throw, so every kill point is tried.
    for (int killed_at = 0;; ++killed_at) {
      SCOPED_TRACE(std::string(c.name) + ", killed before write " + std::to_string(killed_at));
      // Both files are reset each round so every kill starts from the same state.
      write(files_.main, main_before);
      write(files_.user, user_before);
      int writes = 0;
      ConfigFiles killed = files_;
      killed.write = [&](const fs::path& p, std::string_view content, mode_t mode) {
        if (writes++ == killed_at) throw std::runtime_error("killed");
        files_.write(p, content, mode);
      };
      bool finished = true;
      try {
        rewrite_config_files_blocking(killed, [&](bj::object& m, bj::object& u) {
          c.edit(m, u);
          return true;
        });
      } catch (const std::runtime_error&) {
        finished = false;
      }
      // Runs the start-up cleanup with the default 60-second staleness, as the next launch would.
      clear_write_leftovers_blocking(files_);  // the next start

      const bj::object main = yaml(files_.main), user = yaml(files_.user);
      std::set<std::string> named;
      // The loader's view merges keys from user_config.yaml, so an empty api_key here means a
      // provider the files name without a key.
      const auto loaded = config_from_files(main, user);
      for (const auto& p : loaded->providers) {
        named.insert(p.name);
        EXPECT_FALSE(p.api_key.empty()) << p.name << " lost its key";
      }
      const std::set<std::string> before{"keep", "gone"};
      // A killed edit may leave either the whole before state or the whole after state, never a
      // mixture.
      EXPECT_TRUE(named == c.after || named == before);
      // Each key left in user_config.yaml must belong to a provider the loader sees; a key for an
      // unnamed provider would be an orphan the cleanup missed.
      for (const auto& [name, key] : user.at("providers").as_object())
        EXPECT_TRUE(named.contains(name)) << "a key left for " << name;
      // Only a run that finished must show the after state; it is also the last round.
      if (finished) {
        EXPECT_EQ(named, c.after);
        break;
      }
    }
  }
}

TEST_F(ConfigSaveTest, BrokenUserFileFailsTheSaveAndNothingIsWritten) {
  write(files_.main, "server: {port: 9000}\n");
  write(files_.user, "providers: [broken\n");
  // The unparseable user file stops the save before any write, including the backup.
  EXPECT_THROW(save("service_token: tok-123456789\n"), ConfigError);
  EXPECT_EQ(text(files_.user), "providers: [broken\n");
  EXPECT_EQ(text(files_.main), "server: {port: 9000}\n");
  EXPECT_FALSE(fs::exists(files_.main.string() + ".bak"));
}

// Saves and another writer of user_config.yaml (the tray's LAN switch) take
// the same lock: neither loses the other's change.
TEST_F(ConfigSaveTest, SavesRacingAnotherWriterLoseNothing) {
  constexpr int ROUNDS = 30;
  // The tray thread adds one top-level key per round through the shared-lock writer while the main
  // thread saves; a lost update would drop a tray_ key or a provider key.
  std::thread tray([] {
    for (int i = 0; i < ROUNDS; ++i)
      update_user_config_blocking([&](bj::object& root) {
        root["tray_" + std::to_string(i)] = i;
        return true;
      });
  });
  for (int i = 0; i < ROUNDS; ++i)
    save("providers:\n  p" + std::to_string(i) + ": {openai_url: http://a, api_key: key-" + std::to_string(i) +
         "-12345678, models: [m]}\n");
  tray.join();
  bj::object user = yaml(files_.user);
  for (int i = 0; i < ROUNDS; ++i) EXPECT_TRUE(user.contains("tray_" + std::to_string(i))) << i;
  // Each save replaces providers whole, so only the last round's provider is expected, with its
  // unmasked key.
  EXPECT_EQ(user.at("providers").at("p" + std::to_string(ROUNDS - 1)).at("api_key").as_string(),
            "key-" + std::to_string(ROUNDS - 1) + "-12345678");
}

// The single-setting writers (port, host, LAN choice) keep what the user
// wrote around the one key they change.
TEST_F(ConfigSaveTest, SettingWritersKeepTheUsersComments) {
  write(files_.user, "# mine\nserver:\n  host: 127.0.0.1  # loopback only\nservice_token: tok  # from sign-in\n");
  set_port_blocking(9123);
  // port is appended under server after host, and the comments on other lines and at the top stay
  // exactly as written.
  EXPECT_EQ(text(files_.user),
            "# mine\nserver:\n  host: 127.0.0.1  # loopback only\n  port: 9123\nservice_token: tok  # from sign-in\n");
}

}  // namespace
}  // namespace lumaro::config
