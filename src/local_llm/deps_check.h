// The library set (deps/<target>: bin/llama-server, lib/) of an extracted
// runner: is it whole, does it run on this macOS, and its repairs. The
// macOS tools sit behind MacTools so that the logic runs (and is tested)
// anywhere. Blocking; any thread (callers on a loop use base::run_blocking).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::local_llm {

// otool, install_name_tool and the running macOS version. Implementations
// are called from worker threads, one call at a time per step.
class MacTools {
 public:
  virtual ~MacTools() = default;
  // `otool -l <file>` output; std::nullopt when it fails (10 s limit).
  virtual std::optional<std::string> otool_l(const std::filesystem::path& file) = 0;
  // `install_name_tool <args...>`; false when it fails (10 s limit).
  virtual bool install_name_tool(const std::vector<std::string>& args) = 0;
  // The running macOS version, e.g. "14.5"; empty when unknown.
  virtual std::string macos_version() = 0;
};

// The real tools, run as child processes.
std::unique_ptr<MacTools> make_system_mac_tools();

// From `otool -l` text: the token after "minos" on the first line holding it
// after the first "LC_BUILD_VERSION" line.
std::optional<std::string> parse_minos(std::string_view otool_text);
// From `otool -l` text: for each "LC_RPATH" line, the token after "path" on
// the first of the next four lines holding "path"; absolute ones only.
std::vector<std::string> parse_absolute_rpaths(std::string_view otool_text);
// The major number of a version like "14.5"; std::nullopt when unparsable.
std::optional<int> major_version(std::string_view version);

// False when `folder` is missing, or any `lib` folder below holds a
// ".dylib", ".so" or ".dll" file that is a link left as text.
bool check_deps_intact_blocking(const std::filesystem::path& folder);

// On "mac": false when a llama-server below needs a newer macOS major
// version than the running one. True elsewhere and when unreadable.
bool check_deps_compatible_blocking(const std::filesystem::path& folder, std::string_view platform, MacTools& tools);

// On "mac": every executable of every `bin` folder loses its absolute rpaths
// and gains @loader_path/../lib. Tool failures only skip the file.
void fix_deps_rpath_blocking(const std::filesystem::path& folder, std::string_view platform, MacTools& tools);

// On "mac": replaces the extraction's library set of `target` with a local
// build from deps/<platform>/<gpu> of the runner project, looked up in
// `project_dirs` in order. True when copied.
bool try_fix_deps_from_build_blocking(const std::filesystem::path& folder, std::string_view target,
                                      const std::vector<std::filesystem::path>& project_dirs, MacTools& tools);

// Extracts `zip` into `folder` again, keeping its models/ folder (moved to
// the sibling <folder>_models_backup meanwhile).
void reextract_preserve_models_blocking(const std::filesystem::path& zip, const std::filesystem::path& folder);

// Every folder named `name` at any depth below `root`, in sorted order.
std::vector<std::filesystem::path> folders_named(const std::filesystem::path& root, std::string_view name);

}  // namespace lumaro::local_llm
