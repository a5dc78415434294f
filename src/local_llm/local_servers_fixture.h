// A runner store laid out as the wizard leaves it, for the local server
// tests: the runner stand-in at <store>/mac-mps/orvex-mac-mps, the
// llama-server stand-in linked as deps/mac-mps/bin/llama-server, a home
// folder for .orvex and a data folder. Kills every server it can find at
// the end, so a failed test leaves nothing running.
#pragma once

#include "base/process.h"
#include "base/run_coro.h"
#include "base/temp_dir.h"
#include "fakes/eventually.h"
#include "fakes/orvex_release.h"
#include "fakes/test_server.h"
#include "http/client.h"
#include "local_llm/progress.h"
#include "local_llm/runner_tools.h"
#include "local_llm/server_manager.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace lumaro::local_llm::testing {

namespace fs = std::filesystem;

// Links (or copies) the llama-server stand-in to `to`.
inline void link_fake_server(const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::create_hard_link(LUMARO_FAKE_LLAMA_SERVER, to, ec);
  if (ec) fs::copy_file(LUMARO_FAKE_LLAMA_SERVER, to, fs::copy_options::overwrite_existing);
}

inline void write_file(const fs::path& p, const std::string& text,
                       fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, perms);
}

using fakes::eventually;

// HTTP servers answering 404 to everything on consecutive ports.
// The ports lie below the kernel's ephemeral range, so that the port after
// them, where a moved start binds, is not taken meanwhile by an outgoing
// connection or a port-0 listener of a test running beside this one.
class BusyPorts {
 public:
  explicit BusyPorts(int count) {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 20 && servers_.size() < static_cast<std::size_t>(count); ++attempt) {
      servers_.clear();
      first_ = 10000 + static_cast<int>(rng() % 20000);
      for (int i = 0; i < count; ++i) {
        auto server = std::make_unique<http::Server>(io_, http::Router{});
        if (!server->listen_blocking("127.0.0.1", static_cast<std::uint16_t>(first_ + i))) break;
        server->start();
        servers_.push_back(std::move(server));
      }
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BusyPorts() {
    for (auto& s : servers_) boost::asio::post(io_, [&s] { s->stop(); });
    io_.stop();
    thread_.join();
  }
  int first() const { return first_; }

 private:
  boost::asio::io_context io_;
  std::vector<std::unique_ptr<http::Server>> servers_;
  int first_ = 0;
  std::thread thread_;
};

class LocalServersFixture : public ::testing::Test {
 protected:
  LocalServersFixture() {
    fs::create_directories(data_);
    fs::create_directories(home_);
    write_file(runner_, fakes::orvex_runner_script(), fs::perms::owner_all);
    link_fake_server(bin_ / "llama-server");
    fs::create_directories(runner_dir_ / "deps" / "mac-mps" / "lib");
    set_mode("ok");
    set_server_conf("");
  }
  ~LocalServersFixture() override { kill_everything(); }

  ServerManagerOptions options() {
    ServerManagerOptions o;
    o.data_dir = data_;
    o.home = home_;
    o.store_dir = store_;
    o.platform = "linux";
    o.readiness_wait = 15;
    o.poll_interval = 0.1;
    // A probe of a port nothing holds ends at once; one of a fake server
    // gets room for a loaded machine.
    o.health_check_timeout = 10;
    o.probe_timeout = 10;
    o.status_timeout = 10;
    o.stop_timeout = 5;
    o.runner_timeout = 20;
    return o;
  }
  void set_mode(const std::string& mode) { write_file(runner_dir_ / "fake-mode", mode); }
  void set_server_conf(const std::string& conf) { write_file(bin_ / "llama-server.conf", conf); }

  // Status of GET 127.0.0.1:<port><path>; 0 when nothing answers.
  static int get_status(int port, const std::string& path = "/health") {
    return base::run_coro([&]() -> boost::asio::awaitable<int> {
      http::Client client(co_await boost::asio::this_coro::executor);
      http::ClientRequest req("GET", "http://127.0.0.1:" + std::to_string(port) + path, {}, {},
                              http::Timeouts{10, 10, 10, 10});
      auto r = co_await client.request(std::move(req));
      co_return r ? r.value().status : 0;
    }());
  }
  static bool gone(pid_t pid, double seconds = 30) {
    return eventually([&] { return !is_process_alive(pid); }, seconds);
  }
  // The pid of the runner's PID file of `label`; 0 when none.
  pid_t pid_file_pid(const std::string& label = "") {
    std::ifstream in(runner_tools::pid_file_path(home_, "mac-mps", label));
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }
  void kill_everything() {
    std::error_code ec;
    std::vector<long> pids;
    for (fs::directory_iterator it(home_ / ".orvex", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".pid") continue;
      std::ifstream in(it->path());
      long pid = 0;
      if (in >> pid) pids.push_back(pid);
    }
    for (const fs::path& conf_dir : {bin_}) {
      std::ifstream in(conf_dir / "llama-server.record.json");
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (const auto p = text.find("\"pid\":"); p != std::string::npos) pids.push_back(std::atol(text.c_str() + p + 6));
    }
    for (long pid : pids) {
      if (const auto id = base::process::read_identity_blocking(static_cast<pid_t>(pid)))
        base::process::signal_recorded_blocking(*id, SIGKILL);
    }
  }

  base::TempDir tmp_{"lumaro-local-servers"};
  fs::path data_ = tmp_ / "data";
  fs::path home_ = tmp_ / "home";
  fs::path store_ = tmp_ / "store";
  fs::path runner_dir_ = store_ / "mac-mps";
  fs::path runner_ = runner_dir_ / "orvex-mac-mps";
  fs::path bin_ = runner_dir_ / "deps" / "mac-mps" / "bin";
  // The wizard's record the managers of a test write into.
  DownloadProgress progress_;
};

}  // namespace lumaro::local_llm::testing
