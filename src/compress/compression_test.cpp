/*
 * Tests compression start-up with temporary directories and a fresh statistics database:
 * construction and start with the built-in library, the repair of refs in hub caches, which
 * environment variable marks a hub cache as named by the user, and how a forced backend maps to a
 * device in the environment report. Each start is followed by stop_blocking(), which joins the
 * start-up thread before results are checked.
 */
#include "compress/compression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "stats/test_support.h"

namespace lumaro::compress {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using stats::testing_support::TempDir;

// Before start() no capabilities exist; afterwards the built-in compressor is ready, so no model
// download reaches the downloader or the download manager.
TEST(CompressStartup, GatewayStartUpMakesCompressionWorkWithTheBuiltInCompressor) {
  TempDir dir;
  HubEnvironment env;
  env.hub_cache = dir / "hub";
  auto db = std::make_shared<stats::Connection>(dir / "stats.db", stats::open_database_blocking(dir / "stats.db"));
  download::DownloadManager downloads;
  Compression compression(db, downloads, dir.path(), env);
  EXPECT_FALSE(compression.engine().store().get_settings_blocking().enabled) << "no GPU probe succeeds here";
  EXPECT_FALSE(compression.runtime().capabilities()->text_compression) << "nothing before detection";

  compression.start(config::CompressConfig{});
  compression.stop_blocking();  // waits for the start-up thread

  const CompressRuntime& runtime = compression.runtime();
  auto caps = runtime.capabilities();
  EXPECT_TRUE(caps->text_compression);
  EXPECT_TRUE(caps->kompress_ready);
  EXPECT_FALSE(caps->image_compression);
  EXPECT_TRUE(runtime.headroom().is_available());
  EXPECT_EQ(runtime.hub().endpoint, std::string(HUB_MIRROR));
  EXPECT_TRUE(compression.downloader().get_progress().empty()) << "the built-in model was queued";
  EXPECT_TRUE(downloads.get_all_tasks().empty());
  // Now startup_ is no longer joinable, so only the downloader and the engine are stopped again.
  compression.stop_blocking();  // a second stop, as the destructor does, is harmless
}

// Snapshots are made in the order b, a, yet main points at a; a repository without snapshots gets
// no refs. Then refs is removed and the repository made read-only, so the repair cannot write
// there and must not throw.
TEST(CompressStartup, RefsRepairPointsMainAtTheFirstSnapshotAndSurvivesAReadOnlyCache) {
  TempDir dir;
  fs::path repo = dir / "hub" / "models--org--name";
  fs::create_directories(repo / "snapshots" / "b");
  fs::create_directories(repo / "snapshots" / "a");
  fs::create_directories(dir / "hub" / "models--org--empty" / "snapshots");
  repair_refs_blocking(dir / "hub");
  EXPECT_EQ(base::files::read_text_blocking(repo / "refs" / "main"), "a");
  EXPECT_FALSE(fs::exists(dir / "hub" / "models--org--empty" / "refs"));

  fs::remove_all(repo / "refs");
  fs::permissions(repo, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_NO_THROW(repair_refs_blocking(dir / "hub"));
  // Write access comes back so the temporary directory can be removed.
  fs::permissions(repo, fs::perms::owner_all);
  repair_refs_blocking(dir / "missing");  // no folder, no error
}

// Other programs keep their models in the default per-user hub cache: start-up
// repairs refs only in the shipped cache and in a cache the user named.
TEST(CompressStartup, StartLeavesTheDefaultHubCacheAlone) {
  // Without the user's name on the cache, its refs stay as they are; with it, an existing main is
  // rewritten to the first snapshot and a missing refs is created. The shipped cache is repaired
  // in both runs.
  for (bool named_by_user : {false, true}) {
    TempDir dir;
    fs::path repo = dir / "hub" / "models--other--model";
    fs::create_directories(repo / "snapshots" / "aaa111");
    fs::create_directories(repo / "snapshots" / "bbb222");
    base::files::ensure_dir_blocking(repo / "refs");
    base::files::atomic_write_blocking(repo / "refs" / "main", "bbb222", 0644);
    fs::create_directories(dir / "hub" / "models--other--noref" / "snapshots" / "ccc333");
    fs::path shipped_repo = dir / "shipped" / "models--ours--model";
    fs::create_directories(shipped_repo / "snapshots" / "ddd444");

    HubEnvironment env;
    env.hub_cache = dir / "hub";
    env.hub_cache_set_by_user = named_by_user;
    auto db = std::make_shared<stats::Connection>(dir / "stats.db", stats::open_database_blocking(dir / "stats.db"));
    download::DownloadManager downloads;
    Compression compression(db, downloads, dir.path(), env);
    compression.start(config::CompressConfig{}, dir / "shipped");
    compression.stop_blocking();

    EXPECT_EQ(base::files::read_text_blocking(repo / "refs" / "main"), named_by_user ? "aaa111" : "bbb222");
    EXPECT_EQ(fs::exists(dir / "hub" / "models--other--noref" / "refs"), named_by_user);
    EXPECT_EQ(base::files::read_text_blocking(shipped_repo / "refs" / "main"), "ddd444");
  }
}

TEST(CompressStartup, OnlyHuggingfaceHubCacheCountsAsNamedByTheUser) {
  struct Case {
    const char* hub_cache;
    const char* hf_home;
    bool named;
  } cases[] = {{"/srv/hub", nullptr, true}, {nullptr, "/srv/hf", false}, {nullptr, nullptr, false}};
  for (const auto& c : cases) {
    // These calls change the process's environment, so both variables are unset after the loop for
    // the tests that follow.
    c.hub_cache ? setenv("HUGGINGFACE_HUB_CACHE", c.hub_cache, 1) : unsetenv("HUGGINGFACE_HUB_CACHE");
    c.hf_home ? setenv("HF_HOME", c.hf_home, 1) : unsetenv("HF_HOME");
    EXPECT_EQ(hub_environment_from_process().hub_cache_set_by_user, c.named) << (c.hub_cache ? c.hub_cache : "-");
  }
  unsetenv("HUGGINGFACE_HUB_CACHE");
  unsetenv("HF_HOME");
}

// Expected: a padded upper-case name is trimmed and lower-cased, an unknown name is kept with no
// device, and auto or empty finds no backend here.
TEST(CompressStartup, ForcedBackendPicksItsDeviceAndTheReportSaysWhatIsMissing) {
  struct Case {
    const char* forced;
    const char* backend;
    const char* device;
  } cases[] = {{" ONNX ", "onnx", "cpu"},
               {"pytorch_mps", "pytorch_mps", "mps"},
               {"weird", "weird", "none"},
               {"auto", "none", "none"},
               {"", "none", "none"}};
  for (const auto& c : cases) {
    HubEnvironment env;
    env.backend = c.forced;
    // A hub cache that does not exist, so no cached model enters the report.
    env.hub_cache = "/nonexistent";
    auto report = detect_environment_blocking(env);
    EXPECT_EQ(report.best_backend, c.backend) << c.forced;
    EXPECT_EQ(report.device, c.device) << c.forced;
  }
  HubEnvironment plain;
  plain.hub_cache = "/nonexistent";
  auto dict = detect_environment_blocking(plain).to_dict();
  // Torch is reported null while kompress is reported present even with no hub cache.
  EXPECT_TRUE(dict.at("dependencies").as_object().at("torch").is_null());
  EXPECT_EQ(dict.at("models").as_object().at("kompress"), true);
  // The notes name the active backend, our library, once.
  const auto& notes = dict.at("notes").as_array();
  auto naming = std::count_if(notes.begin(), notes.end(), [](const bj::value& n) {
    return n.as_string().find("Active compression backend: the built-in rule-based library") != bj::string::npos;
  });
  EXPECT_EQ(naming, 1);
}

}  // namespace
}  // namespace lumaro::compress
