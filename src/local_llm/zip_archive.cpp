/*
 * Checks and extracts zip archives with libarchive. The checker reads every member's data to the
 * end, so checksum and truncation errors show up. Extraction makes two passes. The first reads
 * only names, to find a top folder that every member shares. The second writes files under a newly
 * made destination, through folder descriptors opened without following links. Link members are
 * held back until all files exist. Afterwards, small files that hold a sibling's name are turned
 * into links.
 */
#include "local_llm/zip_archive.h"

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace lumaro::local_llm {
namespace fs = std::filesystem;
namespace {

const base::Logger& zip_archive_log() {
  static const base::Logger l = base::logger("lumaro.local_llm.binary_manager");
  return l;
}

struct ArchiveCloser {
  // archive_read_free both closes and frees, so one deleter covers an archive whether or not it
  // was opened.
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveCloser>;

// Only the zip format is enabled, and reads use 64 KiB blocks. Allocation or open failures become
// ZipError.
Archive open_zip(const fs::path& zip) {
  Archive a(archive_read_new());
  if (!a) throw ZipError("out of memory opening " + zip.string());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), zip.c_str(), 65536) != ARCHIVE_OK)
    throw ZipError("cannot open zip " + zip.string() + ": " + (archive_error_string(a.get()) ?: "unknown error"));
  return a;
}

std::string error_of(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown error";
}

// The member's next header; false at the end. Any warning or error throws.
bool next_header(archive* a, archive_entry*& entry, const fs::path& zip) {
  // Anything other than ARCHIVE_OK or ARCHIVE_EOF, ARCHIVE_WARN included, is treated as
  // corruption.
  const int r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return false;
  if (r != ARCHIVE_OK) throw ZipError("corrupt zip " + zip.string() + ": " + error_of(a));
  return true;
}

// Prefers the UTF-8 form of the name and falls back to the raw bytes. An entry with no name yields
// "", which gives no components later and is skipped.
std::string raw_name(archive_entry* e) {
  const char* n = archive_entry_pathname_utf8(e);
  if (!n) n = archive_entry_pathname(e);
  return n ? n : "";
}

// Backslashes to slashes, leading slashes removed; std::nullopt for a
// member under a __MACOSX folder.
std::optional<std::string> normalise(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  // Example: "//pkg\\bin" becomes "pkg/bin"; a name made only of slashes becomes empty.
  std::size_t start = name.find_first_not_of('/');
  name = start == std::string::npos ? std::string() : name.substr(start);
  std::size_t pos = 0;
  while (pos <= name.size()) {
    const std::size_t slash = name.find('/', pos);
    const std::size_t end = slash == std::string::npos ? name.size() : slash;
    // The component must be exactly "__MACOSX": "a/__MACOSX/._b" is dropped, but "__MACOSXY/x" is
    // kept.
    if (name.compare(pos, end - pos, "__MACOSX") == 0 && end - pos == 8) return std::nullopt;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return name;
}

// The safe components of a member name, or std::nullopt when it is absolute
// (a drive letter) or climbs with "..".
std::optional<std::vector<std::string>> components(const std::string& name) {
  // A ':' as the second character marks a drive-letter name such as "C:/win", which is rejected
  // whatever follows.
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    const std::size_t slash = name.find('/', pos);
    const std::size_t end = slash == std::string::npos ? name.size() : slash;
    std::string part = name.substr(pos, end - pos);
    if (part == "..") return std::nullopt;
    // Empty and "." components are dropped, so "a//./b" gives {"a","b"}. A name of only dots and
    // slashes gives an empty vector, which the caller skips.
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return parts;
}

// A move-only owner of a POSIX descriptor. A moved-from Fd holds -1, so each descriptor is closed
// exactly once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// O_DIRECTORY with O_NOFOLLOW makes the open fail when the name is a link or not a folder.
Fd open_dir_nofollow(int parent, const std::string& name) {
  return Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens (creating when missing) the folders of `parts`, never following a
// link; an invalid Fd when one of them is a link or a file.
Fd open_dirs(int root, const std::vector<std::string>& parts, std::size_t count) {
  // dup gives the walk its own descriptor, so reassigning current never closes the caller's root.
  // With count 0 the result is that duplicate, which serves as the parent for a top-level file.
  Fd current(::dup(root));
  for (std::size_t i = 0; i < count && current; ++i) {
    // EEXIST is accepted because an earlier member may have made this folder. The no-follow open
    // that comes next decides whether it really is a folder.
    if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return Fd();
    current = open_dir_nofollow(current.get(), parts[i]);
  }
  return current;
}

struct PendingLink {
  fs::path path;
  std::string target;
};

// The target must be one component: no separators or blanks, not the link's own name, and at most
// 200 characters. It must also already exist beside the link. Example: lib/libz.so ->
// "libz.so.1.3" passes once lib/libz.so.1.3 is written. "/etc" and "../.." fail on '/', and
// "nothing" fails the existence check.
bool link_target_acceptable(const std::string& target, const fs::path& link) {
  if (target.empty() || target == "." || target == ".." || base::utf8::length(target) > 200) return false;
  if (target.find_first_of("/\\ \n\r\t") != std::string::npos) return false;
  if (target == link.filename().string()) return false;
  std::error_code ec;
  return fs::exists(fs::symlink_status(link.parent_path() / target, ec));
}

}  // namespace

bool zip_complete_blocking(const fs::path& zip) {
  std::error_code ec;
  // A missing, non-regular or empty file is rejected before libarchive opens it. ec catches a
  // failed file_size.
  if (!fs::is_regular_file(zip, ec) || fs::file_size(zip, ec) == 0 || ec) return false;
  try {
    Archive a = open_zip(zip);
    archive_entry* entry = nullptr;
    std::string buf(65536, '\0');
    while (next_header(a.get(), entry, zip)) {
      for (;;) {
        // Reading the data through to the end is what makes libarchive compare checksums.
        const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
        if (n < 0) return false;
        if (n == 0) break;
      }
    }
    return true;
  } catch (const ZipError& e) {
    zip_archive_log()->debug("Zip {} is not complete: {}", zip.string(), e.what());
    return false;
  }
}

std::vector<fs::path> extract_zip_blocking(const fs::path& zip, const fs::path& dest) {
  // First pass: the names, to find a folder shared by every member.
  std::vector<std::string> names;
  {
    Archive a = open_zip(zip);
    archive_entry* entry = nullptr;
    while (next_header(a.get(), entry, zip)) {
      if (auto n = normalise(raw_name(entry))) names.push_back(*n);
      // Data is skipped rather than read, and a failed skip counts as corruption.
      if (archive_read_data_skip(a.get()) != ARCHIVE_OK) throw ZipError("corrupt zip " + zip.string());
    }
  }
  std::string prefix;
  if (!names.empty()) {
    // Example: for "pkg/", "pkg/tool" and "pkg/deps/a.so" every name starts with "pkg/", so that
    // prefix is stripped. For a lone "tool", the first component is the whole name and "tool/"
    // matches nothing.
    const std::string first = names.front().substr(0, names.front().find('/'));
    bool shared = !first.empty();
    for (const auto& n : names)
      if (!n.starts_with(first + "/")) shared = false;
    if (shared) prefix = first + "/";
  }

  std::error_code ec;
  // remove_all deletes a link at dest rather than what it points to. The mkdir below then fails if
  // anything is still there, so the folder written into is always one this call made.
  fs::remove_all(dest, ec);
  if (ec) throw ZipError("cannot clear " + dest.string() + ": " + ec.message());
  fs::create_directories(dest.parent_path(), ec);
  if (::mkdir(dest.c_str(), 0755) != 0) throw ZipError("cannot create " + dest.string() + ": " + std::strerror(errno));
  // All later opens are relative to this descriptor, so the destination path is never resolved
  // again.
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) throw ZipError("cannot open " + dest.string() + ": " + std::strerror(errno));

  std::vector<fs::path> written;
  std::vector<PendingLink> links;
  try {
    Archive a = open_zip(zip);
    archive_entry* entry = nullptr;
    std::string buf(65536, '\0');
    while (next_header(a.get(), entry, zip)) {
      const std::string raw = raw_name(entry);
      auto normalised = normalise(raw);
      if (!normalised) continue;
      std::string name = *normalised;
      if (!prefix.empty() && name.starts_with(prefix)) name.erase(0, prefix.size());
      auto parts = components(name);
      if (!parts) {
        zip_archive_log()->warn("Skipping unsafe zip member: {}", raw);
        continue;
      }
      // A member naming the stripped prefix itself, such as "pkg/", has no components left.
      if (parts->empty()) continue;
      const fs::path target = dest / fs::path(name).lexically_normal();

      const bool is_link = archive_entry_filetype(entry) == AE_IFLNK;
      const bool is_dir = raw.ends_with('/') || raw.ends_with('\\') || archive_entry_filetype(entry) == AE_IFDIR ||
                          (!is_link && archive_entry_size_is_set(entry) && archive_entry_size(entry) == 0);
      if (is_link) {
        const char* t = archive_entry_symlink_utf8(entry);
        if (!t) t = archive_entry_symlink(entry);
        // Links are only recorded here. Making them now would let a later member such as
        // "lib/evil" be written through a link member named "lib".
        links.push_back({target, t ? t : ""});
        continue;
      }
      if (is_dir) {
        if (!open_dirs(root.get(), *parts, parts->size()))
          zip_archive_log()->warn("Skipping zip member {}: a link or file is in the way", raw);
        continue;
      }
      Fd parent = open_dirs(root.get(), *parts, parts->size() - 1);
      if (!parent) {
        zip_archive_log()->warn("Skipping zip member {}: a link or file is in the way", raw);
        continue;
      }
      mode_t mode = archive_entry_perm(entry) & 0777;
      // Example: a stored 0644 becomes 0755 once the execute bits are added. A member with no
      // permission bits starts from 0644.
      if (mode == 0) mode = 0644;
#ifndef _WIN32
      mode |= 0111;
#endif
      // O_EXCL together with O_NOFOLLOW makes the open fail on any existing entry, link or not,
      // instead of writing into it.
      Fd out(::openat(parent.get(), parts->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!out) {
        zip_archive_log()->warn("Skipping zip member {}: {}", raw, std::strerror(errno));
        continue;
      }
      for (;;) {
        const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
        if (n < 0) throw ZipError("corrupt member " + raw + " in " + zip.string() + ": " + error_of(a.get()));
        if (n == 0) break;
        // write may take fewer bytes than asked, so the loop continues from the offset until the
        // block is written.
        for (la_ssize_t off = 0; off < n;) {
          const ssize_t w = ::write(out.get(), buf.data() + off, static_cast<std::size_t>(n - off));
          if (w < 0) throw ZipError("cannot write " + target.string() + ": " + std::strerror(errno));
          off += w;
        }
      }
      ::fchmod(out.get(), mode);
      written.push_back(target);
    }
  } catch (...) {
    fs::remove_all(dest, ec);
    throw;
  }

  // Links come last, so that what they name is already there.
  for (const auto& l : links) {
    if (!link_target_acceptable(l.target, l.path)) {
      zip_archive_log()->warn("Skipping zip link member {} -> {}", l.path.string(), l.target);
      continue;
    }
    fs::create_symlink(l.target, l.path, ec);
  }
#ifndef _WIN32
  const int repaired = repair_text_links_blocking(written);
  if (repaired > 0) zip_archive_log()->info("Repaired {} symbolic links stored as text in {}", repaired, dest.string());
#endif
  return written;
}

// Example: lib/libggml.so holding "libggml.so.0.9\n" yields "libggml.so.0.9" when that file exists
// beside it. "two words" yields "" because of the blank.
std::string text_link_target_blocking(const fs::path& file, std::size_t max_bytes) {
  std::error_code ec;
  const auto st = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(st)) return {};
  const auto size = fs::file_size(file, ec);
  if (ec || size == 0 || size > max_bytes) return {};
  std::ifstream in(file, std::ios::binary);
  std::string text(size, '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) return {};
  if (!base::utf8::is_valid(text)) return {};
  std::string target(base::text::strip(text));
  return link_target_acceptable(target, file) ? target : std::string();
}

// Each accepted file is removed and replaced by a relative link of the same name. Only links
// actually created are counted.
int repair_text_links_blocking(const std::vector<fs::path>& files) {
  int repaired = 0;
  for (const auto& f : files) {
    const std::string target = text_link_target_blocking(f);
    if (target.empty()) continue;
    std::error_code ec;
    fs::remove(f, ec);
    if (ec) continue;
    fs::create_symlink(target, f, ec);
    if (!ec) ++repaired;
  }
  return repaired;
}

}  // namespace lumaro::local_llm
