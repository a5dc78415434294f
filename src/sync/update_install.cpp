// Starting a verified package: macOS's `open`, a Windows installer run
// directly, on Linux an archive unpacked afresh whose install.sh the user
// runs with sudo in a graphical terminal.
#include "sync/updater.h"

#include "base/blocking.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process_child.h"
#include "base/search_path.h"
#include "base/shell.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace lumaro::sync {
namespace fs = std::filesystem;

// Starts a downloaded update package, but only after it verifies again against the SHA-256 of the
// last check's cached record. launch_installer_blocking re-runs get_downloaded_installer_blocking
// on the given path. On macOS and Windows it hands the package to installer_command. On Linux it
// either runs a plain file directly or unpacks a .tar.gz/.tgz with libarchive and opens a terminal
// on a generated launcher. Unpacking makes two passes over the package: scan_members checks every
// member before extract_into writes anything. The result goes into a mkdtemp folder that is
// swapped over updates/<stem> only when complete.
const base::Logger& updater_log();

namespace {

// Deleters for the libarchive handles, so a reader or writer is freed on every way out of a
// function, thrown exceptions included.
struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadCloser>;
using Writer = std::unique_ptr<archive, WriteCloser>;

// libarchive may hold no message for a failure, so a fixed text stands in and the exception text
// never needs a null check.
std::string archive_error(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown error";
}

// All filters and formats are enabled, so the compression and archive type are detected from the
// content rather than the file name. Each call opens a fresh reader, which is why the scan and the
// extraction each read the package from its start.
Reader open_archive(const fs::path& package) {
  Reader a(archive_read_new());
  if (!a) throw std::runtime_error("cannot read " + package.string());
  archive_read_support_filter_all(a.get());
  archive_read_support_format_all(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), 65536) != ARCHIVE_OK)
    throw std::runtime_error("cannot open " + package.string() + ": " + archive_error(a.get()));
  return a;
}

// Prefers the UTF-8 path and falls back to the raw one; a member with neither yields "", which
// stays_inside rejects.
std::string member_name(archive_entry* e) {
  const char* n = archive_entry_pathname_utf8(e);
  if (!n) n = archive_entry_pathname(e);
  return n ? n : "";
}

// The path of `name` (relative, "/"-separated) normalised lexically; false
// when it is absolute or climbs above the folder at any step.
bool stays_inside(const std::string& name) {
  // An empty or absolute name is refused before any counting.
  if (name.empty() || name.front() == '/') return false;
  // depth counts the folders entered so far. For example, "a/../b" goes 1, 0, 1 and passes, while
  // "a/../../b" reaches -1 and fails.
  int depth = 0;
  std::size_t at = 0;
  // The test is <= rather than < so the piece after the last slash is also examined; a trailing
  // slash then yields an empty piece, which is ignored.
  while (at <= name.size()) {
    std::size_t slash = name.find('/', at);
    if (slash == std::string::npos) slash = name.size();
    const std::string_view part(name.data() + at, slash - at);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    at = slash + 1;
  }
  return true;
}

// The folder holding member `name`, "" for the top.
std::string parent_of(const std::string& name) {
  std::string n = name;
  while (!n.empty() && n.back() == '/') n.pop_back();
  const std::size_t slash = n.rfind('/');
  return slash == std::string::npos ? std::string() : n.substr(0, slash + 1);
}

// False at the end of the archive; throws when it cannot be read.
bool next_member(archive* a, archive_entry*& entry, const fs::path& package) {
  // Results of ARCHIVE_WARN or better count as readable; only failed or fatal reads throw.
  const int r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return false;
  if (r < ARCHIVE_WARN) throw std::runtime_error("cannot read " + package.string() + ": " + archive_error(a));
  return true;
}

// Every member checked before anything is written.
void scan_members(const fs::path& package) {
  // This reader is separate from extract_into's, so a refused member stops everything before a
  // single byte is written.
  Reader a = open_archive(package);
  archive_entry* entry = nullptr;
  while (next_member(a.get(), entry, package)) {
    const std::string name = member_name(entry);
    const mode_t type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);
    bool safe = stays_inside(name);
    if (hard) {
      // A hard-link target is checked as a path from the top folder, because extract_into joins it
      // with that folder the same way as the member's own name.
      safe = safe && stays_inside(hard);
    } else if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(entry);
      const std::string target = t ? t : "";
      // A symlink target is resolved from the link's own folder. For example, link "a/l" with
      // target "../x" checks "a/../x", which passes, while "../../x" climbs out and fails. Empty
      // or absolute targets are refused outright.
      safe = safe && !target.empty() && target.front() != '/' && stays_inside(parent_of(name) + target);
    } else {
      // Any other member must be a regular file or a directory, so devices, FIFOs and sockets are
      // refused.
      safe = safe && (type == AE_IFREG || type == AE_IFDIR);
    }
    if (!safe) throw std::runtime_error("Unsafe tarball member: " + name);
    // Skips the member's data so the next header can be read.
    archive_read_data_skip(a.get());
  }
}

void extract_into(const fs::path& package, const fs::path& folder) {
  Reader a = open_archive(package);
  Writer w(archive_write_disk_new());
  if (!w) throw std::runtime_error("cannot extract " + package.string());
  // The writer receives absolute destinations (the folder's path joined
  // in); names that are absolute were refused by the scan.
  archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_entry* entry = nullptr;
  while (next_member(a.get(), entry, package)) {
    const std::string name = member_name(entry);
    // Each member's path becomes absolute under `folder`, so the process's working directory never
    // matters.
    archive_entry_set_pathname(entry, (folder / name).c_str());
    // The hard-link target is rewritten the same way, so the link points into `folder` rather than
    // at a path taken relative to the working directory.
    if (const char* hard = archive_entry_hardlink(entry)) archive_entry_set_hardlink(entry, (folder / hard).c_str());
    // Never setuid or setgid, never writable by others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(w.get(), entry) < ARCHIVE_WARN)
      throw std::runtime_error("cannot extract " + name + ": " + archive_error(w.get()));
    // Only members with content get data blocks; directories and links go straight to
    // finish_entry.
    if (archive_entry_size(entry) > 0) {
      const void* buffer = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        // The offset from each block is passed on to the writer, so each block lands where the
        // archive places it.
        const int d = archive_read_data_block(a.get(), &buffer, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) throw std::runtime_error("cannot read " + name + ": " + archive_error(a.get()));
        if (archive_write_data_block(w.get(), buffer, size, offset) < ARCHIVE_WARN)
          throw std::runtime_error("cannot write " + name + ": " + archive_error(w.get()));
      }
    }
    if (archive_write_finish_entry(w.get()) < ARCHIVE_WARN)
      throw std::runtime_error("cannot extract " + name + ": " + archive_error(w.get()));
  }
  // Closing also applies what the writer held back until the end, such as directory modes and
  // times, so a failure here fails the whole extraction.
  if (archive_write_close(w.get()) != ARCHIVE_OK)
    throw std::runtime_error("cannot extract " + package.string() + ": " + archive_error(w.get()));
}

// Errors are ignored because this runs during cleanup, where the exception already being thrown
// must be the one that propagates.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The order of known_terminals wins over the order of folders: the first name found in any folder
// is taken. Without folders, the effective search path is consulted through which_blocking. A
// candidate must be a regular file this process can execute.
std::optional<fs::path> find_terminal_blocking(const std::optional<std::vector<fs::path>>& folders) {
  for (const std::string& name : known_terminals()) {
    if (!folders) {
      if (auto found = base::search_path::which_blocking(name)) return found;
      continue;
    }
    for (const fs::path& folder : *folders) {
      const fs::path candidate = folder / name;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

// Starts `argv` in a session of its own with its output discarded; the
// process is reaped when it ends.
void start_detached_blocking(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  base::process::ChildOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.new_session = true;
  // The child must outlive the local handle, which is destroyed when this function returns.
  options.kill_on_destroy = false;
  auto child = base::process::Child::start_blocking(base::worker_pool().get_executor(), std::move(options));
  if (!child) throw std::runtime_error(child.error().message);
}

// A variable that is set but empty counts as absent, so an empty DISPLAY alongside no
// WAYLAND_DISPLAY means no display.
bool has_display(const std::map<std::string, std::string>& env) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    auto it = env.find(name);
    if (it != env.end() && !it->second.empty()) return true;
  }
  return false;
}

}  // namespace

std::string package_stem(const std::string& file_name) {
  // ".tar.gz" is tried before ".tgz". The size test keeps a bare ".tgz" from becoming "", so
  // "app-1.2-linux-x64.tar.gz" gives "app-1.2-linux-x64" and ".tgz" stays as it is.
  for (std::string_view suffix : {".tar.gz", ".tgz"}) {
    if (file_name.size() > suffix.size() && file_name.ends_with(suffix))
      return file_name.substr(0, file_name.size() - suffix.size());
  }
  return file_name;
}

fs::path unpack_package_blocking(const fs::path& package, const fs::path& updates) {
  const std::string stem = package_stem(package.filename().string());
  // These stems would make the destination the updates folder itself or its parent.
  if (stem.empty() || stem == "." || stem == "..") throw std::runtime_error("bad package name: " + package.string());
  // The scan runs before any folder is created, so a refused package leaves nothing on disk.
  scan_members(package);
  fs::create_directories(updates);
  // The temporary folder is dot-prefixed and sits beside the destination, so the final rename or
  // swap stays on one filesystem. mkdtemp replaces the XXXXXX in place.
  std::string pattern = (updates / ("." + stem + ".unpack-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a folder in " + updates.string());
  const fs::path fresh = pattern;
  const fs::path dest = updates / stem;
  try {
    extract_into(package, fresh);
    const fs::path script = fresh / "install.sh";
    // symlink_status means a symlink named install.sh is not followed or made executable. A
    // missing script only warns, and the launcher's own command then fails in the terminal.
    if (fs::is_regular_file(fs::symlink_status(script))) {
      fs::permissions(script, fs::perms(0755), fs::perm_options::replace);
    } else {
      updater_log()->warn("install.sh is missing from {}", package.filename().string());
    }
    // The previous unpacking, stale or half written, is swapped out whole.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
      // After the exchange, `fresh` holds the old tree, which is deleted. A failure to delete it
      // is ignored because the new tree is already in place.
      remove_quietly(fresh);
    } else if (errno == ENOENT) {
      // ENOENT means there was no earlier unpacking, so a plain rename suffices.
      fs::rename(fresh, dest);
    } else {
      throw std::runtime_error("cannot replace " + dest.string() + ": " + std::strerror(errno));
    }
  } catch (...) {
    // Any failure removes only the temporary folder; the destination is untouched unless the swap
    // has already happened.
    remove_quietly(fresh);
    throw;
  }
  return dest;
}

std::string launcher_script(const fs::path& folder) {
  const std::string rule = "echo '════════════════════════════════════════'\n";
  // The folder is shell-quoted. `|| exit 1` keeps sudo from running install.sh in some other
  // folder if the cd fails, and the final `read` holds the window open until Enter is pressed.
  return "#!/bin/bash\n"
         "# Generated by the updater: runs install.sh in a graphical terminal.\n"
         "cd " +
         base::shell::quote(folder.string()) +
         " || exit 1\n"
         "sudo bash install.sh\n"
         "echo\n" +
         rule + "echo '  安装结束。按 Enter 关闭此终端窗口...'\n" + rule + "read\n";
}

const std::vector<std::string>& known_terminals() {
  // The list order is the search priority; the generic alias comes last so a specific terminal is
  // preferred.
  static const std::vector<std::string> names{"gnome-terminal", "konsole", "xfce4-terminal",     "mate-terminal",
                                              "terminator",     "tilix",   "alacritty",          "kitty",
                                              "lxterminal",     "xterm",   "x-terminal-emulator"};
  return names;
}

std::vector<std::string> terminal_command(const fs::path& terminal, const fs::path& launcher) {
  // Only the file name selects the argument form, so the terminal's folder does not matter. For
  // example, "/usr/bin/xterm" gives {"/usr/bin/xterm", "-e", "bash", launcher}.
  const std::string name = terminal.filename().string();
  const std::string t = terminal.string();
  const std::string l = launcher.string();
  if (name == "gnome-terminal") return {t, "--wait", "--", "bash", l};
  if (name == "konsole") return {t, "--hold", "-e", "bash", l};
  if (name == "kitty") return {t, "bash", l};
  // These take no "-x": with it the window never opens.
  if (name == "tilix" || name == "lxterminal" || name == "alacritty" || name == "xterm" ||
      name == "x-terminal-emulator")
    return {t, "-e", "bash", l};
  // Terminals not named above get "-x".
  return {t, "-x", "bash", l};
}

std::vector<std::string> installer_command(std::string_view system, const fs::path& package) {
  if (system == "darwin") return {"open", package.string()};
  // On anything but macOS, the package path is itself argv[0], so the file must be executable.
  return {package.string()};
}

std::optional<fs::path> UpdateChecker::get_downloaded_installer_blocking(const std::string& file_name) {
  // Any name that could resolve outside the downloads folder is refused before the disk is
  // touched.
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name.find('/') != std::string::npos ||
      file_name.find('\\') != std::string::npos)
    return std::nullopt;
  const std::optional<UpdateInfo> cached = cached_record();
  // Only the file of the last update found can be accepted.
  if (!cached || cached->file_name != file_name) return std::nullopt;
  const std::string expected = cached->expected_sha256();
  // A record without a checksum accepts nothing.
  if (expected.empty()) return std::nullopt;
  const fs::path path = data_dir_ / "downloads" / file_name;
  std::error_code ec;
  // With an error code, a failed status reads as not a regular file. A symlink in place of the
  // package is also refused.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  // The whole file is hashed again on every call, so a change made after the download is caught.
  const auto actual = base::crypto::sha256_file_hex_blocking(path);
  if (!actual || *actual != expected) return std::nullopt;
  return path;
}

bool UpdateChecker::launch_installer_blocking(const fs::path& installer) {
  std::error_code ec;
  if (!fs::exists(installer, ec)) {
    updater_log()->error("Installer not found: {}", installer.string());
    return false;
  }
  try {
    // Only what verifies now runs, whatever changed since the download.
    const auto accepted = get_downloaded_installer_blocking(installer.filename().string());
    // Both paths are canonicalised, so the installer must be that very file in the downloads
    // folder, not another copy with the same name.
    if (!accepted || fs::weakly_canonical(*accepted) != fs::weakly_canonical(installer))
      throw std::runtime_error("not a verified download: " + installer.string());
    std::map<std::string, std::string> env =
        options_.environment ? *options_.environment : base::search_path::child_environment();
    const auto start = options_.start_detached_blocking ? options_.start_detached_blocking : start_detached_blocking;
    const std::string name = installer.filename().string();
    // Archives are recognised by their name alone; the content is probed only later, when
    // unpacked.
    const bool archive = name.ends_with(".tar.gz") || name.ends_with(".tgz");
    // macOS and Windows packages go to installer_command even when named like an archive.
    if (options_.system == "darwin" || options_.system == "win32") {
      start(installer_command(options_.system, *accepted), std::move(env));
    } else if (archive) {
      // The display is checked before unpacking, so nothing is unpacked when no terminal window
      // could appear.
      if (!has_display(env)) {
        updater_log()->error("No graphical display (DISPLAY, WAYLAND_DISPLAY): run install.sh by hand");
        return false;
      }
      const fs::path folder = unpack_package_blocking(*accepted, data_dir_ / "updates");
      const auto terminal = find_terminal_blocking(options_.terminal_path);
      if (!terminal) {
        updater_log()->error("No terminal emulator found to run the installer");
        return false;
      }
      const fs::path launcher = folder / LAUNCHER_NAME;
      // The launcher is written atomically with exactly mode 0755 inside the unpacked folder.
      base::files::atomic_write_exact_mode_blocking(launcher, launcher_script(folder), 0755);
      start(terminal_command(*terminal, launcher), std::move(env));
    } else {
      // A non-archive Linux file must be executable because installer_command runs it directly.
      fs::permissions(*accepted, fs::perms(0755), fs::perm_options::replace);
      start(installer_command(options_.system, *accepted), std::move(env));
    }
    updater_log()->info("Installer started: {}", name);
    return true;
  } catch (const std::exception& e) {
    updater_log()->error("Failed to launch installer: {}", e.what());
    return false;
  }
}

}  // namespace lumaro::sync
