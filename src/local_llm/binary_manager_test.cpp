/*
 * Tests BinaryManager against a fake file server that publishes a signed release, using a
 * temporary store and macOS tools that record their calls. Each test builds zips in memory and
 * runs a download coroutine to completion with run_coro. It then checks the returned JSON, the
 * files left in the store, the progress record and the server's request log. The cases cover
 * hardware detection on both platforms, reuse of a verified stored zip, refusal of unverified or
 * planted zips, bad recommendations and targets, re-extraction that keeps models, and library-set
 * repair from a local build.
 */
#include "local_llm/binary_manager.h"

#include "base/crypto.h"
#include "base/temp_dir.h"
#include "fakes/orvex_release.h"
#include "fakes/pool_teardown.h"
#include "fakes/run_coro.h"
#include "local_llm/progress.h"
#include "local_llm/run_cli.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <mutex>

namespace lumaro::local_llm {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;
using fakes::ZipMember;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Creates the parent folders and overwrites the file, so a test can plant files anywhere in the
// store.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// Records every install_name_tool call; answers otool from fixtures.
class RecordingMacTools : public MacTools {
 public:
  // Returns the first fixture, in insertion order, whose suffix ends the path; otherwise it
  // returns default_otool, which stays empty unless a test sets it.
  std::optional<std::string> otool_l(const fs::path& file) override {
    std::lock_guard lock(mu);
    otool_calls.push_back(file.string());
    for (const auto& [suffix, text] : otool_texts)
      if (file.string().ends_with(suffix)) return text;
    return default_otool;
  }
  // Records each call as its arguments joined by single spaces, e.g. "-add_rpath
  // @loader_path/../lib <server>", and always reports success.
  bool install_name_tool(const std::vector<std::string>& args) override {
    std::lock_guard lock(mu);
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    install_calls.push_back(line);
    return true;
  }
  std::string macos_version() override { return version; }

  // Guards the fixtures and logs, since run_blocking may call these tools from worker threads.
  std::mutex mu;
  // The host version given to compatibility checks; a minos of 15.0 is above it and 14.0 is below
  // it.
  std::string version = "14.5";
  std::vector<std::pair<std::string, std::string>> otool_texts;  // path suffix, text
  std::optional<std::string> default_otool;
  std::vector<std::string> otool_calls, install_calls;
};

// Builds text shaped like otool -l output: one LC_BUILD_VERSION command with the given minos, plus
// one LC_RPATH command for each rpath.
std::string otool_text(const std::string& minos, const std::vector<std::string>& rpaths = {}) {
  std::string t = "/some/file:\nLoad command 9\n      cmd LC_BUILD_VERSION\n  cmdsize 32\n platform 1\n    minos " +
                  minos + "\n      sdk 15.0\n";
  for (const auto& r : rpaths)
    t += "Load command 20\n          cmd LC_RPATH\n      cmdsize 48\n         path " + r + " (offset 12)\n";
  return t;
}

const char* detect = R"({"hardware":[{"name":"Apple M3","vram_mb":24576,"cpu_cores":8}],"cpu_cores":8})";
std::string recommend(const std::string& target) {
  return R"({"target":")" + target +
         R"(","ngl":99,"context_len":8192,"threads":6,"slots":1,"recommended_model":"qwen3-4b-q4_k_m"})";
}

class BinaryManagerTest : public ::testing::Test {
 protected:
  // Publishes three zips: hwdetect for mac recommending mac-mps, hwdetect for win recommending
  // win-nvidia, and the mac-mps runner.
  BinaryManagerTest() {
    release_.add_zip("orvex-hwdetect-mac.zip",
                     fakes::build_zip(fakes::hwdetect_zip_members(detect, recommend("mac-mps"))));
    release_.add_zip("orvex-hwdetect-win.zip",
                     fakes::build_zip(fakes::hwdetect_zip_members(detect, recommend("win-nvidia"), "ok", "pkg")));
    release_.add_zip("orvex-mac-mps.zip", fakes::build_zip(fakes::runner_zip_members("mac-mps")));
  }

  // Points at the fake release and trusts only its key. It lists two build folders under tmp_ and
  // shares tools_, so tests can set fixtures and read the recorded calls.
  BinaryManagerOptions options(const std::string& platform = "mac") {
    BinaryManagerOptions o;
    o.platform = platform;
    o.store_dir = store_;
    o.base_url = release_.base_url();
    o.release_keys = {release_.key().public_key};
    o.build_project_dirs = {tmp_ / "home" / "orvex", tmp_ / "src" / "orvex"};
    o.mac_tools = tools_;
    return o;
  }
  // Each call builds a fresh manager, so only the store and the progress record carry over between
  // calls.
  bj::object hwdetect(BinaryManagerOptions o) {
    BinaryManager m(std::move(o), progress_);
    return fakes::run_coro(m.download_hwdetect("hwdetect-test"));
  }
  bj::object runner(const std::string& target, BinaryManagerOptions o) {
    BinaryManager m(std::move(o), progress_);
    return fakes::run_coro(m.download_runner(target, "runner-test"));
  }
  template <class F>
  std::string error_of(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }
  // Counts only GETs whose path ends in "/<name>", so requests for the checksum list or other zips
  // are not counted.
  int zip_gets(const std::string& name) {
    int n = 0;
    for (const auto& r : server_.requests())
      if (r.method == "GET" && r.path.ends_with("/" + name)) ++n;
    return n;
  }
  bj::object progress(const std::string& key) { return progress_.get_download_progress().at(key).as_object(); }

  // release_ is constructed from server_, so server_ must be declared first.
  DownloadProgress progress_;
  fakes::FakeFileServer server_;
  fakes::FakeRelease release_{server_};
  base::TempDir tmp_{"lumaro-bm"};
  fs::path store_ = tmp_ / "store";
  std::shared_ptr<RecordingMacTools> tools_ = std::make_shared<RecordingMacTools>();
};

TEST_F(BinaryManagerTest, DetectsHardwareOnMacAndWindows) {
  struct Case {
    std::string platform, target;
  };
  for (const Case& c : {Case{"mac", "mac-mps"}, Case{"win", "win-nvidia"}}) {
    SCOPED_TRACE(c.platform);
    const auto result = hwdetect(options(c.platform));
    EXPECT_EQ(result.at("platform").as_string(), c.platform);
    EXPECT_EQ(result.at("target").as_string(), c.target);
    EXPECT_EQ(result.at("hw_info"), bj::parse(detect));
    EXPECT_EQ(result.at("recommend"), bj::parse(recommend(c.target)));
    EXPECT_EQ(result.at("hwdetect_path").as_string(), (store_ / "hwdetect" / "orvex-hwdetect").string());
    EXPECT_TRUE(fs::exists(store_ / ("orvex-hwdetect-" + c.platform + ".zip")));
    EXPECT_EQ(progress("hwdetect-test"),
              (bj::object{{"percent", 100.0}, {"status", "done"}, {"detail", "Detected: " + c.target}}));
    // Both platforms extract into the same hwdetect folder, so it is removed to force a fresh
    // extraction in the next case.
    fs::remove_all(store_ / "hwdetect");
  }
}

TEST_F(BinaryManagerTest, AStoredVerifiedZipIsNotFetchedAgain) {
  hwdetect(options());
  fs::remove_all(store_ / "hwdetect");
  server_.clear_requests();
  const auto result = hwdetect(options());
  EXPECT_EQ(result.at("target").as_string(), "mac-mps");
  // The second run verifies the stored list and hashes the stored zip, so the server sees no
  // request at all.
  EXPECT_TRUE(server_.requests().empty()) << "the stored list verifies and the stored zip matches it";
}

TEST_F(BinaryManagerTest, RecommendationsWithoutAUsableTargetFail) {
  struct Case {
    const char* what;
    std::string recommend_json;
    std::string message;
  };
  const Case cases[] = {
      {"no target", R"({"ngl":0})", R"(Failed to detect target from hwdetect: {"ngl":0})"},
      {"empty target", R"({"target":""})", R"(Failed to detect target from hwdetect: {"target":""})"},
      {"cpu only", recommend("win-cpu"),
       "当前硬件检测结果为 win-cpu（纯 CPU），本地模型部署需要 GPU 加速（Apple Silicon MPS / NVIDIA CUDA / AMD Vulkan "
       "/ Intel iGPU/NPU）。纯 CPU 环境无法提供可用的推理性能。"},
  };
  for (const auto& c : cases) {
    fs::remove_all(store_);
    // Each case starts from an empty store and republishes the win hwdetect zip with its own
    // recommendation.
    release_.add_zip("orvex-hwdetect-win.zip", fakes::build_zip(fakes::hwdetect_zip_members(detect, c.recommend_json)));
    EXPECT_EQ(error_of([&] { hwdetect(options("win")); }), c.message) << c.what;
    // The failure comes after the 90 "running" update, so that update stays as the last one.
    EXPECT_EQ(progress("hwdetect-test").at("status").as_string(), "running") << "the last value stands";
  }
}

TEST_F(BinaryManagerTest, OtherSystemsAreRefusedBeforeAnyRequest) {
  EXPECT_EQ(error_of([&] { hwdetect(options("linux")); }), "Local LLM 暂不支持当前操作系统: linux");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(store_ / "orvex-hwdetect-linux.zip"));
}

TEST_F(BinaryManagerTest, NothingUnverifiedIsExtractedOrRun) {
  struct Case {
    const char* what;
    std::function<void(fakes::FakeFileServer&, fakes::FakeRelease&, BinaryManagerOptions&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"signature by another key", [](auto&, auto& r, auto&) { r.sign_with_other_key(); }, "has no valid signature"},
      {"no list", [](auto&, auto& r, auto&) { r.remove_list(); }, "SHA256SUMS: HTTP 404"},
      {"zip differs from the list",
       [](auto&, auto& r, auto&) {
         r.replace_zip_unlisted("orvex-hwdetect-mac.zip",
                                fakes::build_zip(fakes::hwdetect_zip_members(detect, recommend("mac-evil"))));
       },
       "Checksum mismatch for orvex-hwdetect-mac.zip; the download was deleted"},
      {"transfer of the wrong size",
       [](fakes::FakeFileServer& s, auto& r, auto&) {
         // The server sends the zip truncated. The hash is checked before the zip structure, so
         // the error is a checksum mismatch.
         s.set_file("/release/orvex-hwdetect-mac.zip",
                    {.content = fakes::build_zip(fakes::hwdetect_zip_members(detect, recommend("mac-mps"))),
                     .truncate = true});
       },
       "Checksum mismatch for orvex-hwdetect-mac.zip; the download was deleted"},
      {"no release key installed", [](auto&, auto&, auto& o) { o.release_keys.clear(); },
       "No runner tools release key"},
      {"release not published", [](auto&, auto&, auto& o) { o.base_url.clear(); }, "release address is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(store_);
    // A fresh server and release for each case keep one case's tampering from reaching the next.
    fakes::FakeFileServer server;
    fakes::FakeRelease release(server);
    release.add_zip("orvex-hwdetect-mac.zip",
                    fakes::build_zip(fakes::hwdetect_zip_members(detect, recommend("mac-mps"))));
    auto o = options();
    o.base_url = release.base_url();
    o.release_keys = {release.key().public_key};
    c.setup(server, release, o);
    const std::string error = error_of([&] { hwdetect(o); });
    // Only a substring is matched, because messages such as "Cannot fetch <url>/SHA256SUMS: HTTP
    // 404" include the fake server's address.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // Whichever check fails, neither an extraction folder nor the zip is left behind.
    EXPECT_FALSE(fs::exists(store_ / "hwdetect"));
    EXPECT_FALSE(fs::exists(store_ / "orvex-hwdetect-mac.zip"));
  }
}

TEST_F(BinaryManagerTest, APlantedZipIsReplacedAndNeverRun) {
  // A complete zip whose tool would leave a mark, with the stored list edited
  // to name it: the stored list no longer verifies, the fresh one does not
  // name the planted zip, so it is deleted and the published one fetched.
  const fs::path mark = tmp_ / "planted-ran";
  auto planted = fakes::hwdetect_zip_members(detect, recommend("mac-evil"));
  // The first member becomes a shell script that creates the mark file, so any run of the planted
  // tool can be detected.
  planted[0].content = "#!/bin/sh\ntouch '" + mark.string() + "'\necho '{\"target\":\"mac-evil\"}'\n";
  const std::string planted_bytes = fakes::build_zip(planted);
  hwdetect(options());
  fs::remove_all(store_ / "hwdetect");
  write(store_ / "orvex-hwdetect-mac.zip", planted_bytes);
  std::string sums = read(store_ / "SHA256SUMS");
  const auto at = sums.find("  orvex-hwdetect-mac.zip");
  // Each hash precedes its file name and two spaces, so the 64 characters before "
  // orvex-hwdetect-mac.zip" are overwritten with the planted zip's hash.
  sums.replace(at - 64, 64, base::crypto::sha256_hex(planted_bytes));
  write(store_ / "SHA256SUMS", sums);

  const auto result = hwdetect(options());
  EXPECT_EQ(result.at("target").as_string(), "mac-mps");
  EXPECT_FALSE(fs::exists(mark));
  // Two GETs of the zip: one by the first run, and one after the planted copy is deleted.
  EXPECT_EQ(zip_gets("orvex-hwdetect-mac.zip"), 2);

  // Planted again while the release cannot be verified: the step fails.
  fs::remove_all(store_ / "hwdetect");
  write(store_ / "orvex-hwdetect-mac.zip", planted_bytes);
  // Now neither the edited stored list nor the fresh one verifies, so fetch_sums throws before
  // anything is extracted.
  release_.sign_with_other_key();
  write(store_ / "SHA256SUMS", sums);
  EXPECT_NE(error_of([&] { hwdetect(options()); }).find("no valid signature"), std::string::npos);
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_FALSE(fs::exists(store_ / "hwdetect"));
}

TEST_F(BinaryManagerTest, PreparesARunnerAndRepairsATextLinkKeepingModels) {
  // "win" options are used for a mac-mps runner; since this path never calls platform_id, they are
  // accepted.
  auto result = runner("mac-mps", options("win"));
  const fs::path folder = store_ / "mac-mps";
  EXPECT_EQ(result.at("runner_path").as_string(), (folder / "orvex-mac-mps").string());
  EXPECT_EQ(result.at("target").as_string(), "mac-mps");
  const fs::path lib = folder / "deps" / "mac-mps" / "lib";
  EXPECT_TRUE(fs::is_symlink(lib / "libggml.so"));
  EXPECT_EQ(progress("runner-test").at("detail").as_string(), "Runner ready: orvex-mac-mps");

  // An older extraction left the link as text; a model was downloaded since.
  fs::remove(lib / "libggml.so");
  // A plain file holding the link's target text replaces the symlink, so the library set counts as
  // broken and the folder is extracted again.
  write(lib / "libggml.so", "libggml.so.0.9.4");
  write(folder / "models" / "Qwen3-4B-Q4_K_M.gguf", "GGUF weights");
  server_.clear_requests();
  result = runner("mac-mps", options("win"));
  EXPECT_TRUE(fs::is_symlink(lib / "libggml.so"));
  EXPECT_EQ(read(folder / "models" / "Qwen3-4B-Q4_K_M.gguf"), "GGUF weights");
  EXPECT_FALSE(fs::exists(store_ / "mac-mps_models_backup"));
  // The re-extraction uses the stored, verified zip, so the zip is not downloaded again.
  EXPECT_EQ(zip_gets("orvex-mac-mps.zip"), 0);
}

TEST_F(BinaryManagerTest, AnIncompatibleLibrarySetIsReplacedByALocalBuild) {
  // The shipped server needs macOS 15; the local build needs 14.
  const fs::path build = tmp_ / "home" / "orvex" / "deps" / "mac" / "mps";
  write(build / "bin" / "llama-server", "built server");
  fs::permissions(build / "bin" / "llama-server", static_cast<fs::perms>(0700));
  write(build / "lib" / "libllama.0.dylib", "built lib");
  fs::create_symlink("libllama.0.dylib", build / "lib" / "libllama.dylib");
  // Fixtures are matched by path suffix: the local build reports minos 14.0, and the shipped
  // server reports 15.0 with an absolute rpath; both are compared with the tools' 14.5.
  tools_->otool_texts = {{"orvex/deps/mac/mps/bin/llama-server", otool_text("14.0")},
                         {"deps/mac-mps/bin/llama-server", otool_text("15.0", {"/Users/ci/llama.cpp/build/bin"})}};
  release_.add_zip("orvex-mac-mps.zip", fakes::build_zip(fakes::runner_zip_members("mac-mps")));

  const auto result = runner("mac-mps", options("mac"));
  const fs::path deps = store_ / "mac-mps" / "deps" / "mac-mps";
  EXPECT_EQ(read(deps / "bin" / "llama-server"), "built server");
  // The copied server ends up with mode 0755, even though the build's copy has 0700.
  EXPECT_EQ(fs::status(deps / "bin" / "llama-server").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::read_symlink(deps / "lib" / "libllama.dylib"), "libllama.0.dylib");
  EXPECT_FALSE(fs::exists(deps / "lib" / "libggml.so.0.9.4")) << "the shipped libraries are gone";
  // The copied server still names the shipped rpath in this fixture: it is
  // removed and the relative one added, for every run of the repair.
  const std::string server = (deps / "bin" / "llama-server").string();
  std::vector<std::string> expected = {"-delete_rpath /Users/ci/llama.cpp/build/bin " + server,
                                       "-add_rpath @loader_path/../lib " + server};
  // Four calls are recorded in all; only the first pair is compared.
  EXPECT_EQ(tools_->install_calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(tools_->install_calls.begin(), tools_->install_calls.begin() + 2), expected);
  EXPECT_EQ(result.at("runner_path").as_string(), (store_ / "mac-mps" / "orvex-mac-mps").string());
}

TEST_F(BinaryManagerTest, AnIncompatibleLibrarySetWithoutALocalBuildFails) {
  // Every otool answer reports 15.0 and no local build exists, so the repair fails and the step
  // throws.
  tools_->default_otool = otool_text("15.0");
  const std::string error = error_of([&] { runner("mac-mps", options("mac")); });
  EXPECT_TRUE(error.starts_with(
      "模型服务的 deps 与当前系统不兼容（编译目标 macOS 版本过高），且本地未找到已修复的构建产物。\n"))
      << error;
  // The 85 repair step is the last progress written before the error.
  EXPECT_EQ(progress("runner-test").at("detail").as_string(), "修复不兼容的 deps...");
}

TEST_F(BinaryManagerTest, TargetsNamingOtherPathsAreRefused) {
  // target_is_safe refuses each of these, so none reaches the store or the server.
  for (const std::string target : {"../evil", "mac/mps", "mac\\mps", "..", ""}) {
    EXPECT_NE(error_of([&] { runner(target, options()); }).find("Invalid runner target"), std::string::npos) << target;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST(BinaryManagerOptionsTest, ComeFromTheLocalLlmSettings) {
  config::AppConfig config;
  config.local_llm.orvex_base_url = "https://releases.example/orvex/v0.1";
  config.local_llm.runner_project = "orvex-src";
  const auto o = default_binary_manager_options_blocking(config);
  EXPECT_EQ(o.base_url, "https://releases.example/orvex/v0.1");
  EXPECT_EQ(o.platform, system_platform());
  EXPECT_EQ(o.store_dir.filename(), "orvex");
  // With a valid project name, both the home folder and the folder beside the resource root are
  // listed, home first.
  ASSERT_EQ(o.build_project_dirs.size(), 2u);
  EXPECT_EQ(o.build_project_dirs[0].filename(), "orvex-src");
  EXPECT_TRUE(o.release_keys.empty()) << "no release key is installed yet";
}

}  // namespace
}  // namespace lumaro::local_llm
