#include "stats/connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

namespace lumaro::stats {
namespace {

constexpr mode_t OWNER_ONLY = 0600;

// Creates the file empty with mode 0600 when it does not exist yet, so that
// SQLite never creates it with the umask's wider mode. An empty file is a
// valid empty database.
void create_owner_only(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, OWNER_ONLY);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "create " + path.string());
}

void refuse_symlink(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw SymlinkRefused(path);
}

void narrow_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // companion files may not exist
  if ((st.st_mode & 0077) == 0) return;
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "chmod " + path.string());
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::size_t> open;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string registry_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
  return (ec ? path : canonical).string();
}

void count_open(const std::string& key, bool opened) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (opened) {
    ++r.open[key];
  } else if (auto it = r.open.find(key); it != r.open.end() && --it->second == 0) {
    r.open.erase(it);
  }
}

}  // namespace

std::size_t open_connection_count_blocking(const std::filesystem::path& path) {
  auto& r = registry();
  const std::string key = registry_key(path);
  std::lock_guard lock(r.mutex);
  auto it = r.open.find(key);
  return it == r.open.end() ? 0 : it->second;
}

Connection::Connection(std::filesystem::path path, std::unique_ptr<SQLite::Database> db)
    : path_(std::move(path)), registry_key_(registry_key(path_)), db_(std::move(db)) {
  if (db_) count_open(registry_key_, true);
}

Connection::~Connection() {
  if (db_) count_open(registry_key_, false);
}

void Connection::replace_blocking(std::unique_ptr<SQLite::Database> db) {
  std::lock_guard lock(mutex_);
  const bool was_open = db_ != nullptr;
  db_ = std::move(db);
  if (was_open != (db_ != nullptr)) count_open(registry_key_, !was_open);
}

std::unique_ptr<SQLite::Database> open_handle_blocking(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) refuse_symlink(path.string() + suffix);
  create_owner_only(path);
  narrow_mode(path);
  narrow_mode(path.string() + "-wal");
  narrow_mode(path.string() + "-shm");
  // NOFOLLOW closes the window between the check above and SQLite's open.
  return std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
}

void apply_settings_blocking(SQLite::Database& db) {
  // The timeout first: switching to WAL needs a lock that another process
  // opening the file at the same moment may hold for a while.
  db.exec("PRAGMA busy_timeout=" + std::to_string(BUSY_TIMEOUT_MS));
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=NORMAL");
}

std::unique_ptr<SQLite::Database> open_database_blocking(const std::filesystem::path& path) {
  auto db = open_handle_blocking(path);
  apply_settings_blocking(*db);
  return db;
}

bool is_corruption_code(int sqlite_code) {
  int primary = sqlite_code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool is_corruption(const SQLite::Exception& e) {
  return is_corruption_code(e.getErrorCode()) || is_corruption_code(e.getExtendedErrorCode());
}

}  // namespace lumaro::stats
