// Ondova-Pro without arguments: the tray process serves the dashboard until
// SIGTERM, then stops it and exits 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

TEST(TrayModeProcess, ServesTheDashboardUntilSigterm) {
  fs::path dir = fs::temp_directory_path() / ("lumaro_tray_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::string> env_text = {"ONDOVA_SERVER_DATA_DIR=" + dir.string(),
                                       "KATO_NO_GUI=1",
                                       "CI=1",
                                       "LU_LOG_LEVEL=INFO",
                                       "HOME=" + dir.string(),
                                       std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin")};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env_text.push_back(std::string("ASAN_OPTIONS=") + asan);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::string binary = LUMARO_GATEWAY_BINARY;
  char* argv[] = {binary.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);

  // Reads standard error (bounded) until the dashboard's start line.
  std::string text;
  bool started = false;
  for (int waited = 0; waited < 60000 && !started;) {
    pollfd p{err[0], POLLIN, 0};
    int n = ::poll(&p, 1, 500);
    waited += 500;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(err[0], buf, sizeof buf);
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    started = text.find("Dashboard started → http://127.0.0.1:") != std::string::npos;
  }
  EXPECT_TRUE(started) << text;
  ::kill(pid, SIGTERM);
  char buf[4096];
  for (ssize_t got; (got = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("Dashboard server stopped"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
