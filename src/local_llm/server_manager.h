// The local model servers: llama-server processes started through a runner
// (orvex-<target> start) or directly, their three records (the state file
// per instance label, the instance registry keyed by port, the runner's PID
// file), their stop, status, listing and scan.
//
// Threads: the coroutines run on any executor (the dashboard's loop, or the
// loop a supervision thread makes for one start) and send every file,
// process and /proc step to the worker pool. One mutex guards the state
// files, the registry and the own children; each write replaces its file
// atomically. Starts of one label wait for each other. The object outlives
// every coroutine and thread that uses it; it borrows the wizard's progress
// record from its owner.
#pragma once

#include "base/clock.h"
#include "local_llm/local_platform.h"
#include "local_llm/model_tiers.h"
#include "local_llm/progress.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"

namespace lumaro::base::process {
class Child;
}

namespace lumaro::local_llm {

inline constexpr int DEFAULT_PORT = 8080;
inline constexpr std::string_view DEFAULT_HOST = "127.0.0.1";
inline constexpr std::string_view STATE_FILE_NAME = "local_llm_state.yaml";
inline constexpr std::string_view REGISTRY_FILE_NAME = "local_llm_instances.json";

inline constexpr double START_TIMEOUT_4B = 450;
inline constexpr double START_TIMEOUT_8B = 900;
inline constexpr double START_TIMEOUT_DEFAULT = 600;
inline constexpr double HEALTH_POLL_INTERVAL = 2;
inline constexpr double HEALTH_CHECK_TIMEOUT = 10;
inline constexpr double READINESS_WAIT = 180;

// What a server's supervision is told (the process manager).
class Supervisor {
 public:
  virtual ~Supervisor() = default;
  virtual void register_child(const std::string& label, pid_t pid, int port, const std::string& host,
                              const std::string& model_name, const std::string& runner_path) = 0;
  virtual void unregister_child(const std::string& label) = 0;
};

struct ServerManagerOptions {
  std::filesystem::path data_dir;   // state files and registry
  std::filesystem::path home;       // holds .orvex; children get it as HOME
  std::filesystem::path store_dir;  // the runner store
  std::string platform;             // "mac", "win"; anything else: Linux
  std::string hub_url = "https://huggingface.co";
  std::string mirror_url = "https://hf-mirror.com";
  LocalPlatform* system = nullptr;                    // nullptr: system_local_platform()
  const std::vector<GgufModelTier>* tiers = nullptr;  // nullptr: GGUF_MODEL_TIERS()
  // Seconds.
  double readiness_wait = READINESS_WAIT;
  double poll_interval = HEALTH_POLL_INTERVAL;
  // The readiness wait measures on `clock` and passes each pause between
  // polls through `pause` (empty: a timer of the coroutine's executor), so
  // that a test moves a FakeClock instead of waiting.
  const base::Clock* clock = &base::system_clock();
  std::function<boost::asio::awaitable<void>(double seconds)> pause;
  double health_check_timeout = HEALTH_CHECK_TIMEOUT;
  double probe_timeout = 2;      // port probe and scan
  double status_timeout = 3;     // status probe
  double stop_timeout = 15;      // `<runner> stop`
  double hwdetect_timeout = 60;  // `detect --json` of the direct start
  double download_timeout = 600;
  double runner_timeout = 0;  // > 0: replaces the limit chosen by model name
};

// The label rule: a plain file-name part ("" is the default instance).
bool label_is_safe(std::string_view label);
// Backslashes to slashes, the text after the last slash, a final ".gguf"
// (any case) dropped, lower-cased.
std::string clean_model_id(std::string_view model);
// The limit of one runner start by model name.
double start_timeout_for(std::string_view model_name);
// Liveness: signal 0, then a zombie counts as dead (/proc/<pid>/status, else
// `ps -p <pid> -o stat=`).
bool is_process_alive(pid_t pid);
// Percent and detail of one runner output segment; std::nullopt: no change.
struct RunnerProgress {
  double percent = 0;
  std::string detail;
};
std::optional<RunnerProgress> parse_runner_progress(std::string_view segment);
// The state file name of a label.
std::string state_file_name(std::string_view label);
// Tuning of a direct start from `detect --json` (vram, cores) and the GPU type.
struct Tuning {
  int ngl = 99;
  int context_length = 4096;
  int threads = 4;
  int slots = 2;
};
Tuning derive_tuning(const boost::json::object& hw, std::string_view gpu_type, int context_length);

class ServerManager {
 public:
  ServerManager(ServerManagerOptions options, DownloadProgress& progress);
  ~ServerManager();
  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;

  const ServerManagerOptions& options() const { return options_; }
  void set_supervisor(Supervisor* supervisor);

  // Records (blocking; any thread).
  boost::json::object get_state(const std::string& label = "");
  void save_state_blocking(const boost::json::object& state, const std::string& label);
  void clear_state_blocking(const std::string& label);
  // Changes the saved state of a label under the lock.
  void update_state(const std::string& label, const boost::json::object& changes);
  boost::json::array list_all_states_blocking();
  boost::json::array load_registry_blocking();
  void register_instance(int port, const std::string& host, const std::string& model_name,
                         const std::string& label = "", pid_t pid = 0, const std::string& runner_path = "");
  void unregister_instance(int port);
  std::optional<boost::json::object> get_registered_instance(int port);
  std::optional<boost::json::object> read_running_instance_blocking(const std::filesystem::path& runner,
                                                                    const std::string& label);
  void cleanup_stale_pid_blocking(const std::filesystem::path& runner, const std::string& label);
  // Whether `runner` is a runner of the store: <store>/<target>/orvex-<target>
  // (".exe" on Windows), a regular executable file.
  bool is_store_runner(const std::filesystem::path& runner) const;
  // The runner of a provider's label: its state's runner_path, else the
  // first <store>/*/orvex-* in name order (hwdetect left out).
  std::optional<std::filesystem::path> find_runner_path_blocking(const std::string& label);

  // Only our servers are signalled: own children through their pidfd, other
  // pids only when they are llama-server or an orvex- program, never this
  // process; with `recorded`, only that very process (a pid reused since is
  // left alone). False when nothing was sent.
  bool signal_server(pid_t pid, int signal,
                     const std::optional<base::process::ProcessIdentity>& recorded = std::nullopt);
  bool is_our_server(pid_t pid);
  // Liveness that also reaps an own child that has ended.
  bool is_alive(pid_t pid);

  // Asynchronous operations (any executor).
  boost::asio::awaitable<bool> is_port_in_use(std::string host, int port);
  boost::asio::awaitable<bool> kill_by_port(std::string host, int port);
  boost::asio::awaitable<bool> stop(std::string label = "");
  boost::asio::awaitable<bool> stop_port(int port, std::string host = std::string(DEFAULT_HOST));
  boost::asio::awaitable<boost::json::object> status(std::string label = "");
  boost::asio::awaitable<boost::json::array> list_all_instances();
  boost::asio::awaitable<boost::json::array> scan_local_instances(int first = 8080, int end = 8100);

  // Throws LocalLlmError with the message for the wizard.
  boost::asio::awaitable<boost::json::object> start(std::string runner_path, int port = DEFAULT_PORT,
                                                    std::string bind_host = std::string(DEFAULT_HOST),
                                                    std::string model_name = "", int context_length = 4096,
                                                    std::string label = "");

  // Direct start; nothing when it is not possible or fails.
  boost::asio::awaitable<std::optional<boost::json::object>> bypass_runner_start(std::string runner_path, int port,
                                                                                 std::string bind_host,
                                                                                 std::string model_name,
                                                                                 int context_length, std::string label);
  const GgufModelTier* find_model_info(std::string_view model_name) const;
  // Throws LocalLlmError "模型下载失败: …".
  boost::asio::awaitable<std::filesystem::path> download_model_gguf(GgufModelTier row, std::filesystem::path models,
                                                                    std::string progress_key = "start-server");
  boost::asio::awaitable<void> download_single_file(std::string url, std::filesystem::path dest, std::uint64_t expected,
                                                    std::string progress_key);

 private:
  struct Impl;
  struct StartRun;
  boost::asio::awaitable<boost::json::object> start_locked(std::string runner_path, int port, std::string bind_host,
                                                           std::string model_name, int context_length,
                                                           std::string label);
  boost::asio::awaitable<void> lock_label(std::string label);
  void unlock_label(const std::string& label);
  LocalPlatform& system() const;
  const std::vector<GgufModelTier>& tiers() const;
  std::filesystem::path state_path(const std::string& label) const;
  void save_registry_locked_blocking(const boost::json::array& entries);
  boost::json::array load_registry_locked_blocking();
  boost::json::object get_state_locked(const std::string& label);
  std::optional<pid_t> start_llama_child(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                                         const std::filesystem::path& log_file,
                                         const std::map<std::string, std::string>& env, std::string& error);

  ServerManagerOptions options_;
  DownloadProgress& progress_;
  std::mutex mu_;  // the state files, the registry, the own children, the busy labels
  Supervisor* supervisor_ = nullptr;
  std::set<std::string> busy_labels_;
  // Own llama-server children (direct start), reaped by their waits on children_io_.
  boost::asio::io_context children_io_;
  std::map<pid_t, std::unique_ptr<base::process::Child>> children_;
  std::jthread children_thread_;
};

}  // namespace lumaro::local_llm
