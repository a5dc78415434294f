// For the tests of this folder: what a test needs to see about processes
// and about the calls of fake command-line tools.
#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "fakes/eventually.h"

namespace lumaro::auto_config::testing {

// A file's text, "<missing>" when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
  return base::files::read_text_blocking(p).value_or("<missing>");
}

// Writes `text` to `p`, creating its folder.
inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The JSON object that `json` spells.
inline boost::json::object object_of(std::string_view json) { return boost::json::parse(json).as_object(); }

// Whether every process of the group has ended (zombies waiting for their
// reaper count as ended) within a few seconds: a killed process ends only
// when it next gets to run, later than kill() returns on a busy machine.
inline bool group_ended(pid_t group) {
  const auto live_members = [group] {
    int count = 0;
    for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(dir.path() / "stat");
      std::string stat;
      if (!in || !std::getline(in, stat)) continue;
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      char state = 0;
      pid_t parent = 0, pgrp = 0;
      fields >> state >> parent >> pgrp;
      if (pgrp == group && state != 'Z') ++count;
    }
    return count;
  };
  return fakes::eventually([&] { return live_members() == 0; });
}

// One recorded call of a tool linked to tests/fakes/fake_cli.sh.
struct Call {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::filesystem::path dir;
};

// The calls of `tool` linked into `bin`, oldest first.
inline std::vector<Call> tool_calls(const std::filesystem::path& bin, const std::string& tool) {
  const auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::vector<Call> out;
  for (int n = 1; std::filesystem::exists(bin / (tool + ".calls") / std::to_string(n)); ++n) {
    Call call;
    call.dir = bin / (tool + ".calls") / std::to_string(n);
    const std::string argv = slurp(call.dir / "argv");
    for (std::size_t at = 0; at < argv.size();) {
      const auto end = argv.find('\0', at);
      call.argv.push_back(argv.substr(at, end - at));
      at = end + 1;
    }
    std::istringstream env(slurp(call.dir / "env"));
    for (std::string line; std::getline(env, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) call.env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    out.push_back(std::move(call));
  }
  return out;
}

}  // namespace lumaro::auto_config::testing
