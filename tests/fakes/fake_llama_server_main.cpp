// A stand-in for llama.cpp's llama-server in tests. Takes -m, -ngl, -c, -t,
// -np, --host, --port and --reasoning; answers GET /health (503 until the
// readiness delay has passed), GET /v1/models (the model file's name),
// GET /props (n_ctx, total_slots) and POST /v1/chat/completions with
// FakeUpstream's canned answer (streamed on "stream": true).
// The control file named by FAKE_LLAMA_CONF (else llama-server.conf beside
// the executable's path) holds key=value lines:
//   ready_delay=<seconds>   ignore_sigterm=1   model_id=<id>
// and its folder receives llama-server.record.json: argv and environment.
#include "base/json.h"
#include "fakes/fake_upstream.h"
#include "http/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

extern char** environ;

namespace net = boost::asio;
namespace bj = boost::json;
namespace http = lumaro::http;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  for (const char* required : {"-m", "-ngl", "-c", "-t", "-np", "--host", "--port", "--reasoning"}) {
    if (!flags.contains(required)) {
      std::fprintf(stderr, "llama-server stand-in: missing %s\n", required);
      return 2;
    }
  }

  std::map<std::string, std::string> conf;
  const char* conf_env = std::getenv("FAKE_LLAMA_CONF");
  // Started under its own name (a link called llama-server): the control
  // file beside the link.
  std::string beside;
  if (!conf_env) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && fs::exists(self.parent_path() / "llama-server.conf", ec)) {
      beside = (self.parent_path() / "llama-server.conf").string();
      conf_env = beside.c_str();
    }
  }
  if (conf_env) {
    std::ifstream in(conf_env);
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
    }
    bj::object record;
    bj::array args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    record["argv"] = std::move(args);
    bj::object env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    record["env"] = std::move(env);
    record["pid"] = static_cast<std::int64_t>(::getpid());
    std::ofstream(fs::path(conf_env).parent_path() / "llama-server.record.json") << lumaro::base::json::dump(record);
  }
  const bool ignore_sigterm = conf["ignore_sigterm"] == "1";
  if (ignore_sigterm) std::signal(SIGTERM, SIG_IGN);
  const double ready_delay = conf.contains("ready_delay") ? std::stod(conf["ready_delay"]) : 0;
  const std::string model_id = conf.contains("model_id") ? conf["model_id"] : fs::path(flags["-m"]).filename().string();
  const int n_ctx = std::stoi(flags["-c"]);
  const int slots = std::stoi(flags["-np"]);
  const auto started = std::chrono::steady_clock::now();

  http::Router router;
  router.add("GET", "/health", [&](http::Request&) -> net::awaitable<http::Reply> {
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (waited < ready_delay)
      co_return http::Response::json(503,
                                     bj::object{{"error", bj::object{{"code", 503}, {"message", "Loading model"}}}});
    co_return http::Response::json(200, bj::object{{"status", "ok"}});
  });
  router.add("GET", "/v1/models", [&](http::Request&) -> net::awaitable<http::Reply> {
    bj::object item{{"id", model_id}, {"object", "model"}, {"owned_by", "llamacpp"}};
    co_return http::Response::json(200, bj::object{{"object", "list"}, {"data", bj::array{item}}});
  });
  router.add("GET", "/props", [&](http::Request&) -> net::awaitable<http::Reply> {
    co_return http::Response::json(200,
                                   bj::object{{"n_ctx", n_ctx}, {"total_slots", slots}, {"model_path", flags["-m"]}});
  });
  router.add("POST", "/v1/chat/completions", [&](http::Request& req) -> net::awaitable<http::Reply> {
    bj::value body = bj::parse(req.body);
    const bool stream = body.is_object() && body.as_object().contains("stream") &&
                        body.as_object().at("stream").is_bool() && body.as_object().at("stream").as_bool();
    if (!stream) co_return http::Response::json(200, lumaro::fakes::FakeUpstream::chat_answer(model_id));
    http::StreamResponse reply;
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    auto events = lumaro::fakes::FakeUpstream::chat_events(model_id, true);
    reply.producer = [events](http::StreamWriter& w) -> net::awaitable<void> {
      for (const auto& e : events) {
        const bool written = co_await w.write(e);
        if (!written) co_return;
      }
    };
    co_return reply;
  });

  net::io_context io;
  auto server = std::make_unique<http::Server>(io, std::move(router));
  auto port = server->listen_blocking(flags["--host"], static_cast<std::uint16_t>(std::stoi(flags["--port"])));
  if (!port) {
    std::fprintf(stderr, "llama-server stand-in: cannot listen: %s\n", port.error().message().c_str());
    return 1;
  }
  net::signal_set signals(io);
  if (!ignore_sigterm) {
    signals.add(SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) server->stop();
    });
  }
  server->start();
  std::fprintf(stderr, "llama-server stand-in listening on %s:%u\n", flags["--host"].c_str(),
               static_cast<unsigned>(*port));
  io.run();
  return 0;
}
