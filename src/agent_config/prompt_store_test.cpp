/*
 * Drives PromptLoader, ConfigPromptRegistry and RegistryPromptStore against a fake web platform
 * that serves a signed registry list and single prompts. The fixture creates a temporary home,
 * prompts folder and session folder, a fake clock, and built-in prompt files. Its helpers build
 * options that point at the fake platform with its public key, then run one loader or registry per
 * call through run_coro. The tests check which source answers a load, which requests go out, what
 * the cache and its manifest hold afterwards, the sync and refresh outcomes, and that the shipped
 * prompts match the app catalogue.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "agent_config/prompt_loader.h"
#include "agent_config/prompt_registry.h"
#include "auth/permission.h"
#include "auto_config/apps/app_registry.h"
#include "auto_config/apps/models.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "base/run_coro.h"
#include "base/temp_dir.h"
#include "fakes/eventually.h"
#include "fakes/fake_web_platform.h"
#include "fakes/pool_teardown.h"

namespace lumaro::agent_config {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using fakes::RegistryMode;

// A missing file reads as "<missing>", so a failed comparison shows that the file was absent.
std::string read(const fs::path& p) { return base::files::read_text_blocking(p).value_or("<missing>"); }
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Manifest records store the first 16 hex characters of the text's SHA-256, so expected hashes are
// computed the same way.
std::string hash16(std::string_view text) { return base::crypto::sha256_hex(text).substr(0, 16); }

// A registry list row whose name is the id plus a suffix. Members in extra are added or replace
// these.
bj::object row(const std::string& id, const std::string& prompt, bj::object extra = {}) {
  bj::object r{{"id", id}, {"name", id + " 名"}, {"system_prompt", prompt}};
  for (auto& [k, v] : extra) r[k] = v;
  return r;
}

// REMOTE and BUILTIN use the same app id with different names, so a test can tell which source
// answered. CACHED has no front matter.
const std::string REMOTE = "---\napp_id: tabby\nname: Tabby 远端\nversion: 2.0\n---\n\n远端正文\n";
const std::string SINGLE = "---\napp_id: llm\n---\n单个正文\n";
const std::string CACHED = "缓存正文\n";
const std::string BUILTIN = "---\napp_id: tabby\nname: Tabby 内置\n---\n内置正文\n";

class PromptStoreTest : public ::testing::Test {
 protected:
  // Two ".md" prompts, one with front matter and one without, plus a ".txt" file that the scan
  // must ignore.
  PromptStoreTest() {
    write(prompts_dir() / "tabby.md", BUILTIN);
    write(prompts_dir() / "windsurf.md", "# Windsurf\n");
    write(prompts_dir() / "notes.txt", "not a prompt");
  }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path cache() const { return home() / ".kato" / "agent-prompts-cache"; }
  fs::path prompts_dir() const { return tmp_.path() / "prompts"; }
  fs::path session_dir() const { return tmp_.path() / "data"; }
  void sign_in(const std::string& token) {
    auth::save_cached_session_blocking(session_dir(), token, {}, std::nullopt, std::nullopt, clock_);
  }
  // These rows are served to requests without a session token, while the "tok" variant in the
  // session test serves signed-in requests.
  void serve(bj::array rows) { platform_.set_registry_apps("", std::move(rows)); }

  PromptStoreOptions options(std::string url = "") {
    PromptStoreOptions o;
    // An empty url means the fake platform's own address with a trailing slash. The platform's
    // public key lets its signed answers verify.
    o.registry_url = url.empty() ? platform_.url() + "/" : url;
    o.home = home();
    o.prompts_dir = prompts_dir();
    o.session_dir = session_dir();
    o.public_keys = std::vector<std::string>{platform_.registry_key().public_key};
    o.clock = &clock_;
    o.timeout = 1;
    return o;
  }

  // A fresh loader per call, so nothing is carried in memory between loads and each one sees only
  // the cache and the registry.
  std::optional<std::string> load(const std::string& id, std::string url = "") {
    return base::run_coro([&]() -> boost::asio::awaitable<std::optional<std::string>> {
      PromptLoader loader(options(url));
      auto text = co_await loader.load(id);
      co_await loader.close();
      co_return text;
    }());
  }
  std::pair<std::optional<PromptMetadata>, std::string> load_with_metadata(const std::string& id) {
    PromptLoader loader(options());
    return base::run_coro(loader.load_with_metadata(id));
  }
  bj::object sync(std::string url = "") {
    PromptLoader loader(options(url));
    return base::run_coro(loader.sync_prompts());
  }
  // A missing or unparsable manifest reads as an empty object.
  bj::object manifest() { return base::json::parse_object(read(cache() / "manifest.json")).value_or(bj::object{}); }
  // A cache entry as a loader writes it: the file and its top-level record.
  void put_cached(const std::string& id, const std::string& text) {
    // Goes through PromptCache so the file and its manifest hash match, the way a loader leaves
    // them.
    PromptCache(cache(), clock_).save_blocking(id, text);
  }
  std::size_t list_requests() const { return platform_.requests_to("GET", PROMPT_LIST_PATH).size(); }
  std::size_t prompt_requests(const std::string& id) const {
    return platform_.requests_to("GET", std::string(PROMPT_PATH_PREFIX) + id).size();
  }

  base::TempDir tmp_;
  // The clock's fixed start time is what every updated_at and last_sync value in the expected
  // manifests shows.
  base::FakeClock clock_{base::utc_epoch(2026, 3, 1, 12, 0, 0), 1000, base::FakeClock::Calendar::utc};
  fakes::FakeWebPlatform platform_;
};

TEST_F(PromptStoreTest, AListHitIsUsedAndCachedInTheLoadersShape) {
  serve(bj::array{row("tabby", REMOTE)});
  base::LogCapture log("lumaro.agent-config.prompts");
  // The prompt comes from the list row itself, so no single-prompt request is made. The body keeps
  // the blank line after the fence.
  EXPECT_EQ(load("tabby"), "\n远端正文\n");
  EXPECT_TRUE(log.contains("从 Registry 获取提示词: tabby")) << log.text();
  EXPECT_EQ(prompt_requests("tabby"), 0u);

  EXPECT_EQ(read(cache() / "tabby.md"), REMOTE);
  EXPECT_EQ(base::json::dump(manifest()),
            R"({"tabby":{"updated_at":"2026-03-01T12:00:00+00:00","hash":")" + hash16(REMOTE) + R"("}})");
  // The manifest is written with two-space indentation, not as a single line.
  EXPECT_TRUE(read(cache() / "manifest.json").starts_with("{\n  \"tabby\": {\n    \"updated_at\""));

  // With the registry gone, the cached copy serves.
  platform_.stop();
  EXPECT_EQ(load("tabby"), "\n远端正文\n");
}

// A list row with an empty prompt leads to the single-prompt request. When that request answers
// 404, the cached copy is used.
TEST_F(PromptStoreTest, AnEmptyListPromptLeadsToTheSinglePromptThenA404ToTheCache) {
  serve(bj::array{row("llm", ""), row("tabby", "")});
  platform_.set_registry_prompt("llm", SINGLE);
  put_cached("tabby", CACHED);

  EXPECT_EQ(load("llm"), "单个正文\n");
  EXPECT_EQ(prompt_requests("llm"), 1u);
  EXPECT_EQ(read(cache() / "llm.md"), SINGLE);

  base::LogCapture log("lumaro.agent-config.prompts");
  EXPECT_EQ(load("tabby"), CACHED);  // the single prompt answers 404
  EXPECT_EQ(prompt_requests("tabby"), 1u);
  EXPECT_TRUE(log.contains("使用缓存提示词: tabby")) << log.text();
}

// For each kind of list failure, the cached copy is served and left unchanged, and no single
// request follows a failed list.
TEST_F(PromptStoreTest, FailedListsFallBackWithoutTheSingleRequest) {
  put_cached("tabby", CACHED);
  struct Case {
    const char* name;
    std::string url;
    RegistryMode mode;
    const char* warning;
  };
  const Case cases[] = {
      {"unreachable", "http://127.0.0.1:1", RegistryMode::ok, "Registry 不可达 ("},
      {"a redirect", "", RegistryMode::redirect_to_login, "从 Registry 获取提示词失败: HTTP 302"},
      {"an error status", "", RegistryMode::forbidden, "从 Registry 获取提示词失败: HTTP 403"},
      {"not JSON", "", RegistryMode::not_json, "从 Registry 获取提示词失败: "},
      {"a plain-http remote registry", "http://registry.example.com", RegistryMode::ok, "Registry 不可达 ("},
  };
  serve(bj::array{row("tabby", REMOTE)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.set_registry_mode(c.mode);
    base::LogCapture log("lumaro.agent-config.prompts");
    EXPECT_EQ(load("tabby", c.url), CACHED);
    EXPECT_TRUE(log.contains(c.warning)) << log.text();
    EXPECT_EQ(read(cache() / "tabby.md"), CACHED);
  }
  EXPECT_EQ(prompt_requests("tabby"), 0u);
  // Only the local registry was asked (the two remote ones never).
  EXPECT_EQ(list_requests(), 3u);
}

// Badly signed or unsigned answers, whether from the list or from a single request, change no
// cache file. So an app with a cached copy gets that copy, and one without gets its built-in
// prompt.
TEST_F(PromptStoreTest, UnverifiedAnswersAreNeitherUsedNorCached) {
  put_cached("tabby", CACHED);
  struct Case {
    const char* name;
    RegistryMode mode;
    bool from_list;
  };
  const Case cases[] = {
      {"list, bad signature", RegistryMode::bad_signature, true},
      {"list, no signature", RegistryMode::missing_signature, true},
      {"single, bad signature", RegistryMode::bad_signature, false},
      {"single, no signature", RegistryMode::missing_signature, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(bj::array{row("tabby", c.from_list ? REMOTE : "")});
    platform_.set_registry_prompt("tabby", REMOTE);
    platform_.set_registry_mode(c.mode);
    const std::size_t singles = prompt_requests("tabby");
    EXPECT_EQ(load("tabby"), CACHED);
    EXPECT_EQ(read(cache() / "tabby.md"), CACHED);
    // A list that fails its check is not followed by the single request.
    EXPECT_EQ(prompt_requests("tabby") - singles, c.from_list ? 0u : 1u);
    // Nothing cached: an app without a cached copy gets the built-in one.
    EXPECT_EQ(load("windsurf"), "# Windsurf\n");
    EXPECT_FALSE(fs::exists(cache() / "windsurf.md"));
  }
}

TEST_F(PromptStoreTest, AChangedCachedTextGivesWayToTheBuiltInFile) {
  put_cached("tabby", CACHED);
  // Overwriting the file after put_cached leaves its manifest hash stale, so the cached copy is
  // rejected and the built-in file answers.
  write(cache() / "tabby.md", "被改过的缓存\n");
  platform_.stop();
  base::LogCapture log("lumaro.agent-config.prompts");
  EXPECT_EQ(load("tabby"), "内置正文\n");
  EXPECT_TRUE(log.contains("使用内置提示词: tabby")) << log.text();

  // With no source at all, load gives std::nullopt and logs that no prompt was found.
  EXPECT_EQ(load("nothing"), std::nullopt);
  EXPECT_TRUE(log.contains("未找到 nothing 的 System Prompt")) << log.text();
}

// Files named x.md sit just outside the prompt and cache folders, so a load that resolved any of
// these ids to a path would find text. Each load must give nothing.
TEST_F(PromptStoreTest, PathLikeIdsFormNoPath) {
  write(tmp_.path() / "x.md", "outside\n");
  write(home() / ".kato" / "x.md", "outside\n");
  platform_.stop();
  for (const char* id : {"../x", "../../x", "..", ".", "a/../../x"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(load(id), std::nullopt);
  }
}

TEST_F(PromptStoreTest, RegistryRowsWithPathLikeIdsAreNotCached) {
  serve(bj::array{row("../x", "evil"), row("tabby", REMOTE)});
  // total counts both rows, and synced counts only the row that could be written.
  EXPECT_EQ(base::json::dump(sync()), R"({"synced":1,"total":2,"status":"ok"})");
  EXPECT_FALSE(fs::exists(home() / ".kato" / "x.md"));
  EXPECT_EQ(read(cache() / "tabby.md"), REMOTE);
}

// The first load goes out without a cookie. Once a session is saved, the same registry receives it
// as the lu_session cookie.
TEST_F(PromptStoreTest, TheSessionGoesOnlyToAnAllowedRegistry) {
  serve(bj::array{row("tabby", REMOTE)});
  platform_.set_registry_apps("tok", bj::array{row("tabby", REMOTE)});
  EXPECT_TRUE(load("tabby").has_value());
  sign_in("tok");
  EXPECT_TRUE(load("tabby").has_value());
  const auto sent = platform_.requests_to("GET", PROMPT_LIST_PATH);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("cookie"), std::nullopt);
  EXPECT_EQ(sent[1].header("cookie"), "lu_session=tok");
}

// A prompt that is only front matter loads as its whole text, but its parsed body is empty. A
// prompt without front matter gets metadata named after its id.
TEST_F(PromptStoreTest, APromptOfOnlyFrontMatterIsReturnedWhole) {
  const std::string only = "---\napp_id: tabby\nname: 只有头\n---\n";
  serve(bj::array{row("tabby", only), row("plain", "纯文本\n")});
  EXPECT_EQ(load("tabby"), only);
  const auto [metadata, body] = load_with_metadata("tabby");
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->name, "只有头");
  EXPECT_EQ(body, "");

  const auto [plain, plain_body] = load_with_metadata("plain");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->app_id, "plain");
  EXPECT_EQ(plain->name, "plain");
  EXPECT_EQ(plain_body, "纯文本\n");
  EXPECT_EQ(load_with_metadata("nothing").first, std::nullopt);
}

TEST_F(PromptStoreTest, SyncStatuses) {
  struct Case {
    const char* name;
    std::string url;
    RegistryMode mode;
    const char* answer;
  };
  const Case cases[] = {
      {"ok", "", RegistryMode::ok, R"({"synced":2,"total":3,"status":"ok"})"},
      {"an error status", "", RegistryMode::unauthorized, R"({"synced":0,"total":0,"status":"unreachable"})"},
      {"a plain-http remote registry", "http://registry.example.com", RegistryMode::ok,
       R"({"synced":0,"total":0,"status":"unreachable"})"},
      {"a bad signature", "", RegistryMode::bad_signature,
       R"({"synced":0,"total":0,"status":"error: 应答签名校验未通过"})"},
      {"not JSON", "", RegistryMode::not_json, R"({"synced":0,"total":0,"status":"error: 应答不是 JSON 对象"})"},
  };
  // "empty" has no prompt, so the ok case reports 2 synced out of 3 rows.
  serve(bj::array{row("tabby", REMOTE), row("llm", SINGLE), row("empty", "")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache is cleared before each case, so only the ok case can leave a prompt file behind.
    fs::remove_all(cache());
    platform_.set_registry_mode(c.mode);
    EXPECT_EQ(base::json::dump(sync(c.url)), c.answer);
    EXPECT_EQ(fs::exists(cache() / "tabby.md"), std::string_view(c.name) == "ok");
  }
  // An unreachable local port reports an "error: " status rather than "unreachable", with nothing
  // synced.
  const bj::object out = sync("http://127.0.0.1:1");
  EXPECT_EQ(out.at("synced"), 0);
  EXPECT_TRUE(std::string_view(out.at("status").as_string()).starts_with("error: ")) << base::json::dump(out);
}

TEST_F(PromptStoreTest, PromptIdsJoinBuiltInNamesAndRegistryIds) {
  // The row without an id is dropped, while a row with an empty prompt still counts. Ids from the
  // list and built-in file names merge sorted and without duplicates.
  serve(bj::array{row("tabby", ""), row("opencode", REMOTE), bj::object{{"name", "无 id"}}});
  PromptLoader loader(options());
  EXPECT_EQ(base::run_coro(loader.load_all_prompt_ids()), (std::vector<std::string>{"opencode", "tabby", "windsurf"}));
  platform_.stop();
  // With the platform stopped, only the built-in file names remain.
  EXPECT_EQ(load_all_prompt_ids_blocking(options()), (std::vector<std::string>{"tabby", "windsurf"}));
}

// refresh writes the manifest with last_sync, sync_status, prompt_count and a prompts map. Later
// loads add their own top-level records without changing those keys.
TEST_F(PromptStoreTest, ManifestKeysOfTheFullDownloadAreNeverReplaced) {
  serve(bj::array{row("tabby", REMOTE), row("llm", SINGLE)});
  ConfigPromptRegistry registry(options());
  base::LogCapture log("lumaro.agent-config.prompt-registry");
  ASSERT_TRUE(base::run_coro(registry.refresh()));
  EXPECT_TRUE(log.contains("Prompt 同步成功: 2 个")) << log.text();
  const bj::object full = manifest();
  EXPECT_EQ(base::json::dump(full),
            R"({"last_sync":"2026-03-01T12:00:00+00:00","sync_status":"up_to_date","prompt_count":2,"prompts":{)"
            R"("tabby":{"updated_at":"2026-03-01T12:00:00+00:00","hash":")" +
                hash16(REMOTE) + R"("},"llm":{"updated_at":"2026-03-01T12:00:00+00:00","hash":")" + hash16(SINGLE) +
                R"("}}})");

  // A later load adds one top-level key beside the full download's.
  const std::string newer = "---\napp_id: tabby\n---\n更新\n";
  serve(bj::array{row("tabby", newer), row("prompts", "叫 prompts 的应用\n"), row("last_sync", "x")});
  EXPECT_EQ(load("tabby"), "更新\n");
  bj::object after = manifest();
  // The full download's four keys plus the new top-level record for the app that was loaded.
  EXPECT_EQ(after.size(), 5u);
  EXPECT_EQ(after.at("tabby").at("hash").as_string(), hash16(newer));
  EXPECT_EQ(after.at("last_sync"), full.at("last_sync"));

  // Apps named like the manifest's own keys are recorded under `prompts`.
  EXPECT_EQ(load("prompts"), "叫 prompts 的应用\n");
  EXPECT_EQ(load("last_sync"), "x");
  after = manifest();
  EXPECT_EQ(after.at("prompt_count"), 2);
  EXPECT_EQ(after.at("last_sync"), full.at("last_sync"));
  EXPECT_EQ(after.at("prompts").at("prompts").at("hash").as_string(), hash16("叫 prompts 的应用\n"));
  EXPECT_EQ(after.at("prompts").at("last_sync").at("hash").as_string(), hash16("x"));

  // Every cached prompt still passes its check.
  platform_.stop();
  EXPECT_EQ(load("tabby"), "更新\n");
  EXPECT_EQ(load("llm"), "单个正文\n");
  EXPECT_EQ(load("prompts"), "叫 prompts 的应用\n");
}

// A held lock on manifest.json keeps the saver thread waiting. A key written by another party
// during that wait survives, because the saver reads the manifest only after it gets the lock.
TEST_F(PromptStoreTest, ManifestUpdatesWaitForItsLockAndKeepOthersKeys) {
  put_cached("tabby", CACHED);
  std::optional<base::files::FileLock> held;
  held.emplace(cache() / "manifest.json");
  std::thread saver([&] { put_cached("llm", SINGLE); });
  EXPECT_TRUE(fakes::eventually([&] { return fakes::lock_waited_on(held->lock_path()); }));
  EXPECT_FALSE(manifest().contains("llm"));  // still waiting for the lock
  // Another writer's key, added while the saver waits: kept, since the
  // saver reads the manifest only once it holds the lock.
  bj::object m = manifest();
  m["windsurf"] = bj::object{{"updated_at", "x"}, {"hash", hash16("w")}};
  base::files::atomic_write_blocking(cache() / "manifest.json", base::json::dump(m));
  // Releasing the lock lets the saver finish, and join waits for its write to complete.
  held.reset();
  saver.join();
  const bj::object after = manifest();
  EXPECT_TRUE(after.contains("tabby") && after.contains("llm") && after.contains("windsurf"))
      << base::json::dump(after);
}

// Manifest values that are not records do not prevent other entries from serving. A file without a
// record gives nothing until put_cached writes one.
TEST_F(PromptStoreTest, AManifestWithValuesThatAreNotRecordsStillServes) {
  put_cached("tabby", CACHED);
  bj::object m = manifest();
  m["llm"] = "not a record";
  m["prompts"] = bj::array{1, 2};
  base::files::atomic_write_blocking(cache() / "manifest.json", base::json::dump(m));
  write(cache() / "llm.md", "无记录\n");
  platform_.stop();
  EXPECT_EQ(load("tabby"), CACHED);
  EXPECT_EQ(load("llm"), std::nullopt);
  put_cached("llm", "有记录\n");
  EXPECT_EQ(load("llm"), "有记录\n");
}

TEST_F(PromptStoreTest, RefreshFailures) {
  struct Case {
    const char* name;
    RegistryMode mode;
  };
  const Case cases[] = {{"empty list", RegistryMode::empty_list},
                        {"bad signature", RegistryMode::bad_signature},
                        {"no signature", RegistryMode::missing_signature},
                        {"redirect", RegistryMode::redirect_to_login}};
  // The rows are served in every case, so only the mode decides that refresh fails and no prompt
  // file is written.
  serve(bj::array{row("tabby", REMOTE)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.set_registry_mode(c.mode);
    ConfigPromptRegistry registry(options());
    EXPECT_FALSE(base::run_coro(registry.refresh()));
    EXPECT_FALSE(fs::exists(cache() / "tabby.md"));
  }
}

TEST_F(PromptStoreTest, IndexOverlaysRemoteOnBuiltInAndGetFollowsItsOrder) {
  // One row has a prompt without front matter and a custom member, and one row has no prompt at
  // all. A cache-only prompt also exists, so the index and get can be compared.
  serve(bj::array{row("tabby", REMOTE),
                  row("opencode", "无头正文", bj::object{{"protocols", bj::array{"openai"}}, {"config_method", ""}}),
                  row("no-prompt", "")});
  write(cache() / "cached-only.md", "---\napp_id: cached-only\nname: 缓存的\n---\n");
  ConfigPromptRegistry registry(options());

  const auto all = base::run_coro(registry.list_all());
  std::vector<std::string> names;
  for (const auto& m : all) names.push_back(m.app_id + "=" + m.name);
  // The row without a prompt is missing, and the cache-only prompt is not in the index. The
  // built-in file without front matter is named after its file.
  EXPECT_EQ(names, (std::vector<std::string>{"opencode=opencode 名", "tabby=Tabby 远端", "windsurf=windsurf"}));
  EXPECT_EQ(all[0].protocols, std::vector<std::string>{"openai"});
  // The row's empty config_method is read as "file".
  EXPECT_EQ(all[0].config_method, "file");
  EXPECT_EQ(all[1].version, "2.0");

  const auto name_of = [&](const std::string& id) {
    auto m = base::run_coro(registry.get(id));
    return m ? m->name : std::string("<none>");
  };
  EXPECT_EQ(name_of("tabby"), "Tabby 远端");
  EXPECT_EQ(name_of("windsurf"), "windsurf");
  // get reaches the cache after the remote index and the built-in scan.
  EXPECT_EQ(name_of("cached-only"), "缓存的");
  EXPECT_EQ(name_of("no-prompt"), "<none>");
  EXPECT_EQ(name_of("../prompts/tabby"), "<none>");
  EXPECT_TRUE(base::run_coro(registry.agent_mode_available("windsurf")));
  // The remote index is asked once per object.
  EXPECT_EQ(list_requests(), 1u);

  // Without the registry, the built-in record.
  platform_.stop();
  ConfigPromptRegistry offline(options());
  // A new object with the platform stopped has no remote index, so the built-in record answers.
  EXPECT_EQ(base::run_coro(offline.get("tabby"))->name, "Tabby 内置");
}

TEST_F(PromptStoreTest, TheDashboardStoreAnswersMapsWithContent) {
  serve(bj::array{row("tabby", REMOTE)});
  RegistryPromptStore store(options());
  const bj::array list = store.list_prompts_blocking();
  // The registry row and the other built-in file make two entries, and list entries carry no
  // content.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("app_id"), "tabby");
  EXPECT_FALSE(list[0].as_object().contains("content"));

  const auto prompt = store.get_prompt_blocking("tabby");
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(prompt->at("name"), "Tabby 远端");
  // Content is the body with surrounding whitespace removed.
  EXPECT_EQ(prompt->at("content"), "远端正文");
  EXPECT_EQ(store.get_prompt_blocking("windsurf")->at("content"), "# Windsurf");
  EXPECT_EQ(store.get_prompt_blocking("nothing"), std::nullopt);
}

// The prompts that ship with the program: claude-code, codex-cli and every
// catalogue app configured by file or command without a built-in script
// (besides those, apps the dashboard configures by script may have one),
// each with the front matter of its catalogue row, its configuration
// locations and the agent's working order.
TEST(BuiltinPrompts, FollowTheCatalogue) {
  // The two named ids, plus every catalogue app configured by "file" or "cli" that has no built-in
  // script, must each ship a prompt file.
  std::set<std::string> expected{"claude-code", "codex-cli"};
  for (const bj::object* app : auto_config::get_builtin_apps()) {
    const std::string id = base::json::get_string(*app, "id");
    const std::string method = base::json::get_string(*app, "config_method");
    if ((method == "file" || method == "cli") && !auto_config::get_builtin_config_script(id)) expected.insert(id);
  }
  std::set<std::string> found;
  for (const auto& file : fs::directory_iterator(builtin_prompts_dir())) found.insert(file.path().stem().string());
  for (const auto& id : expected) EXPECT_TRUE(found.contains(id)) << id;

  for (const auto& id : found) {
    SCOPED_TRACE(id);
    const auto prompt = PromptMetadataParser::parse_file_blocking(builtin_prompts_dir() / (id + ".md"));
    ASSERT_TRUE(prompt.has_value());
    const bj::object* app = auto_config::get_builtin_app(id);
    ASSERT_NE(app, nullptr);
    bj::object row = *app;
    // The catalogue row gets the id under app_id, so from_dict builds the metadata that the file's
    // front matter must equal.
    row["app_id"] = id;
    PromptMetadata from_catalogue = PromptMetadata::from_dict(row);
    // Beyond its row, each says where the app's configuration lives, which
    // is all the agent may write.
    PromptMetadata declared = prompt->metadata;
    EXPECT_FALSE(declared.config_paths.empty());
    // commands and config_paths are not in the catalogue row, so they are cleared before the
    // comparison, after checking that config_paths is not empty.
    declared.commands.clear();
    declared.config_paths.clear();
    EXPECT_EQ(declared, from_catalogue);

    const std::string& body = prompt->content;
    const auto at = [&](std::string_view needle) { return body.find(needle); };
    for (const char* needle : {"`os_info`", "`snapshot_create`", "{{api_key}}", "{{base_url", "```json", "\"success\""})
      EXPECT_NE(at(needle), std::string::npos) << needle;
    // The steps: explore, the snapshot, the changes, the check.
    const std::size_t explore = at("### 1."), snapshot = at("### 2."), change = at("### 3."), verify = at("### 4.");
    ASSERT_NE(verify, std::string::npos);
    EXPECT_TRUE(explore < snapshot && snapshot < change && change < verify);
    EXPECT_LT(body.find("`os_info`", explore), snapshot);
    EXPECT_LT(body.find("`snapshot_create`", snapshot), change);
    // What the app needs to work, as its row says, is named to the model.
    const auto_config::AppInfo info = auto_config::AppInfo::from_dict(*app);
    for (const std::string& member : info.needed_members)
      EXPECT_NE(at("`" + member.substr(0, member.find('=')) + "`"), std::string::npos) << member;
    if (!info.check_command.empty()) {
      EXPECT_NE(at("`" + info.check_command + "`"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace lumaro::agent_config
