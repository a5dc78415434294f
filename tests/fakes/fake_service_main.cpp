// A stand-in for the gateway program (ServerUnderTest, the tray's service
// controller): answers GET /ready and GET /_service/status (naming its data
// directory, as the gateway does), writes a stop
// token to <ONDOVA_SERVER_DATA_DIR>/.stop_token and the port it bound
// (LU_PORT, 0 for any) to .bound_port beside it, and stops on POST
// /_service/stop with that token or on SIGTERM. Arguments are ignored.
// FAKE_SERVICE_MODE:
//   "ignore_stop"      accepts the stop request but keeps running
//   "slow_stop:<s>"    accepts the stop request, then holds its loop for that
//                      many seconds (connections accepted by the kernel, none
//                      answered) before it stops
//   "exit_early"       fails at once with exit code 3
//   "exit:<code>"      exits at once with that code
//   "taken:<n>"        its first n launches for a data directory (counted
//                      in .launches there) exit as the gateway does when
//                      another program holds its port at bind
//   "slow:<s>"         listens only after that many seconds
//   "never_answer"     runs without ever listening
//   "silent_after:<s>" stops answering after that many seconds, port still
//                      bound, process alive; .silent in the data directory
//                      tells that it has
//   "ignore_sigterm"   SIGTERM does nothing
#include "base/files.h"
#include "config/port_state.h"
#include "http/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace net = boost::asio;
namespace http = lumaro::http;

int main() {
  const char* mode_env = std::getenv("FAKE_SERVICE_MODE");
  const std::string setting = mode_env ? mode_env : "";
  const std::string mode = setting.substr(0, setting.find(':'));
  const double seconds =
      setting.find(':') == std::string::npos ? 0 : std::atof(setting.c_str() + setting.find(':') + 1);
  if (mode == "exit_early") {
    std::fprintf(stderr, "fake service: refusing to start\n");
    return 3;
  }
  if (mode == "exit") return static_cast<int>(seconds);
  if (mode == "taken") {
    const char* dir = std::getenv("ONDOVA_SERVER_DATA_DIR");
    if (!dir) return 2;
    const std::filesystem::path counter = std::filesystem::path(dir) / ".launches";
    const std::string before = lumaro::base::files::read_text_blocking(counter).value_or("0");
    const int launches = std::atoi(before.c_str()) + 1;
    lumaro::base::files::atomic_write_blocking(counter, std::to_string(launches));
    if (launches <= static_cast<int>(seconds)) {
      std::fprintf(stderr, "fake service: port %s taken\n", std::getenv("LU_PORT"));
      return lumaro::config::EXIT_PORT_TAKEN;
    }
  }
  if (mode == "ignore_sigterm") std::signal(SIGTERM, SIG_IGN);
  if (mode == "never_answer") {
    for (;;) ::pause();
  }
  if (mode == "slow") std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const char* port_env = std::getenv("LU_PORT");
  const char* data_env = std::getenv("ONDOVA_SERVER_DATA_DIR");
  if (!port_env || !data_env) {
    std::fprintf(stderr, "fake service: LU_PORT and ONDOVA_SERVER_DATA_DIR are required\n");
    return 2;
  }
  const std::filesystem::path token_path = std::filesystem::path(data_env) / ".stop_token";

  std::random_device random;
  std::string token;
  for (int i = 0; i < 32; ++i) token += "0123456789abcdef"[random() % 16];
  {
    umask(077);
    std::ofstream out(token_path);
    out << token;
  }

  net::io_context io;
  std::unique_ptr<http::Server> server;
  net::signal_set signals(io);
  if (mode != "ignore_sigterm") signals.add(SIGTERM);
  auto stop = [&] {
    server->stop();
    signals.cancel();  // the pending wait would keep the loop running
  };
  http::Router router;
  router.add("GET", "/ready", [](http::Request&) -> net::awaitable<http::Reply> {
    co_return http::Response::json(200, boost::json::object{{"status", "ready"}});
  });
  const std::string data_dir = data_env;
  router.add("GET", "/_service/status", [&data_dir](http::Request&) -> net::awaitable<http::Reply> {
    co_return http::Response::json(
        200, boost::json::object{{"status", "running"}, {"pid", ::getpid()}, {"data_dir", data_dir}});
  });
  router.add("POST", "/_service/stop", [&](http::Request& request) -> net::awaitable<http::Reply> {
    if (request.header("x-stop-token").value_or("") != token) {
      co_return http::Response::json(403, boost::json::object{{"error", "Invalid stop token"}});
    }
    if (mode == "slow_stop") {
      // After the answer has gone out.
      auto held = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(50));
      held->async_wait([held, &stop, seconds](boost::system::error_code ec) {
        if (ec) return;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop();
      });
    } else if (mode != "ignore_stop") {
      stop();
    }
    co_return http::Response::json(200, boost::json::object{{"status", "stopping"}});
  });
  server = std::make_unique<http::Server>(io, std::move(router));
  auto port = server->listen_blocking("127.0.0.1", static_cast<std::uint16_t>(std::atoi(port_env)));
  if (!port) {
    std::fprintf(stderr, "fake service: cannot listen: %s\n", port.error().message().c_str());
    return 2;
  }
  const std::filesystem::path port_path = std::filesystem::path(data_env) / ".bound_port";
  lumaro::base::files::atomic_write_blocking(port_path, std::to_string(*port));
  if (mode != "ignore_sigterm") {
    signals.async_wait([&](boost::system::error_code ec, int) {
      if (!ec) stop();
    });
  }
  // Silent: the loop stops, so connections are accepted by the kernel and
  // never answered, while the process lives on.
  net::steady_timer silence(io);
  if (mode == "silent_after") {
    silence.expires_after(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
    silence.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      io.stop();
      lumaro::base::files::atomic_write_blocking(std::filesystem::path(data_dir) / ".silent", "");
      for (;;) ::pause();
    });
  }
  server->start();
  std::fprintf(stderr, "fake service listening on %u\n", static_cast<unsigned>(*port));
  io.run();
  std::filesystem::remove(token_path);
  std::filesystem::remove(port_path);
  std::fprintf(stderr, "fake service stopped\n");
  return 0;
}
