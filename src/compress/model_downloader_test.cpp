#include "compress/model_downloader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "compress/headroom.h"
#include "compress/runtime.h"
#include "fakes/fake_hub.h"
#include "stats/test_support.h"

namespace lumaro::compress {
namespace {

namespace fs = std::filesystem;
using stats::testing_support::TempDir;

const std::string REV = "0123456789abcdef0123456789abcdef01234567";

fakes::FakeHub::Repo kompress_repo() {
  fakes::FakeHub::Repo repo;
  repo.revision = REV;
  repo.files["merged.pt"] = {std::string(70000, 'm'), true, "", 0};
  repo.files["onnx/kompress-int8-wo.onnx"] = {std::string(50000, 'o'), true, "", 0};
  repo.files["tokenizer.json"] = {R"({"t":1})", false, "", 0};
  repo.files["tokenizer_config.json"] = {R"({"c":1})", false, "", 0};
  repo.files["config.json"] = {R"({"x":1})", false, "", 0};
  return repo;
}

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mirror_.add_repo(std::string(headroom::DEFAULT_TEXT_MODEL_REPO), kompress_repo());
    origin_.add_repo(std::string(headroom::DEFAULT_TEXT_MODEL_REPO), kompress_repo());
    HubEnvironment env;
    env.mirror = mirror_.url();
    env.default_hub = origin_.url();
    env.endpoint = mirror_.url();
    env.hub_cache = dir_ / "hub";
    runtime_.set_hub(env);
  }

  DownloaderOptions options() {
    DownloaderOptions o;
    o.data_dir = dir_.path();
    o.pause = [this](double s) {
      std::lock_guard lock(mu_);
      pauses_.push_back(s);
    };
    o.runtime_available = [](const ModelSpec&) { return true; };
    o.on_queue_done = [this] { ++queue_done_; };
    return o;
  }
  fs::path snapshot(const std::string& file) {
    return repo_cache_dir(dir_ / "hub", headroom::DEFAULT_TEXT_MODEL_REPO) / "snapshots" / REV / file;
  }

  TempDir dir_;
  fakes::FakeHub mirror_;
  fakes::FakeHub origin_;
  download::DownloadManager registry_;
  CompressRuntime runtime_{HubEnvironment{}};  // capabilities: backend "none", every kompress file
  std::mutex mu_;
  std::vector<double> pauses_;
  std::atomic<int> queue_done_{0};
};

TEST_F(DownloaderTest, DownloadsEveryFilePinnedAndCheckedIntoTheCache) {
  ModelDownloader d(runtime_, registry_, options());
  EXPECT_EQ(d.enqueue({"kompress", "nonsense"}), std::vector<std::string>{"kompress"});
  d.wait_idle_blocking();
  auto p = d.progress_of("kompress");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, "completed") << p->error.value_or("");
  EXPECT_EQ(p->files_done, 5);
  EXPECT_EQ(p->bytes_total, 70000 + 50000 + 7 + 7 + 7) << "sizes from the repository information";
  EXPECT_EQ(p->percent(), 100);
  EXPECT_EQ(base::files::read_text_blocking(snapshot("onnx/kompress-int8-wo.onnx")), std::string(50000, 'o'));
  EXPECT_EQ(base::files::read_text_blocking(snapshot("../../refs/main")), REV);
  EXPECT_EQ(queue_done_, 1);
  auto tasks = registry_.get_all_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].as_object().at("status"), "completed");
  EXPECT_TRUE(d.is_cached_blocking(*get_spec("kompress")));
  EXPECT_TRUE(d.enqueue({"kompress"}).empty()) << "a completed model was queued again";
  EXPECT_TRUE(origin_.file_requests().empty());
}

TEST_F(DownloaderTest, AFailureOnTheMirrorSwitchesToTheDefaultHubForTheRest) {
  auto repo = kompress_repo();
  repo.files["merged.pt"].fail_next = 1;
  mirror_.add_repo(std::string(headroom::DEFAULT_TEXT_MODEL_REPO), repo);
  ModelDownloader d(runtime_, registry_, options());
  d.enqueue({"kompress"});
  d.wait_idle_blocking();
  EXPECT_EQ(d.progress_of("kompress")->status, "completed");
  EXPECT_EQ(mirror_.file_requests(), std::vector<std::string>{"merged.pt"});
  EXPECT_EQ(origin_.file_requests().front(), "merged.pt");
  EXPECT_EQ(origin_.file_requests().size(), 5u) << "later files left the default hub";
  EXPECT_EQ(pauses_, std::vector<double>{1.0});
}

TEST_F(DownloaderTest, ThreeFailuresFailTheModelAndTheNextOneStarts) {
  auto repo = kompress_repo();
  repo.files["merged.pt"].fail_next = 10;
  mirror_.add_repo(std::string(headroom::DEFAULT_TEXT_MODEL_REPO), repo);
  origin_.add_repo(std::string(headroom::DEFAULT_TEXT_MODEL_REPO), repo);
  fakes::FakeHub::Repo router;
  router.revision = REV;
  router.files["model_quantized.onnx"] = {"q", true, "", 0};
  router.files["config.json"] = {"{}", false, "", 0};
  mirror_.add_repo("lumaro-ai/technique-router-onnx", router);
  origin_.add_repo("lumaro-ai/technique-router-onnx", router);

  ModelDownloader d(runtime_, registry_, options());
  d.enqueue({"kompress", "technique_router_onnx"});
  d.wait_idle_blocking();
  auto k = d.progress_of("kompress");
  EXPECT_EQ(k->status, "failed");
  EXPECT_TRUE(k->error->starts_with("merged.pt: HTTP 503")) << *k->error;
  EXPECT_TRUE(k->error->ends_with("(after 3 attempts)")) << *k->error;
  EXPECT_EQ(pauses_.size(), 2u);
  auto all = mirror_.file_requests();
  for (const auto& f : origin_.file_requests()) all.push_back(f);
  EXPECT_EQ(std::count(all.begin(), all.end(), "merged.pt"), 3);
  EXPECT_EQ(std::count(all.begin(), all.end(), "tokenizer.json"), 0) << "later files of a failed model were tried";
  EXPECT_EQ(d.progress_of("technique_router_onnx")->status, "completed");
}

TEST_F(DownloaderTest, TimeLimitsAbortHungTransfers) {
  // Both hubs hang longer than the limits allow (short limits stand in for
  // 30 s and 600 s): a limit that only stopped waiting, not the transfer,
  // would see the answers arrive and the model complete.
  for (auto* hub : {&mirror_, &origin_}) {
    auto repo = kompress_repo();
    repo.info_stall_seconds = 2;
    repo.files["merged.pt"].stall_seconds = 2;
    hub->add_repo(std::string(headroom::DEFAULT_TEXT_MODEL_REPO), repo);
  }
  auto o = options();
  o.info_timeout = 0.2;
  o.file_timeout = 0.2;
  ModelDownloader d(runtime_, registry_, o);
  d.enqueue({"kompress"});
  d.wait_idle_blocking();
  auto p = d.progress_of("kompress");
  EXPECT_EQ(p->status, "failed");
  EXPECT_EQ(p->error, "merged.pt: timeout after 0.2s (after 3 attempts)");
  // The sizes never came: the registry's estimate stands.
  EXPECT_EQ(p->bytes_total, get_spec("kompress")->size_mb * 1048576);
  EXPECT_EQ(pauses_.size(), 2u);
}

TEST_F(DownloaderTest, AFileWhoseHashDoesNotMatchIsRefusedAndLeavesNothing) {
  for (auto* hub : {&mirror_, &origin_}) {
    auto repo = kompress_repo();
    repo.files["config.json"].served = R"({"x":2})";
    repo.files["merged.pt"].served = std::string(70000, 'X');
    hub->add_repo(std::string(headroom::DEFAULT_TEXT_MODEL_REPO), repo);
  }
  ModelDownloader d(runtime_, registry_, options());
  d.enqueue({"kompress"});
  d.wait_idle_blocking();
  auto p = d.progress_of("kompress");
  EXPECT_EQ(p->status, "failed");
  EXPECT_NE(p->error->find("hash mismatch"), std::string::npos) << *p->error;
  auto blobs = repo_cache_dir(dir_ / "hub", headroom::DEFAULT_TEXT_MODEL_REPO) / "blobs";
  for (const auto& e : fs::directory_iterator(blobs))
    EXPECT_TRUE(e.path().extension() == ".lock") << e.path() << " left behind";
}

TEST_F(DownloaderTest, ModelsNoRuntimeHereCanLoadAreReportedNotFetched) {
  auto o = options();
  o.runtime_available = nullptr;
  ModelDownloader d(runtime_, registry_, o);
  EXPECT_TRUE(d.enqueue({"modernbert"}).empty());
  auto p = d.progress_of("modernbert");
  EXPECT_EQ(p->status, "failed");
  EXPECT_EQ(p->error, "runtime not available in this build: onnx");
  EXPECT_TRUE(mirror_.file_requests().empty());
}

TEST_F(DownloaderTest, PendingDownloadsSurviveARestart) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false, paused = false;
  auto o = options();
  auto repo = kompress_repo();
  repo.files["merged.pt"].fail_next = 1;
  mirror_.add_repo(std::string(headroom::DEFAULT_TEXT_MODEL_REPO), repo);
  o.pause = [&](double) {
    std::unique_lock lock(m);
    paused = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  {
    ModelDownloader first(runtime_, registry_, o);
    first.enqueue({"kompress"});
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return paused; });
    }
    EXPECT_TRUE(first.is_any_downloading());
    first.save_pending_state_blocking();
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    first.stop_blocking();
  }
  auto keys = ModelDownloader::load_pending_state_blocking(dir_.path());
  EXPECT_EQ(keys, std::vector<std::string>{"kompress"});
  ModelDownloader second(runtime_, registry_, options());
  EXPECT_EQ(second.enqueue_pending_blocking(keys), std::vector<std::string>{"kompress"});
  second.wait_idle_blocking();
  EXPECT_EQ(second.progress_of("kompress")->status, "completed");
  ModelDownloader::clear_pending_state_blocking(dir_.path());
  EXPECT_FALSE(fs::exists(dir_ / "pending_downloads.json"));

  base::files::atomic_write_blocking(dir_ / "pending_downloads.json", R"({"kompress": 1})");
  EXPECT_TRUE(ModelDownloader::load_pending_state_blocking(dir_.path()).empty());
  second.save_pending_state_blocking();  // nothing pending: the old file stays
  EXPECT_TRUE(fs::exists(dir_ / "pending_downloads.json"));
}

TEST_F(DownloaderTest, TwoDownloadersShareOneCache) {
  ModelDownloader a(runtime_, registry_, options()), b(runtime_, registry_, options());
  std::thread ta([&] { a.enqueue({"kompress"}); });
  std::thread tb([&] { b.enqueue({"kompress"}); });
  ta.join();
  tb.join();
  a.wait_idle_blocking();
  b.wait_idle_blocking();
  EXPECT_EQ(a.progress_of("kompress")->status, "completed") << a.progress_of("kompress")->error.value_or("");
  EXPECT_EQ(b.progress_of("kompress")->status, "completed") << b.progress_of("kompress")->error.value_or("");
  EXPECT_EQ(base::files::read_text_blocking(snapshot("merged.pt")), std::string(70000, 'm'));
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "hub")) EXPECT_NE(e.path().extension(), ".incomplete");
}

TEST_F(DownloaderTest, FeatureQueueSkipsCachedModelsAndClearingRemovesThem) {
  ModelDownloader d(runtime_, registry_, options());
  d.enqueue({"kompress"});
  d.wait_idle_blocking();
  ModelDownloader fresh(runtime_, registry_, options());
  EXPECT_TRUE(fresh.enqueue_for_feature_blocking("feat_text_compress") == std::vector<std::string>{} ||
              fresh.progress_of("kompress")->status == "completed");
  EXPECT_EQ(fresh.progress_of("kompress")->status, "completed");
  EXPECT_TRUE(fresh.clear_model_cache_blocking(headroom::DEFAULT_TEXT_MODEL_REPO));
  EXPECT_FALSE(fresh.clear_model_cache_blocking(headroom::DEFAULT_TEXT_MODEL_REPO));
  EXPECT_FALSE(fresh.is_cached_blocking(*get_spec("kompress")));
}

TEST_F(DownloaderTest, TheBuiltInTextModelValidatesAndNeedsNoRepair) {
  EXPECT_TRUE(ModelDownloader::validate_kompress_model());
  EXPECT_TRUE(ModelDownloader::validate_kompress_model("mps"));
  ModelDownloader d(runtime_, registry_, options());
  EXPECT_FALSE(d.repair_kompress_model_blocking());
  EXPECT_FALSE(d.progress_of("kompress"));
  EXPECT_TRUE(mirror_.file_requests().empty());
}

TEST(ModelRegistryTest, FilesPerBackendAndPercent) {
  EXPECT_EQ(files_for_backend("onnx_cpu"), (std::vector<std::string>{"onnx/kompress-int8-wo.onnx", "tokenizer.json",
                                                                     "tokenizer_config.json", "config.json"}));
  EXPECT_EQ(files_for_backend("none").size(), 5u);
  EXPECT_EQ(files_for_backend("pytorch").front(), "merged.pt");
  std::vector<std::string> image;
  for (const auto* s : models_for_feature("feat_image_compress")) image.push_back(s->key);
  EXPECT_EQ(image, (std::vector<std::string>{"technique_router_onnx", "siglip", "technique_router"}));
  struct Case {
    std::int64_t done, total;
    int percent;
  } cases[] = {{5, 0, 0}, {50, 100, 50}, {300, 100, 100}, {1, 3, 33}};
  for (const auto& c : cases) {
    DownloadProgress p;
    p.bytes_downloaded = c.done;
    p.bytes_total = c.total;
    EXPECT_EQ(p.percent(), c.percent);
  }
}

}  // namespace
}  // namespace lumaro::compress
