/*
 * Runs the gateway binary as a child in a fresh temporary root with its own HOME and data folder.
 * Two threads watch it: waiter_ records how it ended and stderr_reader_ collects its standard
 * error, both under mutex_ and signalling exited_. The constructor can wait until the child writes
 * its bound port and answers 200 on /ready; a failure on the way kills it, joins the threads,
 * removes the root and throws with the stderr so far. stop tries /_service/stop with the data
 * folder's token, then SIGTERM, then SIGKILL.
 */
#include "fakes/server_under_test.h"

#include "base/files.h"
#include "fakes/run_coro.h"
#include "http/client.h"

#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumaro::fakes {

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace {

// The port in the file the gateway writes once it has bound; 0 until then.
std::uint16_t bound_port(const fs::path& file) {
  // Only 1 to 5 digits count, so a partial or garbled file reads as 0, meaning not yet bound. For
  // example, "8080" gives 8080, "99999" passes the digit check but gives 0, and "80\n" gives 0.
  const auto text = base::files::read_text_blocking(file);
  if (!text || text->empty() || text->size() > 5 || text->find_first_not_of("0123456789") != std::string::npos)
    return 0;
  const int port = std::stoi(*text);
  return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

fs::path make_temp_root() {
  std::string pattern = (fs::temp_directory_path() / "lumaro-sut-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates the folder, so the edited pattern is the
  // path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
  return pattern;
}

// A transport error gives 0, which the readiness loop treats like any non-200 status.
net::awaitable<int> probe_status(std::string url) {
  http::Client client(co_await net::this_coro::executor);
  http::ClientRequest request;
  request.url = std::move(url);
  request.timeouts = {1, 2, 2};
  auto response = co_await client.request(std::move(request));
  co_return response.ok() ? response.value().status : 0;
}

net::awaitable<void> post_stop(std::string url, std::string token) {
  http::Client client(co_await net::this_coro::executor);
  http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"X-Stop-Token", std::move(token)}};
  request.timeouts = {2, 5, 5};
  co_await client.request(std::move(request));  // the answer does not matter: the exit does
}

std::string trimmed(std::string text) {
  const char* blanks = " \t\r\n";
  text.erase(0, text.find_first_not_of(blanks));
  text.erase(text.find_last_not_of(blanks) + 1);
  return text;
}

}  // namespace

ServerUnderTest::ServerUnderTest(fs::path binary, ServerUnderTestOptions options) : options_(std::move(options)) {
  root_ = make_temp_root();
  data_dir_ = root_ / "data";
  fs::create_directories(data_dir_);
  fs::create_directories(root_ / "home");
  // prepare runs before the child starts, so files it writes are there at startup. If it throws,
  // the root is removed here because no destructor runs after a throwing constructor.
  if (options_.prepare) {
    try {
      options_.prepare(data_dir_);
    } catch (...) {
      fs::remove_all(root_);
      throw;
    }
  }
  std::map<std::string, std::string> env;
  // Only these variables pass through; options_.env is applied after the defaults, so it can
  // override any of them, HOME and the data folder included.
  for (const char* inherited : {"PATH", "LU_LOG_LEVEL", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(inherited)) env[inherited] = value;
  }
  env["HOME"] = (root_ / "home").string();  // nothing of the real user's is touched
  env["ONDOVA_SERVER_DATA_DIR"] = data_dir_.string();
  // Port 0 lets the gateway pick a free port, which it reports in .bound_port.
  env["LU_PORT"] = "0";
  env["KATO_NO_GUI"] = "1";
  // Nothing leaves the machine unless a test names its own platform: a
  // closed loopback port refuses at once.
  env["LU_WEB_URL"] = env["LU_REGISTRY_URL"] = "http://127.0.0.1:9";
  for (const auto& [name, value] : options_.env) env[name] = value;
  // A test that sets LU_PORT already knows the port, so the wait below skips the port file.
  const bool port_given = options_.env.contains("LU_PORT");
  if (port_given) port_ = static_cast<std::uint16_t>(std::stoi(env["LU_PORT"]));
  // The path comes from env, not data_dir_, so a test that moves the data folder still finds the
  // port file.
  const fs::path port_file = fs::path(env["ONDOVA_SERVER_DATA_DIR"]) / ".bound_port";

  std::vector<std::string> argv_text{binary.string()};
  argv_text.insert(argv_text.end(), options_.args.begin(), options_.args.end());
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  // posix_spawn takes null-terminated char* arrays; these point into argv_text and env_text, which
  // must outlive the call.
  std::vector<char*> argv, envp;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 onto fd 2 gives the child its own
  // write end.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    fs::remove_all(root_);
    throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  // The child starts with no blocked signals and in a process group of its own.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent's write end must be closed, or the reader would never see end of file.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    fs::remove_all(root_);
    throw std::runtime_error("cannot start " + binary.string() + ": " + std::strerror(rc));
  }
  waiter_ = std::thread([this] {
    // Wait without reaping first: until it is reaped, the pid cannot be
    // reused, so signal_child (under the same lock) always hits our child.
    siginfo_t info{};
    while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ExitStatus result;
    // A child ended by a signal leaves exit_code unset and term_signal set; stop reads a
    // term_signal of 0 as a clean end.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    exit_status_ = result;
    child_done_ = true;
    exited_.notify_all();
  });

  stderr_reader_ = std::thread([this, fd = pipe_fds[0]] {
    char buffer[4096];
    pollfd readable{fd, POLLIN, 0};
    // A grandchild may keep the pipe open after the child exits: once the
    // child is gone, read what is there and stop.
    for (;;) {
      // close_stderr sets this from another thread; polls of at most 100 ms keep the check
      // frequent.
      if (stop_reading_) break;
      // Once the child is done the poll does not wait: data already there is drained, and the
      // first empty poll ends the loop.
      int ready = poll(&readable, 1, child_done_ ? 0 : 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        if (child_done_) break;
        continue;
      }
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      stderr_.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    std::lock_guard lock(mutex_);
    stderr_read_ = true;
    exited_.notify_all();
  });

  // Without wait_until_ready the constructor returns once the child is spawned, and port_ stays 0
  // unless LU_PORT was given.
  if (!options_.wait_until_ready) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.ready_timeout);
  // Between checks, wait on the child's exit rather than on the clock.
  while (!port_given && (port_ = bound_port(port_file)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) fail("did not write the port it bound in time");
    if (wait_for_exit(0.05)) fail("exited before it was ready");
  }
  for (;;) {
    if (wait_for_exit(0)) fail("exited before it was ready");
    if (run_coro(probe_status(base_url() + "/ready")) == 200) break;
    if (std::chrono::steady_clock::now() >= deadline) fail("not ready in time");
    if (wait_for_exit(0.1)) fail("exited before it was ready");
  }
}

// Stopping first lets the waiter thread finish, so the join does not wait on a live child.
ServerUnderTest::~ServerUnderTest() {
  if (running()) stop();
  join_helpers();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

bool ServerUnderTest::running() const {
  std::lock_guard lock(mutex_);
  return !exit_status_.has_value();
}

std::optional<ExitStatus> ServerUnderTest::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

bool ServerUnderTest::wait_for_exit(double seconds) {
  std::unique_lock lock(mutex_);
  return exited_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return exit_status_.has_value(); });
}

void ServerUnderTest::signal_child(int signal) {
  std::lock_guard lock(mutex_);
  if (!exit_status_) kill(pid_, signal);
}

void ServerUnderTest::close_stderr() {
  stop_reading_ = true;
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

void ServerUnderTest::join_helpers() {
  if (waiter_.joinable()) waiter_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

bool ServerUnderTest::stop() {
  // A child that has already ended counts as a clean stop only if no signal ended it.
  if (auto status = exit_status()) return status->term_signal == 0;
  std::ifstream token_file(data_dir_ / ".stop_token");
  std::stringstream token;
  token << token_file.rdbuf();
  // A missing or blank .stop_token skips the HTTP stop and goes straight to signals.
  if (auto value = trimmed(token.str()); !value.empty()) {
    run_coro(post_stop(base_url() + "/_service/stop", value));
    if (wait_for_exit(options_.stop_timeout)) return true;
  }
  signal_child(SIGTERM);
  if (!wait_for_exit(options_.stop_timeout)) {
    signal_child(SIGKILL);
    wait_for_exit(options_.stop_timeout);
  }
  // A stop that needed a signal returns false, even when the child then exits.
  return false;
}

std::string ServerUnderTest::stderr_text() const {
  std::unique_lock lock(mutex_);
  // A grandchild that holds the pipe open and keeps writing must not hang
  // the test: the reader stops on its own, this waits at most a few seconds.
  if (exit_status_) exited_.wait_for(lock, std::chrono::seconds(5), [&] { return stderr_read_; });
  return stderr_;
}

// This is called from the constructor, where no destructor will follow, so it kills, joins and
// removes the root itself. After the join, stderr_text does not wait.
void ServerUnderTest::fail(const std::string& why) {
  signal_child(SIGKILL);
  join_helpers();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
  throw std::runtime_error("server under test " + why + "; its standard error:\n" + stderr_text());
}

}  // namespace lumaro::fakes
