// For the admin tests: the dashboard's auth router and guard served on a
// test server over a private data directory and configuration, and a
// client that speaks to it with a loopback Host.
#pragma once

#include "admin/access_control.h"
#include "admin/auth_routes.h"
#include "base/json.h"
#include "config/config.h"
#include "fakes/run_coro.h"
#include "fakes/test_client.h"
#include "fakes/test_server.h"
#include "http/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace lumaro::admin::testing_support {

namespace fs = std::filesystem;

// The configuration files' folder is fixed on first use, so every test of a
// binary shares one data directory; each test empties it.
inline fs::path shared_data_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::path(::testing::TempDir()) / ("admin_data_" + std::to_string(::getpid()));
    ::setenv("ONDOVA_SERVER_DATA_DIR", d.c_str(), 1);
    ::setenv("ONDOVA_SERVER_CONFIG_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

inline void reset_data_dir() {
  fs::path dir = shared_data_dir();
  fs::remove_all(dir);
  fs::create_directories(dir);
}

inline void install_config(const std::string& web_url, int port = 8788, const std::string& host = "127.0.0.1") {
  auto cfg = std::make_shared<config::AppConfig>();
  cfg->web_url = web_url;
  cfg->server.port = port;
  cfg->server.host = host;
  config::set_config_blocking(cfg);
}

inline http::ClientResponse call(std::uint16_t port, std::string method, std::string target, http::Headers headers = {},
                                 std::string body = {}) {
  return fakes::call_local(port, std::move(method), std::move(target), std::move(headers), std::move(body));
}

inline http::ClientResponse post_json(std::uint16_t port, std::string target, const boost::json::value& body,
                                      http::Headers headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return call(port, "POST", std::move(target), std::move(headers), base::json::dump(body));
}

// The status of a request sent as written (the client always sends its own
// Host); for Host tricks.
inline int raw_status(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& host) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(text));
  std::string answer;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// One exchange sent as written from the local address `from` (for example
// 127.0.0.2, a peer that is not this machine's 127.0.0.1): status, header
// block and body.
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};
inline RawAnswer raw_call_from(const std::string& from, std::uint16_t port, const std::string& method,
                               const std::string& target, const http::Headers& headers = {},
                               const std::string& body = {}) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address(from), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "\r\n" + body;
  asio::write(socket, asio::buffer(text));
  std::string answer;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  RawAnswer out;
  auto end = answer.find("\r\n\r\n");
  if (answer.size() < 12 || end == std::string::npos) return out;
  out.status = std::stoi(answer.substr(9, 3));
  out.head = answer.substr(0, end);
  out.body = answer.substr(end + 4);
  return out;
}

// The body as a JSON object; an empty object when it is not one.
inline boost::json::object json_of(const http::ClientResponse& r) {
  auto v = base::json::parse_object(r.body);
  return v ? *v : boost::json::object{};
}

// A text value as it stands, anything else as JSON.
inline std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : base::json::dump(v);
}

// The lu_admin_session value a response sets, or empty.
inline std::string session_cookie_of(const http::ClientResponse& r) {
  return http::find_set_cookie(r.headers, "lu_admin_session").value_or("");
}

}  // namespace lumaro::admin::testing_support
