/*
 * Builds a packaged install under a prefix: the program is hard-linked or copied into bin, and
 * share/lumaro is laid out by overlay_folder, one path part per level. At each level the given
 * files split into names written here and names to descend into. Every other source entry is
 * linked, then the files are written and the descents recurse, so only descended names become real
 * folders.
 */
#include "fakes/packaged_overlay.h"

#include "base/files.h"

#include <stdexcept>
#include <system_error>

namespace lumaro::fakes {

namespace fs = std::filesystem;

namespace {

// `target` as a real folder: every entry of `source` linked, except the
// names that `files` (relative to `target`) write or descend into.
void overlay_folder(const fs::path& source, const fs::path& target, const std::map<fs::path, std::string>& files) {
  fs::create_directories(target);
  std::map<fs::path, std::string> here;
  std::map<fs::path, std::map<fs::path, std::string>> below;
  for (const auto& [path, text] : files) {
    // Rejecting absolute paths and a leading . or .. keeps every write inside target.
    if (path.empty() || path.is_absolute()) throw std::invalid_argument("not a relative path: " + path.string());
    auto part = path.begin();
    const fs::path first = *part++;
    if (first == ".." || first == ".") throw std::invalid_argument("not below the share folder: " + path.string());
    if (part == path.end()) {
      here[first] = text;
      continue;
    }
    fs::path rest;
    for (; part != path.end(); ++part) rest /= *part;
    below[first][rest] = text;
  }
  std::error_code ec;
  // A source folder that does not exist, such as a new folder a test adds, is not an error:
  // nothing is linked and only the given files are written.
  if (fs::is_directory(source, ec)) {
    for (const auto& entry : fs::directory_iterator(source)) {
      const fs::path name = entry.path().filename();
      if (here.count(name) || below.count(name)) continue;
      fs::create_symlink(entry.path(), target / name);
    }
  }
  for (const auto& [name, text] : here) base::files::atomic_write_blocking(target / name, text, 0644);
  for (const auto& [name, rest] : below) overlay_folder(source / name, target / name, rest);
}

}  // namespace

fs::path packaged_overlay(const fs::path& program, const fs::path& source_root, const fs::path& prefix,
                          const std::map<fs::path, std::string>& files) {
  if (!fs::is_regular_file(source_root / "VERSION")) {
    throw std::invalid_argument("no VERSION in " + source_root.string());
  }
  fs::create_directories(prefix / "bin");
  const fs::path installed = prefix / "bin" / program.filename();
  std::error_code ec;
  // A hard link fails across file systems; a copy is made then.
  fs::create_hard_link(program, installed, ec);
  if (ec) fs::copy_file(program, installed);
  overlay_folder(source_root, prefix / "share" / "lumaro", files);
  return fs::canonical(installed);
}

}  // namespace lumaro::fakes
