// A fake model hub on 127.0.0.1: repository information
// (GET /api/models/<org>/<name>/revision/<rev>) and files
// (HEAD and GET /<org>/<name>/resolve/<rev>/<path>, with X-Repo-Commit and
// an ETag: the SHA-256 for large files, the git blob id for small ones).
// Failures and stalls are scripted per file; every request is recorded. Runs its own
// server thread; every method is safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/test_server.h"

namespace lumaro::fakes {

class FakeHub {
 public:
  struct File {
    std::string content;
    bool large = true;         // ETag is its SHA-256 (else the git blob SHA-1)
    std::string served;        // when not empty, sent instead of content (a corrupt transfer)
    int fail_next = 0;         // answer 503 to this many GETs first
    double stall_seconds = 0;  // a GET answers only after this long (a hung transfer)
  };
  struct Repo {
    std::string revision;  // 40 hex
    std::map<std::string, File> files;
    bool info_sizes = true;         // sizes in the repository information
    double info_stall_seconds = 0;  // the information answers only after this long
  };

  FakeHub();
  ~FakeHub();

  std::string url() const;
  void add_repo(const std::string& repo_id, Repo repo);
  // Changes a file of a repository already added.
  void set_file(const std::string& repo_id, const std::string& path, File file);
  // GET paths of file transfers, in order.
  std::vector<std::string> file_requests() const;
  int info_requests() const;

 private:
  // The answer to one request, and how long to hold it back.
  http::Response answer(const http::Request& req, double& stall);

  mutable std::mutex mu_;
  std::map<std::string, Repo> repos_;
  std::vector<std::string> file_requests_;
  int info_requests_ = 0;
  std::unique_ptr<TestServer> server_;
};

// The git blob id of content: SHA-1 of "blob <size>\0" + content, hex.
std::string git_blob_sha1(const std::string& content);

}  // namespace lumaro::fakes
