// Prepares the outside runner tools for the local-runner wizard: the runner
// store, verified downloads of the tools' zips, their extraction and
// library-set repair, and the hardware detection. Immutable after
// construction; its coroutines run on the caller's loop and send every file,
// zip and tool step to the worker pool. Progress goes to the record it
// borrows from its owner (which outlives it).
#pragma once

#include "config/config.h"
#include "local_llm/deps_check.h"
#include "local_llm/progress.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace lumaro::local_llm {

struct BinaryManagerOptions {
  std::string platform;                   // "mac", "win"; any other system is refused by the detection
  std::filesystem::path store_dir;        // the runner store (created on first use)
  std::string base_url;                   // the release folder; empty: not published
  std::vector<std::string> release_keys;  // raw Ed25519 public keys that may sign SHA256SUMS
  // Runner project source trees searched for a local build of a library set.
  std::vector<std::filesystem::path> build_project_dirs;
  std::shared_ptr<MacTools> mac_tools;
};

// This machine's identifier: "mac", "win", or the system's own name ("linux").
std::string system_platform();

// The options of the running program: this system, <data dir>/orvex, the
// configured release folder and runner project, the shipped keys, the real
// macOS tools. Blocking (reads the keys file).
BinaryManagerOptions default_binary_manager_options_blocking(const config::AppConfig& config);

class BinaryManager {
 public:
  BinaryManager(BinaryManagerOptions options, DownloadProgress& progress);

  // "mac" or "win"; throws LocalLlmError "Local LLM 暂不支持当前操作系统: <id>".
  std::string platform_id() const;
  // The runner store, created when missing.
  std::filesystem::path get_store_dir_blocking() const;

  // hwdetect_path, platform, target, hw_info, recommend. Throws
  // std::runtime_error (LocalLlmError, DownloadError, ZipError) with the
  // message for the wizard.
  boost::asio::awaitable<boost::json::object> download_hwdetect(std::string progress_key = "hwdetect");
  // runner_path, target. Throws like download_hwdetect.
  boost::asio::awaitable<boost::json::object> download_runner(std::string target, std::string progress_key = "runner");

 private:
  // Makes `zip` a complete zip whose SHA-256 the signed release list names.
  boost::asio::awaitable<void> ensure_verified_zip(std::filesystem::path zip, std::string name,
                                                   std::string progress_key);
  std::string release_url(std::string_view name) const;

  BinaryManagerOptions options_;
  DownloadProgress& progress_;
};

}  // namespace lumaro::local_llm
