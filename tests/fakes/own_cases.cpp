/*
 * Reruns this test binary as a child process with a gtest filter, giving it the parent's
 * environment with `env` laid over it. The environment is copied on the calling thread, and the
 * run happens on a std::async thread.
 */
#include "fakes/own_cases.h"

#include <filesystem>

extern char** environ;

namespace lumaro::fakes {

std::future<base::process::ProcessResult> start_own_cases(const std::string& filter,
                                                          const std::map<std::string, std::string>& env,
                                                          double timeout_seconds) {
  std::map<std::string, std::string> whole;
  for (char** item = environ; *item != nullptr; ++item) {
    const std::string line = *item;
    if (const auto eq = line.find('='); eq != std::string::npos) whole[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const auto& [name, value] : env) whole[name] = value;
  // /proc/self/exe resolves to this very binary, so the child is the same build under Linux.
  base::process::ProcessOptions options{
      .argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter},
      .env = std::move(whole),
      .timeout_seconds = timeout_seconds};
  return std::async(std::launch::async,
                    [options = std::move(options)] { return base::process::run_blocking(options); });
}

}  // namespace lumaro::fakes
