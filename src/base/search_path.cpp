#include "base/search_path.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/text.h"

extern char** environ;

namespace lumaro::base::search_path {

namespace {

struct State {
  std::mutex mu;
  bool loaded = false;
  std::vector<std::string> folders;
};

State& state() {
  static State s;
  return s;
}

std::vector<std::string> parse(std::string_view path_value) {
  std::vector<std::string> out;
  for (auto& part : text::split(path_value, ":")) {
    if (!part.empty() && std::find(out.begin(), out.end(), part) == out.end()) out.push_back(part);
  }
  return out;
}

// Call with the mutex held.
void load(State& s) {
  if (s.loaded) return;
  const char* path = std::getenv("PATH");
  s.folders = parse(path ? path : "");
  s.loaded = true;
}

}  // namespace

std::vector<std::string> entries() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  load(s);
  return s.folders;
}

std::string value() { return text::join(entries(), ":"); }

std::vector<std::string> extend(const std::vector<std::string>& folders) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  load(s);
  std::vector<std::string> added;
  for (const auto& f : folders) {
    if (f.empty() || std::find(s.folders.begin(), s.folders.end(), f) != s.folders.end()) continue;
    s.folders.push_back(f);
    added.push_back(f);
  }
  return added;
}

void reset(std::string_view path_value) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.folders = parse(path_value);
  s.loaded = true;
}

std::optional<std::filesystem::path> which_blocking(std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto runnable = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (runnable(p)) return p;
    return std::nullopt;
  }
  for (const auto& folder : entries()) {
    std::filesystem::path p = std::filesystem::path(folder) / name;
    if (runnable(p)) return p;
  }
  return std::nullopt;
}

std::map<std::string, std::string> child_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view item(*e);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  env["PATH"] = value();
  return env;
}

std::vector<std::filesystem::path> common_tool_folders(const std::filesystem::path& home, std::string_view system) {
  std::vector<std::string> folders = {"/usr/local/bin", "/opt/homebrew/bin", "~/.npm-global/bin", "~/.npm/bin",
                                      "~/.local/bin",   "~/.cargo/bin",      "~/go/bin",          "~/.nix-profile/bin"};
  if (system == "darwin") {
    folders.push_back("~/.nvm/versions/node");
    folders.push_back("/usr/local/share/npm/bin");
  }
  std::vector<std::filesystem::path> out;
  for (const auto& folder : folders) {
    out.push_back(folder.starts_with("~/") ? home / folder.substr(2) : std::filesystem::path(folder));
  }
  return out;
}

}  // namespace lumaro::base::search_path
