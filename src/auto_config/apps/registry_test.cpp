/*
 * Drives RegistryClient against a fake web platform whose registry serves registry_rows() to the
 * session "tok" and signs its answers with a key that the fixture gives the client as its only
 * public key. Each helper builds a new client from options(), makes one call and drops it, so a
 * test sees only what the cache files carry from one client to the next. The tests cover what a
 * good sync writes, and that each kind of failure leaves the cache byte for byte unchanged. They
 * also cover when the session may be sent, how unsafe ids stay out of the file system, how the
 * sync status is judged from the manifest's time, and the fallback from cache to built-in data.
 */
#include "auto_config/apps/registry.h"
#include "auto_config/apps/test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <fstream>
#include <map>

#include "auth/permission.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "base/run_coro.h"
#include "base/temp_dir.h"
#include "fakes/fake_web_platform.h"

namespace lumaro::auto_config {
namespace {

using testing::object_of;
using testing::read_text;
using testing::write_text;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using fakes::RegistryMode;

// Every file under `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keys are paths relative to `dir`, so two snapshots of one folder compare by name and content;
  // folders themselves are left out.
  std::map<std::string, std::string> out;
  // A folder that was never made gives an empty map, so the state before any sync can be compared
  // too.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_text(e.path());
  return out;
}

// The registry's rows: a built-in app without protocols, one whose hints lack
// the built-in `files`, one the program does not know, one with a script and
// a version of its own (hints under `detection`), and one without an id.
bj::array registry_rows() {
  // The id-less row still counts in the manifest's app_count (5) but gets no script file, which is
  // why only four scripts are written.
  return bj::parse(R"([
    {"id": "copilot-chat", "name": "Copilot", "protocols": [],
     "detection_hints": {"extensions": [{"id": "GitHub.copilot-chat"}]}},
    {"id": "tabby", "name": "Tabby", "protocols": ["openai"],
     "detection_hints": {"commands": [{"cmd": "tabby-remote"}]}},
    {"id": "my-tool", "name": "我的工具", "protocols": [], "config_method": "",
     "cli_config": {"set_commands": ["my-tool set {{base_url}}"]}},
    {"id": "claude-code", "name": "Claude Code（远端）", "script_version": 3, "min_client_version": "9.0.0",
     "guide": {"steps": ["x"]}, "protocols": ["anthropic"], "detection": {"commands": [{"cmd": "claude"}]},
     "config_files": [{"path": "~/.claude/settings.json", "format": "json",
                       "template": {"env.ANTHROPIC_BASE_URL": "{{base_url}}"}}],
     "env_vars": {"B": "2", "A": "1"}, "notes": "远端说明", "config_type": "cc-switch",
     "gateway_members": ["env.ANTHROPIC_BASE_URL", "env.ANTHROPIC_API_KEY"]},
    {"name": "无 id 行"}
  ])")
      .as_array();
}

// Each test starts with the registry holding registry_rows() for "tok", a fixed clock and an empty
// temporary folder; nothing is signed in until sign_in() runs.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() { platform_.set_registry_apps("tok", registry_rows()); }

  fs::path home() const { return tmp_ / "home"; }
  fs::path cache() const { return home() / ".kato" / "config-apps-cache"; }
  fs::path session_dir() const { return tmp_ / "data"; }
  // Writes the session cache file under session_dir(), which RegistryClient reads; tests that skip
  // this take the no-session path.
  void sign_in(const std::string& token = "tok") {
    auth::save_cached_session_blocking(session_dir(), token, {}, std::nullopt, std::nullopt, clock_);
  }

  // Points the client at the fake platform, at a home inside the temporary folder (so the default
  // cache folder is cache()) and at the platform's own signing key, so good answers verify.
  RegistryOptions options() {
    RegistryOptions o;
    o.registry_url = platform_.url() + "/";
    o.platform.home = home();
    o.session_dir = session_dir();
    o.public_keys = std::vector<std::string>{platform_.registry_key().public_key};
    o.clock = &clock_;
    // One second is shorter than the three seconds the stall case holds the answer, so that case
    // ends in the unreachable branch quickly.
    o.timeout = 1;
    return o;
  }

  // Each call with a new client, closed after it, as the callers do.
  bool sync(std::optional<RegistryOptions> o = std::nullopt) {
    RegistryClient client(o ? *o : options());
    const bool ok = client.sync_all_blocking();
    client.close_blocking();
    return ok;
  }
  std::vector<AppInfo> list() { return RegistryClient(options()).list_apps_blocking(); }
  // An empty fallback means none; "linux" is passed as the platform, which the client does not
  // use.
  std::optional<ConfigScript> script(const std::string& id, const std::string& fallback = "") {
    return RegistryClient(options()).get_script_blocking(
        id, "linux", fallback.empty() ? std::nullopt : std::optional<std::string>(fallback));
  }
  bj::object status() { return RegistryClient(options()).get_sync_status_blocking(); }
  // Lets tests prove that the cache answered without another sync.
  std::size_t registry_requests() const { return platform_.requests_to("GET", REGISTRY_SCRIPTS_PATH).size(); }

  base::TempDir tmp_;
  // A fixed start makes last_sync exact: a sync before the clock is advanced records a whole
  // second with no fraction.
  base::FakeClock clock_{base::utc_epoch(2026, 3, 1, 12, 0, 0), 1000, base::FakeClock::Calendar::utc};
  fakes::FakeWebPlatform platform_;
};

TEST_F(RegistryTest, SyncWritesScriptsAppsAndManifest) {
  sign_in();
  ASSERT_TRUE(sync());

  // Exactly one request: the sync does not retry.
  auto sent = platform_.requests_to("GET", REGISTRY_SCRIPTS_PATH);
  ASSERT_EQ(sent.size(), 1u);
  // The session travels as the lu_session cookie carrying the token that sign_in() saved.
  EXPECT_EQ(sent[0].header("cookie"), "lu_session=tok");

  // The script keys in their fixed order, defaults for the absent ones, and
  // nothing of the row's name, version, client version or guide.
  const std::string claude = read_text(cache() / "scripts" / "claude-code.yaml");
  // env_vars keep the row's own order, B before A. '{{base_url}}' and the digits are quoted so
  // YAML reads them back as strings and not as a mapping or a number.
  EXPECT_EQ(claude,
            "app_id: claude-code\n"
            "config_method: file\n"
            "config_files:\n"
            "  - path: ~/.claude/settings.json\n"
            "    format: json\n"
            "    template:\n"
            "      env.ANTHROPIC_BASE_URL: '{{base_url}}'\n"
            "cli_config: {}\n"
            "verify: []\n"
            "env_vars:\n"
            "  B: '2'\n"
            "  A: '1'\n"
            "pre_script: null\n"
            "post_script: null\n"
            "notes: 远端说明\n"
            "config_type: cc-switch\n"
            "protocol_overrides: {}\n");
  // apps.json holds every row as received, the id-less one included, under "apps" with a two-space
  // indent.
  EXPECT_EQ(read_text(cache() / "apps.json"),
            base::json::dump_indented(bj::object{{"apps", registry_rows()}}, 2, false));

  const auto manifest = base::json::parse_object(read_text(cache() / "manifest.json"));
  ASSERT_TRUE(manifest);
  // The clock has not moved, so utc_isoformat leaves the fraction out.
  EXPECT_EQ(manifest->at("last_sync"), "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(manifest->at("sync_status"), "up_to_date");
  EXPECT_EQ(manifest->at("app_count"), 5);  // the row without an id counts
  const auto& scripts = manifest->at("scripts").as_object();
  // Four scripts: the id-less row gets none.
  ASSERT_EQ(scripts.size(), 4u);
  for (const auto& [id, entry] : scripts) {
    const std::string text = read_text(cache() / "scripts" / (std::string(id) + ".yaml"));
    // Each hash is the first 16 hex digits of the SHA-256 of the file's bytes; get_script checks
    // it before using a cached file.
    EXPECT_EQ(entry.at("hash").as_string(), base::crypto::sha256_hex(text).substr(0, 16)) << id;
  }
  EXPECT_EQ(scripts.at("claude-code").at("version"), 3);
  // A row without script_version is recorded as version 1.
  EXPECT_EQ(scripts.at("tabby").at("version"), 1);
}

TEST_F(RegistryTest, EveryFailureLeavesTheCacheAsItWas) {
  sign_in();
  ASSERT_TRUE(sync());
  // The registry now has other rows: a sync that wrongly went through would show.
  platform_.set_registry_apps("tok", bj::parse(R"([{"id": "other"}])").as_array());
  const auto before = snapshot(cache());
  // Six files: apps.json, manifest.json and four scripts.
  ASSERT_EQ(before.size(), 6u);

  struct Case {
    RegistryMode mode;
    const char* log;
  } cases[] = {
      {RegistryMode::empty_list, "KATO-web 返回空列表"},
      {RegistryMode::unauthorized, "配置脚本同步未授权（401/403）"},
      {RegistryMode::forbidden, "配置脚本同步未授权（401/403）"},
      {RegistryMode::redirect_to_login, "配置脚本同步被拒绝（会话无效）"},
      {RegistryMode::bad_signature, "签名校验未通过"},
      {RegistryMode::missing_signature, "签名校验未通过"},
      {RegistryMode::not_json, "同步失败: "},
      {RegistryMode::stall, "KATO-web 不可达 ("},
  };
  for (const auto& c : cases) {
    // Every case runs against the same registry rows; only the fake's answer mode changes.
    platform_.set_registry_mode(c.mode, /*stall_seconds=*/3);
    base::LogCapture logs("lumaro.config-apps.registry");
    // A new client and a new log capture for each case, so a message logged by an earlier case
    // cannot satisfy this one's check.
    EXPECT_FALSE(sync()) << static_cast<int>(c.mode);
    EXPECT_TRUE(logs.contains(c.log)) << static_cast<int>(c.mode) << "\n" << logs.text();
    // The whole folder must match byte for byte: no partial manifest, no dropped or added script.
    EXPECT_EQ(snapshot(cache()), before) << static_cast<int>(c.mode);
  }

  // A status outside 2xx, a registry that is gone, and the keys that ship
  // with the program (no platform key yet: nothing verifies).
  platform_.set_registry_mode(RegistryMode::ok);
  // A 500 with a JSON body still fails, because only a 2xx answer is taken.
  platform_.once("GET", REGISTRY_SCRIPTS_PATH, fakes::PlatformReply::with_json(500, bj::object{}));
  EXPECT_FALSE(sync());
  auto shipped = options();
  // With no keys given, the client falls back to load_registry_keys_blocking().
  shipped.public_keys.reset();
  EXPECT_FALSE(sync(shipped));
  auto gone = options();
  // A free loopback port: the session may go there, but nothing listens, so the request cannot
  // connect.
  gone.registry_url = "http://127.0.0.1:" + std::to_string(fakes::free_port());
  EXPECT_FALSE(sync(gone));
  EXPECT_EQ(snapshot(cache()), before);
}

TEST_F(RegistryTest, NoSessionSendsNothingAndServesTheBuiltInCatalogue) {
  base::LogCapture logs("lumaro.config-apps.registry");
  // Without a session the sync fails before any request and logs why.
  EXPECT_FALSE(sync());
  EXPECT_TRUE(logs.contains("未登录（无 session），跳过配置脚本同步"));

  const auto apps = list();
  // With no cache, the list is the built-in catalogue alone: 21 rows, from claude-code to
  // codebuddy.
  ASSERT_EQ(apps.size(), 21u);
  EXPECT_EQ(apps.front().id, "claude-code");
  EXPECT_EQ(apps.back().id, "codebuddy");
  EXPECT_TRUE(logs.contains("无缓存，使用内置默认 App 列表"));

  // With neither cache nor session the built-in script serves.
  const auto claude = script("claude-code");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->app_id, "claude-code");
  EXPECT_TRUE(logs.contains("使用内置兜底脚本: claude-code"));
  // The script lookup also tries one more sync when the cache lacks the script, and that sync
  // sends nothing either.
  EXPECT_EQ(registry_requests(), 0u);
}

TEST_F(RegistryTest, SessionGoesOnlyToHttpsOrLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://cloud.lumaro.app", true}, {"HTTPS://cloud.lumaro.app:8443/x", true},
      {"http://127.0.0.1:8080", true},    {"http://127.9.0.1", true},
      {"http://[::1]:8080", true},        {"http://localhost:8080", true},
      {"http://cloud.lumaro.app", false}, {"http://127.0.0.1.evil.example:80", false},
      {"http://10.0.0.5:8080", false},    {"ftp://127.0.0.1", false},
      {"cloud.lumaro.app/api", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_may_receive_session(c.url), c.allowed) << c.url;

  sign_in();
  auto remote = options();
  // Plain http to a non-loopback address is refused before connecting, so nothing is sent and the
  // test does not wait on the address.
  remote.registry_url = "http://10.255.255.1:9";
  base::LogCapture logs("lumaro.config-apps.registry");
  EXPECT_FALSE(sync(remote));
  EXPECT_TRUE(logs.contains("配置脚本同步已跳过：registry_url 未使用 HTTPS，未发送会话"));
  // The refused sync wrote nothing, not even a manifest.
  EXPECT_FALSE(fs::exists(cache() / "manifest.json"));
}

TEST_F(RegistryTest, RowIdsThatAreNotFileNamesGetNoScript) {
  sign_in();
  // Of these ids, only "ok.v2_x-1" matches [A-Za-z0-9._-]+ and is not "." or ".."; the others
  // contain a slash, are dot-only, or are not strings.
  platform_.set_registry_apps(
      "tok", bj::parse(R"([{"id": "../x"}, {"id": "a/b"}, {"id": ".."}, {"id": "."}, {"id": 7}, {"id": "ok.v2_x-1"}])")
                 .as_array());
  base::LogCapture logs("lumaro.config-apps.registry");
  ASSERT_TRUE(sync());

  // The whole temporary folder is snapshotted, not just the cache, so a file that "../x" wrote
  // outside it would show.
  auto files = snapshot(tmp_);
  std::vector<std::string> names;
  for (const auto& [name, text] : files)
    if (name.find(".kato") != std::string::npos) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"home/.kato/config-apps-cache/apps.json",
                                             "home/.kato/config-apps-cache/manifest.json",
                                             "home/.kato/config-apps-cache/scripts/ok.v2_x-1.yaml"}));
  const auto manifest = base::json::parse_object(read_text(cache() / "manifest.json"));
  // app_count counts all six rows, even those that got no script.
  EXPECT_EQ(manifest->at("app_count"), 6);
  EXPECT_EQ(manifest->at("scripts").as_object().size(), 1u);
  EXPECT_TRUE(logs.contains("\"../x\""));

  // A lookup by such an id reads nothing outside the scripts folder.
  write_text(cache() / "x.yaml", "app_id: x\n");
  EXPECT_FALSE(script("../x"));
}

TEST_F(RegistryTest, SyncStatusFollowsTheLastSync) {
  // Before any sync there is no manifest: "never", a null time and zero apps.
  EXPECT_EQ(status(), (bj::object{{"status", "never"}, {"last_sync", nullptr}, {"app_count", 0}}));
  sign_in();
  // A quarter second puts a fraction into the stored time, printed as six digits.
  clock_.advance(0.25);
  ASSERT_TRUE(sync());
  EXPECT_EQ(
      status(),
      (bj::object{{"status", "up_to_date"}, {"last_sync", "2026-03-01T12:00:00.250000+00:00"}, {"app_count", 5}}));
  // Twenty-five hours later the same manifest reads as stale.
  clock_.advance(25 * 3600);
  EXPECT_EQ(status().at("status"), "stale");

  // Any offset reads; a time without one, or no time, is stale; a broken manifest is "never".
  struct Case {
    // The clock now stands at 13:00:00.25 UTC the day after the sync. 13:00:01 the day before is
    // therefore 23:59:59.25 ago (up to date), and 12:59:59.5 is 24:00:00.75 ago (stale), so the
    // limit is 24 hours. Offsets are folded into UTC first: 20:00+08:00 is 12:00 UTC.
    const char* manifest;
    const char* status;
  } cases[] = {
      {R"({"last_sync": "2026-03-02T20:00:00+08:00", "app_count": 2})", "up_to_date"},  // 12:00 UTC, 1 h ago
      {R"({"last_sync": "2026-03-02T06:00:00-06:00", "app_count": 2})", "up_to_date"},
      {R"({"last_sync": "2026-03-01T13:00:01Z"})", "up_to_date"},  // just under 24 h ago
      {R"({"last_sync": "2026-03-01T12:59:59.5+00:00"})", "stale"},
      {R"({"last_sync": "2026-03-02T12:00:00"})", "stale"},
      {R"({"app_count": 2})", "stale"},
      {R"({"last_sync": "gestern"})", "stale"},
      {"not json", "never"},
  };
  for (const auto& c : cases) {
    write_text(cache() / "manifest.json", c.manifest);
    EXPECT_EQ(status().at("status"), c.status) << c.manifest;
  }
  write_text(cache() / "manifest.json", R"({"app_count": 2})");
  // A manifest without last_sync reports it as an empty string, not null, and app_count is taken
  // as written.
  EXPECT_EQ(status(), (bj::object{{"status", "stale"}, {"last_sync", ""}, {"app_count", 2}}));
}

TEST(RegistryTime, IsoFormatAsPythonWritesIt) {
  EXPECT_EQ(utc_isoformat(base::utc_epoch(2026, 1, 2, 3, 4, 5)), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(utc_isoformat(base::utc_epoch(2026, 1, 2, 3, 4, 5) + 0.000006), "2026-01-02T03:04:05.000006+00:00");
  // Second 5.9999996 rounds to six whole seconds, so the carry moves into the seconds field
  // instead of printing a seven-digit fraction.
  EXPECT_EQ(utc_isoformat(base::utc_epoch(2026, 1, 2, 3, 4, 5) + 0.9999996), "2026-01-02T03:04:06+00:00");
  const double t = base::utc_epoch(2026, 1, 2, 3, 4, 5);
  EXPECT_EQ(parse_iso_with_offset("2026-01-02T03:04:05+00:00"), t);
  // A space in place of T, and an offset without a colon, are accepted too.
  EXPECT_EQ(parse_iso_with_offset("2026-01-02 11:04:05+0800"), t);
  EXPECT_EQ(parse_iso_with_offset("2026-01-01T22:04:05-05:00"), t);
  EXPECT_NEAR(*parse_iso_with_offset("2026-01-02T03:04:05.25Z"), t + 0.25, 1e-6);
  // Rejected in turn: no offset, a date alone, month 13, a one-digit offset, and trailing text.
  for (const char* bad : {"2026-01-02T03:04:05", "2026-01-02", "2026-13-02T03:04:05Z", "2026-01-02T03:04:05+0",
                          "2026-01-02T03:04:05Z junk"})
    EXPECT_FALSE(parse_iso_with_offset(bad)) << bad;
}

TEST_F(RegistryTest, ListMergesTheBuiltInCatalogue) {
  sign_in();
  base::LogCapture logs("lumaro.config-apps.registry");
  // No sync beforehand: list() syncs first, so the registry rows become the cached catalogue.
  const auto apps = list();

  std::vector<std::string> ids;
  for (const auto& a : apps) ids.push_back(a.id);
  // The five registry rows come first, the id-less one kept in place as an empty id, then 18
  // built-in rows the registry lacks.
  ASSERT_EQ(ids.size(), 5u + 18u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 6),
            (std::vector<std::string>{"copilot-chat", "tabby", "my-tool", "claude-code", "", "hermes-agent"}));
  EXPECT_EQ(ids.back(), "codebuddy");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "workbuddy"), 1);

  // copilot-chat came with empty protocols, so it takes the built-in ones, and its hints gain the
  // built-in apps entry.
  EXPECT_EQ(apps[0].protocols, (std::vector<std::string>{"openai", "anthropic"}));
  EXPECT_TRUE(apps[0].detection_hints.contains("apps"));
  EXPECT_EQ(apps[1].detection_hints.at("commands").at(0).at("cmd"), "tabby-remote");
  // tabby keeps its own commands hint and gains the built-in files hint it lacked.
  EXPECT_EQ(apps[1].detection_hints.at("files").at(0).at("path"), "~/.tabby/config.toml");
  EXPECT_TRUE(apps[2].protocols.empty());  // unknown to the program: left alone
  // claude-code had protocols and a name of its own, so both stay.
  EXPECT_EQ(apps[3].protocols, (std::vector<std::string>{"anthropic"}));
  EXPECT_EQ(apps[3].name, "Claude Code（远端）");
  // Its own members, and the built-in row's value kinds besides.
  EXPECT_EQ(
      apps[3].gateway_members,
      (std::vector<std::string>{"env.ANTHROPIC_BASE_URL", "env.ANTHROPIC_API_KEY", "env.ANTHROPIC_BASE_URL=<address>",
                                "env.ANTHROPIC_API_KEY=<key>", "env.ANTHROPIC_AUTH_TOKEN=<key>", "apiKey=<key>"}));
  EXPECT_TRUE(logs.contains("内置 App 补全: 3 条空 protocols 已用内置数据填充"));
  EXPECT_TRUE(logs.contains("内置 App 补充: 新增 18 条（远端/缓存未覆盖）"));

  // Without a session the cache still serves, merged the same way.
  fs::remove(session_dir() / ".session_cache.enc");
  const auto cached = list();
  EXPECT_EQ(cached.size(), apps.size());
  EXPECT_EQ(cached[0].protocols, apps[0].protocols);
  // Still one request: the second sync sent nothing.
  EXPECT_EQ(registry_requests(), 1u);
}

TEST_F(RegistryTest, ScriptLookupFallsBackFromCacheToBuiltIn) {
  sign_in();
  ASSERT_TRUE(sync());

  // From the cache: no name, version 1, the fallback method for an empty one
  // (asked from an event loop, as the dashboard does).
  const auto mine = base::run_coro([&]() -> asio::awaitable<std::optional<ConfigScript>> {
    RegistryClient client(options());
    std::string id = "my-tool";
    std::optional<std::string> platform = "linux", fallback = "cli";
    co_return co_await client.get_script(std::move(id), std::move(platform), std::move(fallback));
  }());
  ASSERT_TRUE(mine);
  // my-tool's script has no name and no version, so it reads as version 1; its empty config_method
  // gives way to the fallback "cli".
  EXPECT_EQ(mine->name, "");
  EXPECT_EQ(mine->script_version, 1);
  EXPECT_EQ(mine->config_method, "cli");
  ASSERT_TRUE(mine->cli_config);
  EXPECT_EQ(mine->cli_config->set_commands.at(0).command, "my-tool set {{base_url}}");
  const auto claude = script("claude-code");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->config_type, "cc-switch");
  // The script file leaves script_version and guide out, so the cached claude-code reads as
  // version 1 without a guide, although its row said 3.
  EXPECT_EQ(claude->script_version, 1);
  EXPECT_FALSE(claude->guide);
  EXPECT_EQ(registry_requests(), 1u);  // the cache answered

  // An unknown id: one more sync, then nothing.
  EXPECT_FALSE(script("nobody"));
  EXPECT_EQ(registry_requests(), 2u);

  // A changed file is not used; the registry refuses, so the built-in serves.
  platform_.set_registry_mode(RegistryMode::unauthorized);
  // The appended line changes the file's hash, so it no longer matches the manifest and is
  // skipped.
  write_text(cache() / "scripts" / "claude-code.yaml",
             read_text(cache() / "scripts" / "claude-code.yaml") + "# edited\n");
  const auto builtin = script("claude-code");
  ASSERT_TRUE(builtin);
  // "normal" and a non-empty name mark the built-in script, not the cached cc-switch one.
  EXPECT_EQ(builtin->config_type, "normal");
  EXPECT_NE(builtin->name, "");
  EXPECT_FALSE(script("my-tool-gone"));

  // A file the manifest has no hash for, or that does not parse, is not used either.
  write_text(cache() / "scripts" / "stray.yaml", "app_id: stray\n");
  EXPECT_FALSE(script("stray"));
  auto manifest = *base::json::parse_object(read_text(cache() / "manifest.json"));
  const std::string broken = "app_id: [unclosed\n";
  write_text(cache() / "scripts" / "copilot-chat.yaml", broken);
  // The manifest gets the broken file's real hash, so the file passes the hash check and fails
  // only when parsed.
  manifest["scripts"].as_object()["copilot-chat"].as_object()["hash"] = base::crypto::sha256_hex(broken).substr(0, 16);
  write_text(cache() / "manifest.json", base::json::dump(manifest));
  base::LogCapture logs("lumaro.config-apps.registry");
  const auto copilot = script("copilot-chat");
  ASSERT_TRUE(copilot);  // the built-in one
  EXPECT_NE(copilot->name, "");
  EXPECT_TRUE(logs.contains("解析脚本 copilot-chat.yaml 失败: "));
}

}  // namespace
}  // namespace lumaro::auto_config
