// macOS's process tools answered from this machine's /proc, so that the
// "mac" platform's kill by port reaches real processes here. Needs
// lumaro_local_llm.
#pragma once

#include "local_llm/local_platform.h"

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

namespace lumaro::fakes {

class MacToolsOnLinux : public local_llm::LocalPlatform {
 public:
  std::optional<std::string> run_tool(const std::vector<std::string>& argv, double) override {
    if (argv.size() >= 3 && argv[0] == "lsof") {
      std::string out;
      for (pid_t pid : local_llm::linux_listener_pids(std::stoi(argv[2].substr(std::string("-iTCP:").size()))))
        out += std::to_string(pid) + "\n";
      return out;
    }
    if (argv.size() >= 3 && argv[0] == "ps") {
      const auto names = local_llm::linux_process_names(static_cast<pid_t>(std::stol(argv[2])));
      return names.empty() ? std::string() : names.front() + "\n";
    }
    return std::nullopt;
  }
  bool send_signal(pid_t pid, int signal) override { return ::kill(pid, signal) == 0; }
  std::optional<std::vector<std::string>> run_key_values() override { return std::nullopt; }
  bool delete_run_key_value(const std::string&) override { return false; }
};

}  // namespace lumaro::fakes
