// The process-wide effective search path: the PATH this process started
// with, extended by refreshes (a login shell's PATH, well-known tool
// folders). The process environment is never changed: children get the
// effective path in an explicit environment and `which_blocking` searches it.
// Thread-safe; the path is only ever extended.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::base::search_path {

// The folders, in search order (the process's PATH on first use).
std::vector<std::string> entries();
// The folders joined by ":".
std::string value();

// Appends each non-empty folder not yet present; returns those appended.
std::vector<std::string> extend(const std::vector<std::string>& folders);

// The folders users' tools are commonly installed in ("~" as `home`), those
// of macOS only when `system` is "darwin"; whether they exist is not checked.
std::vector<std::filesystem::path> common_tool_folders(const std::filesystem::path& home, std::string_view system);

// Starts over from `path_value` (":"-separated): for process start-up and tests.
void reset(std::string_view path_value);

// The full path of an executable file named `name` in the effective path;
// a name holding "/" is checked as given. std::nullopt when none.
std::optional<std::filesystem::path> which_blocking(std::string_view name);

// This process's environment with PATH set to the effective path: what a
// child gets unless it is given another.
std::map<std::string, std::string> child_environment();

}  // namespace lumaro::base::search_path
