// Updates of the desktop program: the signed update information of the web
// platform, a resumable download of the package from the fastest of its
// sources checked by SHA-256, and the start of the system's installer (on
// Linux a safely unpacked install.sh run in a graphical terminal).
//
// The process's root owns one checker. Its cached record is guarded by a
// lock; a check or download runs on the caller's event loop (the tray and
// the dashboard's routes start threads with loops of their own), every file
// step on the worker pool. The download registry serialises task changes.
#pragma once

#include "base/sleeper.h"
#include "core/update_checker.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::download {
class DownloadManager;
}

namespace lumaro::sync {

inline constexpr const char* FALLBACK_VERSION = "2.0.187";
inline constexpr const char* TARGET_APP = "Ondova-Pro";
inline constexpr double DOWNLOAD_TIMEOUT = 60;     // seconds per network step of a download
inline constexpr double SOURCE_PROBE_TIMEOUT = 5;  // seconds for the HEAD probes
inline constexpr std::size_t HASH_BLOCK = 65536;   // bytes read at a time when hashing
inline constexpr const char* LAUNCHER_NAME = ".ondova-install-launcher.sh";

using Version = std::array<long long, 3>;

// Leading v/V and dots dropped, pieces split at dots (empty ones skipped),
// each piece's leading digits (a piece without any dropped), padded to three.
Version parse_version(std::string_view text);

// "macOS", "Windows" or "Linux" for a system identifier ("darwin", "win32",
// anything else); "arm64" or "x64" for a machine name.
std::string os_tag(std::string_view system);
std::string arch_tag(std::string_view machine);

// The package file of `app_download` for this machine: the first entry of
// `platforms` with variant empty or "pro", this OS tag and a matching
// architecture; else the conventional name of the version.
std::string choose_package_file(const boost::json::object& app_download, std::string_view system,
                                std::string_view machine);

// The update found by a check.
struct UpdateInfo {
  bool has_update = true;
  std::string current_version;
  std::string latest_version;
  std::string download_url;
  std::string mirror_url;          // empty when the platform names no second folder
  std::string china_download_url;  // empty when absent
  std::string file_name;
  std::optional<std::string> current_app;
  std::string target_app = TARGET_APP;
  boost::json::object platform_info;  // the whole app_download object
  boost::json::object checksum;
  boost::json::array mirrors_from_server;

  // The expected lower-case SHA-256, empty when the record carries none.
  std::string expected_sha256() const;
  boost::json::object to_json() const;
};

// A check that could not be made: its text is what the user sees.
struct CheckFailure {
  std::string error;
};

// An update, none (std::nullopt), or the failure.
struct CheckResult {
  std::optional<UpdateInfo> update;
  std::optional<CheckFailure> failure;
  bool failed() const { return failure.has_value(); }
};

// The platform's raw answer to GET /api/platform.
struct UpdateAnswer {
  int status = 0;
  std::string body;
  std::string signature;  // the X-Signature header, empty when absent
};

// Fetches /api/platform from the web platform at `web_url`; throws
// std::runtime_error with the failure's text (network, refused URL).
using PlatformFetch = std::function<boost::asio::awaitable<UpdateAnswer>(std::string web_url)>;

struct UpdaterOptions {
  // The running version; empty: base::version(), else "2.0.187".
  std::string local_version;
  // nullptr: the product's fetch through the account client's rules.
  PlatformFetch fetch;
  // The configuration's web_url; empty function: get_config()->web_url.
  std::function<std::string()> web_url;
  // Keys that may sign the update information; std::nullopt: the shipped ones.
  std::optional<std::vector<std::string>> public_keys;
  // The data directory; empty: config::data_dir().
  std::filesystem::path data_dir;
  // Where progress goes; nullptr: the checker's own registry.
  download::DownloadManager* downloads = nullptr;
  std::string system;   // "linux", "darwin", "win32"; empty: this machine's
  std::string machine;  // uname's machine; empty: this machine's
  // The environment read for the display and given to the terminal;
  // std::nullopt: this process's (with the effective search path).
  std::optional<std::map<std::string, std::string>> environment;
  // Folders the terminals are looked up in; std::nullopt: the effective search path.
  std::optional<std::vector<std::filesystem::path>> terminal_path;
  // Starts the installer (or the terminal that runs it) with this
  // environment and returns; throws when it cannot. Empty: a child in a
  // session of its own, left running.
  std::function<void(std::vector<std::string> argv, std::map<std::string, std::string> env)> start_detached_blocking;
  double probe_timeout = SOURCE_PROBE_TIMEOUT;
  double download_timeout = DOWNLOAD_TIMEOUT;
  std::chrono::milliseconds close_delay{1000};
  // The close delay passes through this.
  const base::Sleeper* sleeper = &base::real_sleeper();
  // Running application's name; std::nullopt: derived from the executable.
  std::optional<std::optional<std::string>> current_app;
};

// The product's checker behind the tray's and the dashboard's interface.
class UpdateChecker final : public core::UpdateChecker {
 public:
  explicit UpdateChecker(UpdaterOptions options = {});
  ~UpdateChecker() override;
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  const std::string& local_version() const { return local_version_; }

  // Asks the platform. An update found becomes the cached record; none or a
  // failure leave the cached record as it was. Never throws.
  boost::asio::awaitable<CheckResult> check_for_update();
  // The whole record of the last update found.
  std::optional<UpdateInfo> cached_record() const;

  // True when the package is on disk and verified. A download of a file this
  // checker is downloading already waits for that one and answers its result.
  boost::asio::awaitable<bool> download_update(UpdateInfo info);
  bool download_update_blocking(const UpdateInfo& info);

  // core::UpdateChecker. A check that could not be made throws its text.
  std::optional<core::UpdateInfo> check_for_update_blocking() override;
  std::optional<core::UpdateInfo> get_cached_update() override;
  // Downloads the cached record of that file (the record carries the checksum).
  bool download_update_blocking(const core::UpdateInfo& info) override;
  // The verified package of `file_name` (the cached record's file, its hash
  // checked now); std::nullopt otherwise.
  std::optional<std::filesystem::path> get_downloaded_installer_blocking(const std::string& file_name) override;
  // Starts the installer of a package that get_downloaded_installer accepts
  // at this moment; true when it was started.
  bool launch_installer_blocking(const std::filesystem::path& installer) override;
  void close_before_install_blocking() override { close_app_before_install_blocking(); }

  // The step that ends the process once the installer runs; without one,
  // close_app_before_install flushes the logs and calls _exit(0).
  void set_exit_step(std::function<void()> step);
  // Waits the close delay, then runs the exit step.
  void close_app_before_install_blocking();

 private:
  boost::asio::awaitable<bool> run_download(const UpdateInfo& info);

  UpdaterOptions options_;
  std::string local_version_;
  std::filesystem::path data_dir_;
  std::unique_ptr<download::DownloadManager> own_downloads_;  // when options_ lend none
  download::DownloadManager& downloads_;
  mutable std::mutex mu_;
  std::optional<UpdateInfo> cached_;
  std::function<void()> exit_step_;
  std::map<std::string, std::shared_future<bool>> running_;  // by file name
};

// ---- pieces below are exposed for their tests -----------------------------

// The update information in a verified platform answer, or why there is none.
CheckResult read_platform_answer(const UpdateAnswer& answer, const std::vector<std::string>& keys,
                                 const std::string& local_version, std::string_view system, std::string_view machine,
                                 const std::optional<std::string>& current_app);

// The package's stem: its name without ".tar.gz" or ".tgz".
std::string package_stem(const std::string& file_name);

// Unpacks the package into a fresh folder under `updates`, renamed over
// updates/<stem> when complete; returns that folder. Throws
// std::runtime_error ("Unsafe tarball member: <name>" for a member that
// would land outside, a device or a FIFO); nothing is left behind then.
std::filesystem::path unpack_package_blocking(const std::filesystem::path& package,
                                              const std::filesystem::path& updates);

// The launcher script's text for the unpacked folder.
std::string launcher_script(const std::filesystem::path& folder);

// The terminals in the order they are looked for.
const std::vector<std::string>& known_terminals();
// The command that runs `launcher` in `terminal` (the program's full path).
std::vector<std::string> terminal_command(const std::filesystem::path& terminal, const std::filesystem::path& launcher);

// The argv that starts a non-Linux package (macOS: open; Windows: the
// package itself), or a Linux file that is not an archive.
std::vector<std::string> installer_command(std::string_view system, const std::filesystem::path& package);

}  // namespace lumaro::sync
