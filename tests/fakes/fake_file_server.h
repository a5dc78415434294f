// A fake file host on 127.0.0.1 (a release folder): files by path with HEAD,
// Range (206, or 416 past the end), Last-Modified, redirects, and scripted
// misbehaviour per file. Every request is recorded. Runs its own server
// thread; every method is safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "fakes/test_server.h"

namespace lumaro::fakes {

class FakeFileServer {
 public:
  struct File {
    std::string content{};
    std::string last_modified{};  // an HTTP date; empty: no header
    bool ignore_range = false;    // answer 200 with the whole file to a Range request
    bool truncate = false;        // a GET sends only the first half (a wrong size)
    int fail_next = 0;            // answer 500 to this many GETs first
    bool fail_head = false;       // answer 500 to HEAD
    double stall_seconds = 0;     // a GET answers only after this long
    bool held = false;            // a GET answers only once release() is called
    std::string redirect_to{};    // answer GETs and HEADs with a 302 to this path
  };
  struct Logged {
    std::string method;
    std::string path;
    std::string range;  // the Range header, empty when none
  };

  FakeFileServer();
  ~FakeFileServer();

  std::string url() const;
  void set_file(const std::string& path, File file);
  void remove_file(const std::string& path);
  std::vector<Logged> requests() const;
  void clear_requests();
  // Lets every held GET answer, now and from now on.
  void release();

 private:
  http::Response answer(const http::Request& req, double& stall, bool& held);

  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  std::vector<Logged> log_;
  // Server thread only: whether release() came, and the held GETs' waits.
  bool released_ = false;
  std::vector<boost::asio::steady_timer*> held_;
  std::unique_ptr<TestServer> server_;
};

// An HTTP date (RFC 7231) of a Unix time.
std::string http_date(long long unix_seconds);

}  // namespace lumaro::fakes
