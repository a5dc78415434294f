// For the tests of this folder: what a test needs to see about processes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lumaro::auto_config::testing {

// Processes of the group that still run (zombies waiting for their reaper do not).
inline int live_members(pid_t group) {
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
}

}  // namespace lumaro::auto_config::testing
