// File helpers for files that other processes or users rely on: whole-file
// reads, atomic replacement (temporary file, fsync, rename) and advisory
// locks on a sidecar `<file>.lock`. Stateless functions; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::base::files {

// The whole file, or std::nullopt when it is missing or unreadable.
std::optional<std::string> read_text_blocking(const std::filesystem::path& path);

// Replaces `path` as a whole: a temporary file in the same folder is created
// with `mode` (the umask may narrow it; nothing widens it later), written,
// synced and renamed over the target; the folder is synced too. Readers see
// the old or the new content, never a mix. Throws std::system_error naming
// the path.
void atomic_write_blocking(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);

// The same, but the new file gets exactly `mode` whatever the umask: for
// rewriting a file someone else owns the permission bits of, which a
// replacement must keep as they were.
void atomic_write_exact_mode_blocking(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Creates `path` with `content` only when it does not exist yet, so that
// concurrent first writers agree on one content: the bytes are written to a
// temporary file (created with `mode`) and linked into place, so no reader
// ever sees the file empty or half written. False when the file already
// existed; other failures throw std::system_error naming the path.
bool create_exclusive_blocking(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);

// When the file name `name` is one of the temporary files the writers above
// create beside their target (".<target name>.tmp.<12 hex digits>"), the
// target's name. A writer killed before its rename leaves one behind.
std::optional<std::string_view> target_of_temporary(std::string_view name);

// Creates `path` empty with `mode` when it does not exist yet (before a
// library such as SQLite would create it with the umask's wider mode). True
// when this call made it; other failures throw std::system_error naming the
// path.
bool create_private_file_blocking(const std::filesystem::path& path, mode_t mode = 0600);

// Creates the folder and its parents when missing; throws std::system_error
// naming the path when that fails or a non-folder is in the way.
void ensure_dir_blocking(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on `<file>.lock`, held for the lifetime
// of the object. Owned by the code doing one read-modify-write; movable,
// not shared between threads.
class FileLock {
 public:
  // Blocks until the lock is held. With a timeout, throws std::system_error
  // (errc::timed_out) when it cannot be had in time; a negative timeout
  // waits forever. Other failures throw std::system_error naming the path.
  explicit FileLock(const std::filesystem::path& file, double timeout_seconds = -1);
  // Tries once; std::nullopt when another holder has it.
  static std::optional<FileLock> try_lock_blocking(const std::filesystem::path& file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::filesystem::path& lock_path() const { return lock_path_; }
  bool held() const { return fd_ >= 0; }
  void unlock();

 private:
  FileLock() = default;
  std::filesystem::path lock_path_;
  int fd_ = -1;
};

// The sidecar lock file's path for `file`.
std::filesystem::path lock_path_for(const std::filesystem::path& file);

}  // namespace lumaro::base::files
