#include "fakes/fake_hub.h"

#include <openssl/evp.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>

#include "base/crypto.h"
#include "base/json.h"

namespace lumaro::fakes {
namespace bj = boost::json;

std::string git_blob_sha1(const std::string& content) {
  std::string data = "blob " + std::to_string(content.size()) + std::string(1, '\0') + content;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr);
  return base::crypto::hex_encode(std::string(reinterpret_cast<char*>(digest), len));
}

namespace {
std::string etag_of(const FakeHub::File& f) {
  return f.large ? base::crypto::sha256_hex(f.content) : git_blob_sha1(f.content);
}
}  // namespace

FakeHub::FakeHub() {
  http::Middleware handler = [this](http::Request& req) -> boost::asio::awaitable<std::optional<http::Response>> {
    double stall = 0;
    http::Response r = answer(req, stall);
    if (stall > 0) {  // waited without the lock, so other requests are served meanwhile
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(static_cast<long>(stall * 1000)));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return r;
  };
  server_ = std::make_unique<TestServer>(http::Router{}, std::vector<http::Middleware>{handler});
}

http::Response FakeHub::answer(const http::Request& req, double& stall) {
  std::lock_guard lock(mu_);
  const std::string& path = req.path;
  if (path.starts_with("/api/models/")) {
    ++info_requests_;
    for (const auto& [id, repo] : repos_) {
      if (!path.starts_with("/api/models/" + id + "/revision/")) continue;
      bj::array siblings;
      for (const auto& [name, f] : repo.files) {
        bj::object s{{"rfilename", name}};
        if (repo.info_sizes) s["size"] = f.content.size();
        if (f.large) s["lfs"] = bj::object{{"sha256", base::crypto::sha256_hex(f.content)}, {"size", f.content.size()}};
        else s["blobId"] = git_blob_sha1(f.content);
        siblings.push_back(std::move(s));
      }
      stall = repo.info_stall_seconds;
      return http::Response::json(200, bj::object{{"id", id}, {"sha", repo.revision}, {"siblings", siblings}});
    }
    return http::Response::json(404, bj::object{{"error", "Repository not found"}});
  }
  for (auto& [id, repo] : repos_) {
    std::string prefix = "/" + id + "/resolve/";
    if (!path.starts_with(prefix)) continue;
    std::string rest = path.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string::npos) break;
    std::string rev = rest.substr(0, slash), file = rest.substr(slash + 1);
    if (rev != repo.revision && rev != "main")
      return http::Response::json(404, bj::object{{"error", "Revision not found"}});
    auto it = repo.files.find(file);
    if (it == repo.files.end()) return http::Response::json(404, bj::object{{"error", "Entry not found"}});
    File& f = it->second;
    if (req.method == "GET") {
      file_requests_.push_back(file);
      if (f.fail_next > 0) {
        --f.fail_next;
        return http::Response::text(503, "busy");
      }
      stall = f.stall_seconds;
    }
    http::Response r = http::Response::empty(200);
    r.body = f.served.empty() ? f.content : f.served;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.headers.emplace_back("X-Repo-Commit", repo.revision);
    r.headers.emplace_back("ETag", "\"" + etag_of(f) + "\"");
    return r;
  }
  return http::Response::json(404, bj::object{{"error", "Not found"}});
}

FakeHub::~FakeHub() { server_->stop(); }

std::string FakeHub::url() const { return server_->url(); }

void FakeHub::add_repo(const std::string& repo_id, Repo repo) {
  std::lock_guard lock(mu_);
  repos_[repo_id] = std::move(repo);
}

void FakeHub::set_file(const std::string& repo_id, const std::string& path, File file) {
  std::lock_guard lock(mu_);
  repos_[repo_id].files[path] = std::move(file);
}

std::vector<std::string> FakeHub::file_requests() const {
  std::lock_guard lock(mu_);
  return file_requests_;
}

int FakeHub::info_requests() const {
  std::lock_guard lock(mu_);
  return info_requests_;
}

}  // namespace lumaro::fakes
