#include "fakes/fake_file_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <ctime>

#include "http/headers.h"

namespace lumaro::fakes {

std::string http_date(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

FakeFileServer::FakeFileServer() {
  http::Middleware handler = [this](http::Request& req) -> boost::asio::awaitable<std::optional<http::Response>> {
    double stall = 0;
    bool held = false;
    http::Response r = answer(req, stall, held);
    if (held && !released_) {
      boost::asio::steady_timer gate(co_await boost::asio::this_coro::executor,
                                     boost::asio::steady_timer::time_point::max());
      held_.push_back(&gate);
      boost::system::error_code ec;
      while (!released_) std::tie(ec) = co_await gate.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      std::erase(held_, &gate);
    }
    if (stall > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(static_cast<long>(stall * 1000)));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return r;
  };
  server_ = std::make_unique<TestServer>(http::Router{}, std::vector<http::Middleware>{handler});
}

FakeFileServer::~FakeFileServer() { server_->stop(); }

std::string FakeFileServer::url() const { return server_->url(); }

void FakeFileServer::set_file(const std::string& path, File file) {
  std::lock_guard lock(mu_);
  files_[path] = std::move(file);
}

void FakeFileServer::remove_file(const std::string& path) {
  std::lock_guard lock(mu_);
  files_.erase(path);
}

std::vector<FakeFileServer::Logged> FakeFileServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

void FakeFileServer::release() {
  boost::asio::post(server_->io(), [this] {
    released_ = true;
    for (auto* gate : held_) gate->cancel();
  });
}

void FakeFileServer::clear_requests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

http::Response FakeFileServer::answer(const http::Request& req, double& stall, bool& held) {
  std::lock_guard lock(mu_);
  const std::string range(http::find_header(req.headers, "Range").value_or(""));
  log_.push_back({req.method, req.path, range});
  auto it = files_.find(req.path);
  if (it == files_.end()) return http::Response::text(404, "Not Found");
  File& f = it->second;
  const bool head = req.method == "HEAD";
  if (!f.redirect_to.empty()) return http::Response::redirect(f.redirect_to, 302);
  if (head && f.fail_head) return http::Response::text(500, "HEAD failed");
  if (!head && f.fail_next > 0) {
    --f.fail_next;
    return http::Response::text(500, "failed");
  }
  if (!head) {
    stall = f.stall_seconds;
    held = f.held;
  }

  http::Response r = http::Response::empty(200);
  r.headers.emplace_back("Content-Type", "application/zip");
  r.headers.emplace_back("Accept-Ranges", "bytes");
  if (!f.last_modified.empty()) r.headers.emplace_back("Last-Modified", f.last_modified);
  std::string body = f.content;
  if (!head && range.starts_with("bytes=") && range.ends_with("-") && !f.ignore_range) {
    std::size_t start = 0;
    const std::string digits = range.substr(6, range.size() - 7);
    std::from_chars(digits.data(), digits.data() + digits.size(), start);
    if (start >= body.size()) {
      http::Response bad = http::Response::empty(416);
      bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
      return bad;
    }
    r.status = 206;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) +
                                                "/" + std::to_string(body.size()));
    body = body.substr(start);
  }
  if (!head && f.truncate) body.resize(body.size() / 2);
  r.body = std::move(body);
  return r;
}

}  // namespace lumaro::fakes
