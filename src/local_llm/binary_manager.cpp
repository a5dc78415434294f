/*
 * Fetches, verifies, unpacks and runs the runner tools for local LLM setup. Both download_hwdetect
 * and download_runner first pass through ensure_verified_zip. It keeps a stored zip only when the
 * zip's SHA-256 matches a checksum list that verifies against the release keys; otherwise it
 * downloads the zip again and checks it against a freshly fetched, verified list. Each step then
 * finds the executable or extracts it, and the runner path also checks and repairs its library
 * set. Every file, hash and tool step goes through base::run_blocking, and each step reports
 * progress under the caller's key.
 */
#include "local_llm/binary_manager.h"

#include "base/blocking.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "config/paths.h"
#include "http/client.h"
#include "local_llm/progress.h"
#include "local_llm/release_check.h"
#include "local_llm/run_cli.h"
#include "local_llm/runner_tools.h"
#include "local_llm/zip_archive.h"
#include "local_llm/zip_download.h"

#include <boost/asio/this_coro.hpp>

#include <cstdlib>

namespace lumaro::local_llm {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace {

const base::Logger& binary_manager_log() {
  static const base::Logger l = base::logger("lumaro.local_llm.binary_manager");
  return l;
}

// Used for all three http::Timeouts fields of each checksum-list request.
constexpr double LIST_TIMEOUT = 30;

// Reads the list and signature kept from an earlier fetch. Either file missing gives nullopt;
// otherwise the result is whatever verify_sha256sums returns, so a stored list that was edited
// afterwards fails here and a fresh one is fetched.
std::optional<std::map<std::string, std::string>> stored_sums_blocking(const fs::path& store,
                                                                       const std::vector<std::string>& keys) {
  const auto sums = base::files::read_text_blocking(store / runner_tools::SUMS_FILE);
  const auto sig = base::files::read_text_blocking(store / runner_tools::SUMS_SIGNATURE_FILE);
  if (!sums || !sig) return std::nullopt;
  return verify_sha256sums(*sums, *sig, keys);
}

// The target becomes a folder and a file name in the store, so it must be a single path component:
// "../evil", "mac/mps", "mac\\mps", ".", ".." and "" are refused, while "mac-mps" passes.
bool target_is_safe(std::string_view target) {
  if (target.empty() || target.find_first_of("/\\") != std::string_view::npos) return false;
  return target != "." && target != "..";
}

}  // namespace

// Chosen at compile time; platform_id later accepts only "mac" and "win".
std::string system_platform() {
#if defined(__APPLE__)
  return "mac";
#elif defined(_WIN32)
  return "win";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

BinaryManagerOptions default_binary_manager_options_blocking(const config::AppConfig& config) {
  BinaryManagerOptions o;
  o.platform = system_platform();
  o.store_dir = config::data_dir() / "orvex";
  o.base_url = config.local_llm.orvex_base_url;
  o.release_keys = load_release_keys_blocking();
  const std::string project = config.local_llm.runner_project;
  // The project name is joined to paths, so it is used only when it is non-empty, contains no '/'
  // and is not "..". The build folders are then $HOME/<project>, listed only when HOME is set and
  // non-empty, followed by <project> beside the resource root.
  if (!project.empty() && project.find('/') == std::string::npos && project != "..") {
    if (const char* home = std::getenv("HOME"); home && *home) o.build_project_dirs.push_back(fs::path(home) / project);
    o.build_project_dirs.push_back(base::resource_root().parent_path() / project);
  }
  o.mac_tools = make_system_mac_tools();
  return o;
}

BinaryManager::BinaryManager(BinaryManagerOptions options, DownloadProgress& progress)
    : options_(std::move(options)), progress_(progress) {
  // The runner path dereferences mac_tools, so a null value is replaced with the real system
  // tools.
  if (!options_.mac_tools) options_.mac_tools = make_system_mac_tools();
}

std::string BinaryManager::platform_id() const {
  // Any other string, such as "linux", throws here; download_hwdetect calls this before it touches
  // the store or the network.
  if (options_.platform == "mac" || options_.platform == "win") return options_.platform;
  throw LocalLlmError("Local LLM 暂不支持当前操作系统: " + options_.platform);
}

fs::path BinaryManager::get_store_dir_blocking() const {
  fs::create_directories(options_.store_dir);
  return options_.store_dir;
}

std::string BinaryManager::release_url(std::string_view name) const {
  std::string base = options_.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::string(name);
}

boost::asio::awaitable<void> BinaryManager::ensure_verified_zip(fs::path zip, std::string name,
                                                                std::string progress_key) {
  // Both checks run before any request, so an unset release address or a missing key fails without
  // touching the network or the stored zip.
  if (options_.base_url.empty())
    throw LocalLlmError("The runner tools' release address is not set (local_llm.orvex_base_url); cannot fetch " +
                        name);
  if (options_.release_keys.empty())
    throw LocalLlmError("No runner tools release key is installed; " + name + " cannot be verified");
  http::Client client(co_await boost::asio::this_coro::executor);
  const fs::path store = zip.parent_path();

  // The release list, signature checked, stored for the next check.
  auto fetch_sums = [&]() -> boost::asio::awaitable<std::map<std::string, std::string>> {
    std::string texts[2];
    const std::string_view files[2] = {runner_tools::SUMS_FILE, runner_tools::SUMS_SIGNATURE_FILE};
    for (int i = 0; i < 2; ++i) {
      http::ClientRequest get("GET", release_url(files[i]), {}, {},
                              http::Timeouts{LIST_TIMEOUT, LIST_TIMEOUT, LIST_TIMEOUT});
      get.follow_redirects = true;
      auto answer = co_await client.request(std::move(get));
      if (!answer) throw LocalLlmError("Cannot fetch " + release_url(files[i]) + ": " + answer.error().message);
      if (answer.value().status != 200)
        throw LocalLlmError("Cannot fetch " + release_url(files[i]) + ": HTTP " +
                            std::to_string(answer.value().status));
      texts[i] = std::move(answer.value().body);
    }
    // The two texts are written to the store only after they verify, so a list that fails never
    // replaces the stored pair.
    auto sums = verify_sha256sums(texts[0], texts[1], options_.release_keys);
    if (!sums)
      throw LocalLlmError("The runner tools' checksum list " + release_url(runner_tools::SUMS_FILE) +
                          " has no valid signature; nothing was installed");
    auto keep = [&] {
      base::files::atomic_write_blocking(store / runner_tools::SUMS_FILE, texts[0], 0644);
      base::files::atomic_write_blocking(store / runner_tools::SUMS_SIGNATURE_FILE, texts[1], 0644);
    };
    co_await base::run_blocking(keep);
    co_return std::move(*sums);
  };

  auto complete = [&zip] { return zip_complete_blocking(zip); };
  auto hash = [&zip] { return base::crypto::sha256_file_hex_blocking(zip).value_or(""); };
  auto remove = [&zip] {
    std::error_code ec;
    fs::remove(zip, ec);
  };

  // A zip already in the store is accepted only when its hash matches a list that verifies. The
  // stored list is tried first, and a fresh list is fetched when the stored one fails or does not
  // name this zip.
  const bool downloaded = co_await base::run_blocking(complete);
  if (downloaded) {
    auto stored = [&] { return stored_sums_blocking(store, options_.release_keys); };
    auto sums = co_await base::run_blocking(stored);
    if (!sums || !sums->contains(name)) sums = co_await fetch_sums();
    // A fresh list may not name the zip either; then the zip is deleted, and the download path
    // below fetches the list again and throws the "not listed" error.
    if (sums->contains(name)) {
      const std::string digest = co_await base::run_blocking(hash);
      if (digest == sums->at(name)) {
        // Reports 50, leaving room for the 80 and later steps of the callers.
        progress_.update_progress(progress_key, 50, "extracting", "Zip already downloaded");
        co_return;
      }
    }
    // Reached on a hash mismatch or an unlisted name; removing the file makes the download below
    // start from nothing.
    binary_manager_log()->warn("Stored {} does not match the signed release list; fetching it again", name);
    co_await base::run_blocking(remove);
  }

  progress_.update_progress(progress_key, 0, "downloading", "Starting download...");
  // The list is fetched again even if it was just fetched above, and the zip must be named in it
  // before any byte of the zip is requested.
  const auto sums = co_await fetch_sums();
  const auto expected = sums.find(name);
  if (expected == sums.end())
    throw LocalLlmError(name + " is not listed in the runner tools' checksum list; nothing was installed");
  co_await download_zip(client, release_url(name), zip, progress_, progress_key);
  const std::string digest = co_await base::run_blocking(hash);
  // The hash is checked before the zip structure, so a truncated transfer is reported as a
  // checksum mismatch; both failures delete the file so that the next call starts over.
  if (digest != expected->second) {
    co_await base::run_blocking(remove);
    throw LocalLlmError("Checksum mismatch for " + name + "; the download was deleted");
  }
  const bool complete_zip = co_await base::run_blocking(complete);
  if (!complete_zip) {
    co_await base::run_blocking(remove);
    throw LocalLlmError("Corrupt zip " + name + "; the download was deleted");
  }
}

boost::asio::awaitable<bj::object> BinaryManager::download_hwdetect(std::string progress_key) {
  // Runs first, so an unsupported system fails before the store is created or anything is fetched.
  const std::string platform = platform_id();
  auto store_dir = [this] { return get_store_dir_blocking(); };
  const fs::path store = co_await base::run_blocking(store_dir);
  const std::string name = runner_tools::hwdetect_zip_name(platform);
  const fs::path zip = store / name;
  const fs::path folder = store / "hwdetect";
  co_await ensure_verified_zip(zip, name, progress_key);

  progress_.update_progress(progress_key, 80, "extracting", "Checking extracted files...");
  // Looks in the hwdetect folder first, then in the store root, and extracts only when neither
  // holds the tool, so an earlier extraction is reused. The path is made absolute because it is
  // returned to the caller.
  auto locate = [&]() -> fs::path {
    const std::string tool(runner_tools::HWDETECT_NAME);
    auto found = find_executable_blocking(folder, tool, platform);
    if (!found) found = find_executable_blocking(store, tool, platform);
    if (!found) {
      extract_zip_blocking(zip, folder);
      found = find_executable_blocking(folder, tool, platform);
    }
    if (!found) throw LocalLlmError("orvex-hwdetect binary not found in " + folder.string());
    return fs::absolute(*found);
  };
  const fs::path exe = co_await base::run_blocking(locate);

  progress_.update_progress(progress_key, 90, "running", "Detecting hardware...");
  auto detect = [&] { return run_cli_blocking(exe, runner_tools::detect_args()); };
  // The detect output is passed through as hw_info; the recommend output must be an object with a
  // non-empty string "target".
  bj::value hw_info = co_await base::run_blocking(detect);
  auto recommend = [&] { return run_cli_blocking(exe, runner_tools::recommend_args()); };
  bj::value rec = co_await base::run_blocking(recommend);

  std::string target;
  if (const auto* o = rec.if_object())
    if (const auto* t = o->if_contains("target"); t && t->is_string()) target = t->as_string();
  if (target.empty()) throw LocalLlmError("Failed to detect target from hwdetect: " + base::json::dump(rec));
  // A target such as "win-cpu" is refused. No later progress update is made, so the record stays
  // at the 90 "running" step.
  if (target.ends_with("-cpu"))
    throw LocalLlmError("当前硬件检测结果为 " + target +
                        "（纯 CPU），本地模型部署需要 GPU 加速（Apple Silicon MPS / NVIDIA CUDA / AMD Vulkan / Intel "
                        "iGPU/NPU）。纯 CPU 环境无法提供可用的推理性能。");

  progress_.update_progress(progress_key, 100, "done", "Detected: " + target);
  bj::object result;
  result["hwdetect_path"] = exe.string();
  result["platform"] = platform;
  result["target"] = target;
  result["hw_info"] = std::move(hw_info);
  result["recommend"] = std::move(rec);
  co_return result;
}

boost::asio::awaitable<bj::object> BinaryManager::download_runner(std::string target, std::string progress_key) {
  // Checked before anything else, because the target names the extraction folder and the zip.
  if (!target_is_safe(target)) throw LocalLlmError("Invalid runner target: " + target);
  auto store_dir = [this] { return get_store_dir_blocking(); };
  const fs::path store = co_await base::run_blocking(store_dir);
  const std::string name = runner_tools::runner_zip_name(target);
  const std::string runner = runner_tools::runner_name(target);
  const fs::path zip = store / name;
  const fs::path folder = store / target;
  co_await ensure_verified_zip(zip, name, progress_key);

  progress_.update_progress(progress_key, 80, "extracting", "Checking extracted files...");
  // Searches the target folder, then the store root. It uses options_.platform without calling
  // platform_id, so no platform is refused on this path.
  auto find_runner = [&] {
    auto found = find_executable_blocking(folder, runner, options_.platform);
    if (!found) found = find_executable_blocking(store, runner, options_.platform);
    return found;
  };
  // Keeps the extraction only when the runner is found and check_deps_intact_blocking passes.
  // Otherwise it extracts again through reextract_preserve_models_blocking; the tests show that
  // this keeps the models folder.
  auto prepare = [&] {
    const auto found = find_runner();
    const bool intact = check_deps_intact_blocking(folder);
    if (found && intact) return;
    if (found) binary_manager_log()->warn("Library set of {} is broken; extracting {} again", folder.string(), name);
    reextract_preserve_models_blocking(zip, folder);
  };
  co_await base::run_blocking(prepare);

  // When the library set does not fit this system, a local build from build_project_dirs replaces
  // it; the step fails only when that repair also fails.
  auto compatible = [&] { return check_deps_compatible_blocking(folder, options_.platform, *options_.mac_tools); };
  const bool deps_compatible = co_await base::run_blocking(compatible);
  if (!deps_compatible) {
    progress_.update_progress(progress_key, 85, "extracting", "修复不兼容的 deps...");
    auto repair = [&] {
      return try_fix_deps_from_build_blocking(folder, target, options_.build_project_dirs, *options_.mac_tools);
    };
    const bool repaired = co_await base::run_blocking(repair);
    if (!repaired) {
      // Turns "mac-mps" into "mac/mps", the layout of a build project's deps folder; a target
      // without '-' is used unchanged.
      const auto dash = target.find('-');
      const std::string deps =
          dash == std::string::npos ? target : target.substr(0, dash) + "/" + target.substr(dash + 1);
      throw LocalLlmError(
          "模型服务的 deps 与当前系统不兼容（编译目标 macOS 版本过高），且本地未找到已修复的构建产物。\n"
          "请在模型服务的源码项目中为当前系统重新编译 deps/" +
          deps + "（bin/llama-server 与 lib/），\n然后重新打包 " + name + "，或重新启动向导。");
    }
  }

  auto finish = [&]() -> fs::path {
    // Rpaths are fixed on every call, and the runner is looked up again afterwards because
    // re-extraction or repair may have replaced the folder's contents.
    fix_deps_rpath_blocking(folder, options_.platform, *options_.mac_tools);
    const auto found = find_runner();
    if (!found) throw LocalLlmError(runner + " binary not found in " + folder.string());
    return fs::absolute(*found);
  };
  const fs::path runner_path = co_await base::run_blocking(finish);
  progress_.update_progress(progress_key, 100, "done", "Runner ready: " + runner);
  bj::object result;
  result["runner_path"] = runner_path.string();
  result["target"] = target;
  co_return result;
}

}  // namespace lumaro::local_llm
