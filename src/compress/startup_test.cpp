#include "compress/startup.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "compress/adapter.h"
#include "compress/capabilities.h"
#include "compress/env_detect.h"
#include "compress/model_downloader.h"
#include "fakes/run_coro.h"
#include "stats/test_support.h"

namespace lumaro::compress {
namespace {

namespace fs = std::filesystem;
using stats::testing_support::TempDir;

TEST(CompressStartup, GatewayStartUpMakesCompressionWorkWithTheBuiltInCompressor) {
  TempDir dir;
  HubEnvironment env;
  env.hub_cache = dir / "hub";
  set_hub_environment(env);
  auto db = std::make_shared<stats::Connection>(dir / "stats.db", stats::open_database(dir / "stats.db"));
  auto engine = init_compress_store_and_engine(db);
  EXPECT_FALSE(engine->store().get_settings().enabled) << "no GPU probe succeeds here";

  start_compression(config::CompressConfig{}, dir.path());
  stop_compression();  // waits for the start-up thread

  auto caps = get_capabilities();
  EXPECT_TRUE(caps->text_compression);
  EXPECT_TRUE(caps->kompress_ready);
  EXPECT_FALSE(caps->image_compression);
  EXPECT_TRUE(HeadroomClient::is_available());
  EXPECT_EQ(hub_environment().endpoint, std::string(HUB_MIRROR));
  EXPECT_TRUE(get_downloader(dir.path()).get_progress().empty()) << "the built-in model was queued";
  stop_downloader();
  EXPECT_THROW(get_engine(), std::runtime_error);
  HeadroomClient::reset_for_tests();
  set_capabilities(Capabilities{});
}

TEST(CompressStartup, RefsRepairPointsMainAtTheFirstSnapshotAndSurvivesAReadOnlyCache) {
  TempDir dir;
  fs::path repo = dir / "hub" / "models--org--name";
  fs::create_directories(repo / "snapshots" / "b");
  fs::create_directories(repo / "snapshots" / "a");
  fs::create_directories(dir / "hub" / "models--org--empty" / "snapshots");
  repair_refs(dir / "hub");
  EXPECT_EQ(base::files::read_text(repo / "refs" / "main"), "a");
  EXPECT_FALSE(fs::exists(dir / "hub" / "models--org--empty" / "refs"));

  fs::remove_all(repo / "refs");
  fs::permissions(repo, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_NO_THROW(repair_refs(dir / "hub"));
  fs::permissions(repo, fs::perms::owner_all);
  repair_refs(dir / "missing");  // no folder, no error
}

TEST(CompressStartup, ForcedBackendPicksItsDeviceAndTheReportSaysWhatIsMissing) {
  struct Case {
    const char* forced;
    const char* backend;
    const char* device;
  } cases[] = {{" ONNX ", "onnx", "cpu"}, {"pytorch_mps", "pytorch_mps", "mps"}, {"weird", "weird", "none"},
               {"auto", "none", "none"}, {"", "none", "none"}};
  for (const auto& c : cases) {
    HubEnvironment env;
    env.backend = c.forced;
    env.hub_cache = "/nonexistent";
    set_hub_environment(env);
    auto report = detect_environment();
    EXPECT_EQ(report.best_backend, c.backend) << c.forced;
    EXPECT_EQ(report.device, c.device) << c.forced;
  }
  auto dict = detect_environment().to_dict();
  EXPECT_TRUE(dict.at("dependencies").as_object().at("torch").is_null());
  EXPECT_EQ(dict.at("models").as_object().at("kompress"), true);
  set_hub_environment(HubEnvironment{});
}

}  // namespace
}  // namespace lumaro::compress
