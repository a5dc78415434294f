#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "base/crypto.h"

namespace lumaro::base::files {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int err, std::string_view what, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), std::string(what) + " " + path.string());
}

// Closes a descriptor on every exit path; close errors matter only where the
// caller checks them explicitly.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int fsync_retry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::optional<std::string> read_text_blocking(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

// A complete, synced copy of `content` in a fresh temporary file beside
// `path`, created with `mode` (then narrowed by the umask), so a secret is
// never readable by others, not even for a moment. A random suffix keeps
// concurrent writers of the same file apart; the leading dot keeps the
// temporary out of casual listings.
static constexpr std::size_t TEMPORARY_SUFFIX_BYTES = 6;

static fs::path write_temporary(const fs::path& path, std::string_view content, mode_t mode, bool exact_mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path tmp = dir / ("." + path.filename().string() + ".tmp." + crypto::token_hex(TEMPORARY_SUFFIX_BYTES));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) throw_errno(errno, "cannot create temporary file for", path);
  auto fail = [&](int err, std::string_view what) {
    ::unlink(tmp.c_str());
    throw_errno(err, what, path);
  };
  if (exact_mode && ::fchmod(fd.get(), mode) != 0) fail(errno, "cannot set the mode of");
  if (!write_all(fd.get(), content)) fail(errno, "cannot write");
  if (fsync_retry(fd.get()) != 0) fail(errno, "cannot sync");
  if (::close(fd.release()) != 0) fail(errno, "cannot close");
  return tmp;
}

static void replace_with(const fs::path& path, std::string_view content, mode_t mode, bool exact_mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path tmp = write_temporary(path, content, mode, exact_mode);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_errno(err, "cannot replace", path);
  }

  // The rename is durable only once the folder entry is on disk too.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0 || fsync_retry(dfd.get()) != 0) {
    // Some file systems refuse to sync folders; the data itself is written.
    if (errno != EINVAL && errno != EROFS) throw_errno(errno, "cannot sync folder of", path);
  }
}

void atomic_write_blocking(const fs::path& path, std::string_view content, mode_t mode) {
  replace_with(path, content, mode, false);
}

void atomic_write_exact_mode_blocking(const fs::path& path, std::string_view content, mode_t mode) {
  replace_with(path, content, mode, true);
}

bool create_exclusive_blocking(const fs::path& path, std::string_view content, mode_t mode) {
  const fs::path tmp = write_temporary(path, content, mode, false);
  // link() fails when the target exists, and the target appears complete.
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  throw_errno(err, "cannot create", path);
}

std::optional<std::string_view> target_of_temporary(std::string_view name) {
  constexpr std::string_view INFIX = ".tmp.";
  constexpr std::size_t SUFFIX_SIZE = 2 * TEMPORARY_SUFFIX_BYTES;
  if (!name.starts_with('.') || name.size() < 2 + INFIX.size() + SUFFIX_SIZE) return std::nullopt;
  const std::string_view suffix = name.substr(name.size() - SUFFIX_SIZE);
  const std::string_view rest = name.substr(0, name.size() - SUFFIX_SIZE);
  if (suffix.find_first_not_of("0123456789abcdef") != std::string_view::npos || !rest.ends_with(INFIX))
    return std::nullopt;
  return rest.substr(1, rest.size() - 1 - INFIX.size());
}

bool create_private_file_blocking(const fs::path& path, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() >= 0) return true;
  if (errno == EEXIST) return false;
  throw_errno(errno, "cannot create", path);
}

void ensure_dir_blocking(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw std::system_error(ec, "cannot create folder " + path.string());
  if (!fs::is_directory(path, ec)) {
    throw std::system_error(std::make_error_code(std::errc::not_a_directory), "cannot create folder " + path.string());
  }
}

fs::path lock_path_for(const fs::path& file) {
  fs::path lock = file;
  lock += ".lock";
  return lock;
}

FileLock::FileLock(const fs::path& file, double timeout_seconds) : lock_path_(lock_path_for(file)) {
  fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw_errno(errno, "cannot open lock file", lock_path_);

  if (timeout_seconds < 0) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      unlock();
      throw_errno(err, "cannot lock", lock_path_);
    }
    return;
  }

  // flock has no timed form; poll with a short, growing pause.
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(timeout_seconds));
  auto pause = milliseconds(2);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      unlock();
      throw_errno(err, "cannot lock", lock_path_);
    }
    const auto now = steady_clock::now();
    if (now >= deadline) {
      unlock();
      throw_errno(ETIMEDOUT, "timed out waiting for lock", lock_path_);
    }
    std::this_thread::sleep_for(std::min(duration_cast<steady_clock::duration>(pause), deadline - now));
    pause = std::min(pause * 2, milliseconds(50));
  }
}

std::optional<FileLock> FileLock::try_lock_blocking(const fs::path& file) {
  FileLock lock;
  lock.lock_path_ = lock_path_for(file);
  lock.fd_ = ::open(lock.lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock.fd_ < 0) throw_errno(errno, "cannot open lock file", lock.lock_path_);
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw_errno(errno, "cannot lock", lock.lock_path_);
  }
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept
    : lock_path_(std::move(other.lock_path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_path_ = std::move(other.lock_path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() {
  // Closing the descriptor releases the flock. The sidecar file stays: removing
  // it would let a waiter lock an unlinked file while a newcomer locks a new one.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace lumaro::base::files
