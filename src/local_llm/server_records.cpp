// The three records of the local servers: the state file per instance
// label, the instance registry keyed by port, the runner's PID file; and the
// runners of the store.
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/yaml.h"
#include "local_llm/run_cli.h"
#include "local_llm/runner_tools.h"
#include "local_llm/server_common.h"
#include "local_llm/server_manager.h"

#include <unistd.h>

#include <algorithm>

namespace lumaro::local_llm {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;

namespace {

using detail::now_seconds;
using detail::shown;

base::Logger server_records_log() { return base::logger("lumaro.local_llm.server_manager"); }

bool is_runnable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<long> to_long(std::string_view text) {
  try {
    std::size_t used = 0;
    const long v = std::stol(std::string(text), &used);
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

fs::path ServerManager::state_path(const std::string& label) const {
  if (!label_is_safe(label)) throw LocalLlmError("Invalid instance label: " + label);
  return options_.data_dir / state_file_name(label);
}

// The caller must already hold mu_. A missing file, YAML whose top level is not a map, and any
// load error all give an empty object, so callers treat an empty result as "no saved state".
bj::object ServerManager::get_state_locked(const std::string& label) {
  try {
    const fs::path path = state_path(label);
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    bj::value v = base::yaml::load_file_blocking(path);
    if (!v.is_object()) return {};
    return v.as_object();
  } catch (const std::exception& e) {
    // The invalid-label exception from state_path lands here too, so a bad label is logged and
    // read as empty state rather than passed on to the caller.
    server_records_log()->warn("Failed to load local LLM state ({}): {}", shown(label), e.what());
    return {};
  }
}

// Takes mu_ and delegates; update_state calls get_state_locked directly because it already holds
// the lock.
bj::object ServerManager::get_state(const std::string& label) {
  std::lock_guard lock(mu_);
  return get_state_locked(label);
}

// Replaces the whole file with the given object; update_state is the merging variant. Failures are
// logged, never thrown.
void ServerManager::save_state_blocking(const bj::object& state, const std::string& label) {
  std::lock_guard lock(mu_);
  try {
    base::files::ensure_dir_blocking(options_.data_dir);
    base::files::atomic_write_blocking(state_path(label), base::yaml::dump(state));
  } catch (const std::exception& e) {
    server_records_log()->warn("Failed to save local LLM state ({}): {}", shown(label), e.what());
  }
}

// Read, merge and write happen under one hold of mu_, so two concurrent updates cannot drop each
// other's keys. Keys in changes overwrite and all other keys survive: state {port: 8080, pid: 12}
// with changes {pid: 40} becomes {port: 8080, pid: 40}.
void ServerManager::update_state(const std::string& label, const bj::object& changes) {
  std::lock_guard lock(mu_);
  try {
    bj::object state = get_state_locked(label);
    for (const auto& [k, v] : changes) state[k] = v;
    base::files::ensure_dir_blocking(options_.data_dir);
    base::files::atomic_write_blocking(state_path(label), base::yaml::dump(state));
  } catch (const std::exception& e) {
    server_records_log()->warn("Failed to save local LLM state ({}): {}", shown(label), e.what());
  }
}

// A missing file is not an error because the removal's error code is ignored; only an unsafe label
// reaches the catch.
void ServerManager::clear_state_blocking(const std::string& label) {
  std::lock_guard lock(mu_);
  try {
    std::error_code ec;
    fs::remove(state_path(label), ec);
  } catch (const std::exception& e) {
    server_records_log()->warn("Failed to clear local LLM state ({}): {}", shown(label), e.what());
  }
}

// Probes a fixed set of nine labels. Each get_state call takes mu_ on its own, so the result is
// not one atomic snapshot across labels. Labels with no file or an empty map are skipped, and each
// kept entry gets its label added.
bj::array ServerManager::list_all_states_blocking() {
  bj::array out;
  for (const std::string label : {"", "2", "3", "4", "5", "6", "7", "8", "9"}) {
    bj::object state = get_state(label);
    if (state.empty()) continue;
    state["label"] = label;
    out.push_back(std::move(state));
  }
  return out;
}

// The caller must hold mu_. A missing file gives an empty list silently, while unparsable JSON or
// a non-array top level is logged. Non-object elements are dropped, which is what lets the other
// registry functions call as_object on every entry.
bj::array ServerManager::load_registry_locked_blocking() {
  const fs::path path = options_.data_dir / REGISTRY_FILE_NAME;
  const auto text = base::files::read_text_blocking(path);
  if (!text) return {};
  auto v = base::json::parse(*text);
  if (!v || !v->is_array()) {
    server_records_log()->warn("Failed to load local LLM instance registry {}", path.string());
    return {};
  }
  bj::array out;
  for (auto& e : v->as_array())
    if (e.is_object()) out.push_back(std::move(e));
  return out;
}

bj::array ServerManager::load_registry_blocking() {
  std::lock_guard lock(mu_);
  return load_registry_locked_blocking();
}

// The caller must hold mu_. Writes the whole list with 2-space indentation through an atomic
// write, and only logs on failure.
void ServerManager::save_registry_locked_blocking(const bj::array& entries) {
  try {
    base::files::ensure_dir_blocking(options_.data_dir);
    base::files::atomic_write_blocking(options_.data_dir / REGISTRY_FILE_NAME,
                                       base::json::dump_indented(entries, 2, false));
  } catch (const std::exception& e) {
    server_records_log()->warn("Failed to save local LLM instance registry: {}", e.what());
  }
}

// Any existing entry with the same port is replaced, so the registry holds at most one entry per
// port.
void ServerManager::register_instance(int port, const std::string& host, const std::string& model_name,
                                      const std::string& label, pid_t pid, const std::string& runner_path) {
  Supervisor* supervisor = nullptr;
  {
    std::lock_guard lock(mu_);
    bj::array entries = load_registry_locked_blocking();
    bj::array kept;
    for (auto& e : entries)
      if (base::json::get_int(e.as_object(), "port") != port) kept.push_back(std::move(e));
    kept.push_back(bj::object{{"port", port},
                              {"host", host},
                              {"model_name", model_name},
                              {"label", label},
                              {"pid", static_cast<std::int64_t>(pid)},
                              {"runner_path", runner_path},
                              {"registered_at", now_seconds()}});
    save_registry_locked_blocking(kept);
    // The supervisor pointer is copied under mu_, but register_child is called after the lock is
    // released, so mu_ is not held during the supervisor call.
    supervisor = supervisor_;
  }
  // A non-positive pid is recorded in the registry but never handed to the supervisor.
  if (pid > 0 && supervisor) {
    try {
      supervisor->register_child(label, pid, port, host, model_name, runner_path);
    } catch (const std::exception& e) {
      server_records_log()->warn("Failed to register local LLM child: {}", e.what());
    }
  }
}

// Removes every entry with this port. The label comes from the first match only, and the registry
// is rewritten even when nothing matched.
void ServerManager::unregister_instance(int port) {
  std::string label;
  Supervisor* supervisor = nullptr;
  {
    std::lock_guard lock(mu_);
    bj::array entries = load_registry_locked_blocking();
    bj::array kept;
    bool found = false;
    for (auto& e : entries) {
      if (base::json::get_int(e.as_object(), "port") == port) {
        if (!found) label = base::json::get_string(e.as_object(), "label");
        found = true;
      } else {
        kept.push_back(std::move(e));
      }
    }
    save_registry_locked_blocking(kept);
    supervisor = supervisor_;
  }
  if (supervisor) supervisor->unregister_child(label);
}

// Scans a copy read under mu_ and returns the first entry with the port.
std::optional<bj::object> ServerManager::get_registered_instance(int port) {
  for (const auto& e : load_registry_blocking())
    if (base::json::get_int(e.as_object(), "port") == port) return e.as_object();
  return std::nullopt;
}

// Reads the runner's PID file for this label. Field 0 is the pid, field 1 the host, field 2 the
// port and field 6, when present, the model. The result is empty on an unknown target, an unsafe
// label, a missing file, fewer than three fields, a non-numeric pid or port, or a non-positive or
// dead pid.
std::optional<bj::object> ServerManager::read_running_instance_blocking(const fs::path& runner,
                                                                        const std::string& label) {
  const auto target = runner_tools::pid_target(runner);
  if (!target || !label_is_safe(label)) return std::nullopt;
  const fs::path file = runner_tools::pid_file_path(options_.home, *target, label);
  const auto text = base::files::read_text_blocking(file);
  if (!text) return std::nullopt;
  const auto fields = base::text::split(*text);
  if (fields.size() < 3) return std::nullopt;
  const auto pid = to_long(fields[0]);
  const auto port = to_long(fields[2]);
  if (!pid || !port) {
    server_records_log()->warn("Failed to parse PID file {}: not a number", file.string());
    return std::nullopt;
  }
  if (*pid <= 0 || !is_alive(static_cast<pid_t>(*pid))) return std::nullopt;
  std::string model = fields.size() > 6 ? fields[6] : "";
  // If cleaning leaves nothing, the raw model field is reported instead.
  std::string cleaned = clean_model_id(model);
  return bj::object{
      {"port", *port}, {"host", fields[1]}, {"pid", *pid}, {"model_name", cleaned.empty() ? model : cleaned}};
}

// Deletes the PID file when its first field is missing or non-numeric, or when that process is no
// longer alive. A file naming a live process is left in place.
void ServerManager::cleanup_stale_pid_blocking(const fs::path& runner, const std::string& label) {
  const auto target = runner_tools::pid_target(runner);
  if (!target || !label_is_safe(label)) return;
  const fs::path file = runner_tools::pid_file_path(options_.home, *target, label);
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  const auto text = base::files::read_text_blocking(file);
  const auto fields = text ? base::text::split(*text) : std::vector<std::string>{};
  const auto pid = fields.empty() ? std::nullopt : to_long(fields[0]);
  if (!pid) {
    fs::remove(file, ec);
    return;
  }
  if (!is_alive(static_cast<pid_t>(*pid))) {
    server_records_log()->info("Cleaning up stale PID file {} (PID {} is dead/zombie)", file.string(), *pid);
    fs::remove(file, ec);
  }
}

bool ServerManager::is_store_runner(const fs::path& runner) const {
  std::error_code ec;
  // canonical resolves symlinks, so the checks below apply to the real file. A link that points
  // outside the store fails the parent test.
  const fs::path real = fs::canonical(runner, ec);
  if (ec || !is_runnable_file(real)) return false;
  const fs::path store = fs::weakly_canonical(options_.store_dir, ec);
  if (ec) return false;
  const std::string target = real.parent_path().filename().string();
  // The real file must sit directly in <store>/<target>/, with a non-empty target that is not
  // "hwdetect". For example, <store>/cuda/ must hold RUNNER_PREFIX + "cuda", with ".exe" appended
  // on win.
  if (target.empty() || target == "hwdetect" || real.parent_path().parent_path() != store) return false;
  std::string expected = std::string(runner_tools::RUNNER_PREFIX) + target;
  if (options_.platform == "win") expected += ".exe";
  return real.filename() == expected;
}

// A runner_path saved in the label's state wins and is returned without checking that it exists.
// Otherwise the store is scanned.
std::optional<fs::path> ServerManager::find_runner_path_blocking(const std::string& label) {
  if (label_is_safe(label)) {
    std::error_code ec;
    if (fs::exists(state_path(label), ec)) {
      const std::string runner = base::json::get_string(get_state(label), "runner_path");
      if (!runner.empty()) return fs::path(runner);
    }
  }
  // Runners sit at <store>/<target>/orvex-<target>.
  std::vector<fs::path> found;
  std::error_code ec;
  // Errors end the scan quietly. Only regular files whose names start with RUNNER_PREFIX and do
  // not end in ".zip" are collected, and they are not checked for execute permission.
  for (fs::directory_iterator it(options_.store_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory() || it->path().filename() == "hwdetect") continue;
    std::error_code inner;
    for (fs::directory_iterator f(it->path(), inner), fend; !inner && f != fend; f.increment(inner)) {
      const std::string name = f->path().filename().string();
      if (name.starts_with(runner_tools::RUNNER_PREFIX) && !name.ends_with(".zip") && f->is_regular_file())
        found.push_back(f->path());
    }
  }
  // Sorting makes the choice deterministic: the lexicographically smallest path wins whatever
  // order the directory listing used.
  std::sort(found.begin(), found.end());
  if (found.empty()) return std::nullopt;
  return found.front();
}

}  // namespace lumaro::local_llm
