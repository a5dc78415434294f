#include "stats/connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

void narrow_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // companion files may not exist
  if ((st.st_mode & 0077) == 0) return;
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "chmod " + path.string());
}

}  // namespace

std::unique_ptr<SQLite::Database> open_handle(const std::filesystem::path& path) {
  create_owner_only(path);
  narrow_mode(path);
  narrow_mode(path.string() + "-wal");
  narrow_mode(path.string() + "-shm");
  return std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
}

void apply_settings(SQLite::Database& db) {
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=NORMAL");
  db.exec("PRAGMA busy_timeout=" + std::to_string(BUSY_TIMEOUT_MS));
}

std::unique_ptr<SQLite::Database> open_database(const std::filesystem::path& path) {
  auto db = open_handle(path);
  apply_settings(*db);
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
