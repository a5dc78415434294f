/*
 * Inspects and repairs the library set of an extracted runner by walking its folder tree and, on
 * macOS, reading load commands through a MacTools object. Directory walks go through
 * sorted_entries and collect_named, so each check visits folders and files in sorted path order
 * and does not descend into folder links. The parsers turn otool -l text into a minos version and
 * absolute rpaths, which the compatibility check, the rpath repair and the build lookup consume.
 * major_version reduces both minos and the running macOS version to comparable integers. The
 * replacement from a local build ends by calling the rpath repair, and the re-extraction moves
 * models/ aside around the zip extraction.
 */
#include "local_llm/deps_check.h"

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"
#include "local_llm/zip_archive.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>

namespace lumaro::local_llm {
namespace fs = std::filesystem;
namespace {

// Built once on first use, as a function-local static, and shared by every caller in this file.
const base::Logger& deps_check_log() {
  static const base::Logger l = base::logger("lumaro.local_llm.binary_manager");
  return l;
}

// The blank-separated token after `word` in `line`.
std::optional<std::string> token_after(std::string_view line, std::string_view word) {
  // Matches the first occurrence of `word` anywhere in the line, even inside a longer word. For
  // example, "   path /opt/x (offset 12)" gives "/opt/x": leading blanks are stripped and the
  // token ends at the next space, tab or carriage return.
  const auto at = line.find(word);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = base::text::lstrip(line.substr(at + word.size()));
  const auto end = rest.find_first_of(" \t\r");
  // When no separator follows, end is npos and substr keeps the rest of the line.
  rest = rest.substr(0, end);
  // A word at the end of the line, or followed only by blanks, yields no token.
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // An iteration error, such as a missing folder or no permission, ends the loop quietly, so the
  // result holds whatever was listed before it, possibly nothing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  // Sorting makes the order of checks, copies and log lines independent of the file system's
  // listing order.
  std::sort(out.begin(), out.end());
  return out;
}

void collect_named(const fs::path& dir, std::string_view name, std::vector<fs::path>& out) {
  for (const auto& p : sorted_entries(dir)) {
    std::error_code ec;
    // symlink_status inspects the link itself, so links to folders are skipped and a link cycle
    // cannot recurse; is_directory then follows the path.
    if (fs::is_symlink(fs::symlink_status(p, ec)) || !fs::is_directory(p, ec)) continue;
    // A match is recorded and still searched, so nested folders of the same name are all found,
    // each parent before its children.
    if (p.filename() == name) out.push_back(p);
    collect_named(p, name, out);
  }
}

bool is_library_name(const fs::path& p) {
  const std::string n = p.filename().string();
  // Only the final extension counts, so a file named "libggml.so.1" ends in ".1" and is not taken
  // as a library.
  return n.ends_with(".dylib") || n.ends_with(".so") || n.ends_with(".dll");
}

// A library file that is really a link stored as text by an earlier
// extraction: short, one line, no "/".
bool is_text_left_link(const fs::path& p) {
  // The entry is judged as itself, not through a link, so a real symlink to a library never counts
  // as text.
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  const auto size = fs::file_size(p, ec);
  // Files of 256 bytes or more are taken as real libraries without being read.
  if (ec || size >= 256) return false;
  std::ifstream in(p, std::ios::binary);
  std::string text(size, '\0');
  // A short read, e.g. when the file shrank after file_size, means it is not treated as a text
  // link.
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) return false;
  // Content that is not valid UTF-8, like the bytes of a binary, cannot be a stored link name.
  if (!base::utf8::is_valid(text)) return false;
  const std::string_view t = base::text::strip(text);
  // After stripping surrounding blanks, the text must be non-empty, a single line, under 200 code
  // points and free of '/'. "libggml.0.dylib\n" passes; "../lib/libggml.0.dylib" fails on the
  // slash.
  return !t.empty() && t.find_first_of("\r\n") == std::string_view::npos && base::utf8::length(t) < 200 &&
         t.find('/') == std::string_view::npos;
}

// minos of a llama-server, via otool.
std::optional<std::string> minos_of(const fs::path& server, MacTools& tools) {
  // A failed or timed-out otool gives nullopt, which callers treat as an unknown minos and skip.
  const auto text = tools.otool_l(server);
  return text ? parse_minos(*text) : std::nullopt;
}

class SystemMacTools : public MacTools {
 public:
  // Any result that is not ok, including the 10 s timeout, yields nullopt; stdout is returned
  // unparsed.
  std::optional<std::string> otool_l(const fs::path& file) override {
    base::process::ProcessOptions o;
    o.argv = {"otool", "-l", file.string()};
    o.timeout_seconds = 10;
    auto r = base::process::run_blocking(o);
    if (!r.ok()) return std::nullopt;
    return r.out;
  }
  // Arguments pass straight through after the tool name; only the ok status is reported and the
  // output is dropped.
  bool install_name_tool(const std::vector<std::string>& args) override {
    base::process::ProcessOptions o;
    o.argv = {"install_name_tool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout_seconds = 10;
    return base::process::run_blocking(o).ok();
  }
  std::string macos_version() override {
    base::process::ProcessOptions o;
    o.argv = {"sw_vers", "-productVersion"};
    o.timeout_seconds = 10;
    auto r = base::process::run_blocking(o);
    // Stripping removes the trailing newline of the output. A failure gives the empty string,
    // which major_version rejects, so the compatibility check then passes.
    return r.ok() ? std::string(base::text::strip(r.out)) : std::string();
  }
};

}  // namespace

std::unique_ptr<MacTools> make_system_mac_tools() { return std::make_unique<SystemMacTools>(); }

// Only folders strictly below root are listed; root itself is never a match, even when its name is
// `name`.
std::vector<fs::path> folders_named(const fs::path& root, std::string_view name) {
  std::vector<fs::path> out;
  collect_named(root, name, out);
  return out;
}

std::optional<std::string> parse_minos(std::string_view otool_text) {
  // The flag latches: once an LC_BUILD_VERSION line is seen, every later line is searched, even
  // past that load command.
  bool in_build_version = false;
  for (auto line : base::text::split(otool_text, "\n")) {
    if (!in_build_version) {
      // The LC_BUILD_VERSION line itself is never searched for minos, because the loop continues
      // right after setting the flag.
      in_build_version = line.find("LC_BUILD_VERSION") != std::string_view::npos;
      continue;
    }
    // With the test output, "    minos 15.2" gives "15.2". A minos line without a token returns
    // nullopt instead of searching further.
    if (line.find("minos") != std::string_view::npos) return token_after(line, "minos");
  }
  return std::nullopt;
}

std::vector<std::string> parse_absolute_rpaths(std::string_view otool_text) {
  const auto lines = base::text::split(otool_text, "\n");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Only the four lines after each LC_RPATH line are searched. The search stops at the first one
    // holding "path" even when its token is not absolute; a "cmdsize" line does not contain
    // "path", so it is passed over.
    if (lines[i].find("LC_RPATH") == std::string_view::npos) continue;
    for (std::size_t j = i + 1; j < lines.size() && j <= i + 4; ++j) {
      if (lines[j].find("path") == std::string_view::npos) continue;
      const auto token = token_after(lines[j], "path");
      // Only tokens starting with '/' count, so "@loader_path/../lib" is left alone.
      if (token && token->starts_with('/')) out.push_back(*token);
      break;
    }
  }
  return out;
}

std::optional<int> major_version(std::string_view version) {
  version = base::text::strip(version);
  const auto dot = version.find('.');
  // The head is everything before the first dot. " 13.6.1\n" is stripped to "13.6.1", with head
  // "13"; "15" has no dot, so the whole string is the head.
  const std::string_view head = version.substr(0, dot);
  int major = 0;
  const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), major);
  // Rejects an empty head and any head not fully consumed by from_chars, e.g. "x.1" or "14a.2"; a
  // value too big for int fails through the error code.
  if (head.empty() || ec != std::errc() || end != head.data() + head.size()) return std::nullopt;
  return major;
}

bool check_deps_intact_blocking(const fs::path& folder) {
  std::error_code ec;
  // A missing or unreadable folder counts as not intact.
  if (!fs::is_directory(folder, ec)) return false;
  // Only files directly inside each lib folder are checked. Deeper files are checked only when
  // they sit in another folder named lib.
  for (const auto& lib : folders_named(folder, "lib")) {
    for (const auto& p : sorted_entries(lib)) {
      if (is_library_name(p) && is_text_left_link(p)) {
        deps_check_log()->warn("Library left as text in {}: {}", lib.string(), p.filename().string());
        // Stops at the first text link found, so only that one is logged.
        return false;
      }
    }
  }
  return true;
}

bool check_deps_compatible_blocking(const fs::path& folder, std::string_view platform, MacTools& tools) {
  // Every other platform is reported compatible without any tool call.
  if (platform != "mac") return true;
  const std::string current = tools.macos_version();
  const auto current_major = major_version(current);
  // An unknown running version, e.g. after sw_vers failed, cannot be compared, so the set is taken
  // to run.
  if (!current_major) return true;
  for (const auto& bin : folders_named(folder, "bin")) {
    const fs::path server = bin / "llama-server";
    std::error_code ec;
    // A bin folder without a regular llama-server file, or whose minos cannot be read, is skipped
    // rather than failing the check.
    if (!fs::is_regular_file(server, ec)) continue;
    const auto minos = minos_of(server, tools);
    if (!minos) continue;
    const auto major = major_version(*minos);
    // Only major numbers are compared: minos 15.2 on macOS 14.5 fails (15 > 14), while minos 14.6
    // on 14.5 passes.
    if (major && *major > *current_major) {
      deps_check_log()->warn("llama-server minos={} > current macOS {} — binary incompatible, needs recompilation",
                             *minos, current);
      return false;
    }
  }
  return true;
}

void fix_deps_rpath_blocking(const fs::path& folder, std::string_view platform, MacTools& tools) {
  // On other platforms the binaries are left unchanged.
  if (platform != "mac") return;
  for (const auto& bin : folders_named(folder, "bin")) {
    for (const auto& file : sorted_entries(bin)) {
      std::error_code ec;
      // Links, non-regular files and files this process may not execute are skipped; access(2)
      // checks with the real user and group ids.
      if (fs::is_symlink(fs::symlink_status(file, ec)) || !fs::is_regular_file(file, ec) ||
          ::access(file.c_str(), X_OK) != 0)
        continue;
      const auto text = tools.otool_l(file);
      if (!text) continue;
      const auto rpaths = parse_absolute_rpaths(*text);
      // A file with no absolute rpath is left untouched, so no @loader_path/../lib entry is added
      // to it either.
      if (rpaths.empty()) continue;
      // Each absolute rpath is deleted in its own call, then @loader_path/../lib is added once,
      // naming the lib folder beside the binary's bin folder. Tool results are not checked.
      for (const auto& r : rpaths) tools.install_name_tool({"-delete_rpath", r, file.string()});
      tools.install_name_tool({"-add_rpath", "@loader_path/../lib", file.string()});
    }
  }
}

bool try_fix_deps_from_build_blocking(const fs::path& folder, std::string_view target,
                                      const std::vector<fs::path>& project_dirs, MacTools& tools) {
  // The target splits at the first dash: "mac-metal" gives platform "mac" and gpu "metal", and
  // "a-b-c" gives "a" and "b-c". A target without a dash is refused.
  const auto dash = target.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string plat(target.substr(0, dash)), gpu(target.substr(dash + 1));
  // An unknown macOS version leaves current_major empty, so any build with a llama-server and a
  // lib folder can be chosen below.
  const auto current_major = major_version(tools.macos_version());

  std::optional<fs::path> build;
  for (const auto& project : project_dirs) {
    const fs::path candidate = project / "deps" / plat / gpu;
    std::error_code ec;
    if (!fs::is_regular_file(candidate / "bin" / "llama-server", ec) || !fs::is_directory(candidate / "lib", ec))
      continue;
    const auto minos = minos_of(candidate / "bin" / "llama-server", tools);
    const auto major = minos ? major_version(*minos) : std::nullopt;
    // A build that needs a newer major version than the running one is passed over for the next
    // project dir. A build whose minos cannot be read is accepted.
    if (major && current_major && *major > *current_major) continue;
    build = candidate;
    break;
  }
  if (!build) return false;

  std::optional<fs::path> dest;
  const auto deps = folders_named(folder, "deps");
  // The destination is looked up first in the flat layout deps/<platform>-<gpu>, then in the
  // nested deps/<platform>/<gpu>. In each case it must be under a deps folder below `folder` and
  // already have a bin folder.
  for (const auto& d : deps) {
    std::error_code ec;
    if (fs::is_directory(d / (plat + "-" + gpu) / "bin", ec)) {
      dest = d / (plat + "-" + gpu);
      break;
    }
  }
  if (!dest) {
    for (const auto& d : deps) {
      std::error_code ec;
      if (fs::is_directory(d / plat / gpu / "bin", ec)) {
        dest = d / plat / gpu;
        break;
      }
    }
  }
  // Without an existing destination nothing is copied; this function never creates a new library
  // set.
  if (!dest) return false;

  try {
    for (const auto& src : sorted_entries(*build / "bin")) {
      // Only regular files of the build's bin are copied (is_regular_file follows links); other
      // entries already in the destination bin are kept.
      if (!fs::is_regular_file(src)) continue;
      const fs::path to = *dest / "bin" / src.filename();
      // The old file is removed first, because copy_file without options throws when the target
      // exists.
      fs::remove(to);
      fs::copy_file(src, to);
      // The copy keeps the source's modification time.
      fs::last_write_time(to, fs::last_write_time(src));
      auto perms = fs::status(src).permissions();
      // A file its owner may execute becomes 0755; other files keep the source's permission bits.
      if ((perms & fs::perms::owner_exec) != fs::perms::none) perms = static_cast<fs::perms>(0755);
      fs::permissions(to, perms);
    }
    const fs::path lib = *dest / "lib";
    fs::create_directories(lib);
    // Every file and link directly in lib is removed before copying; subfolders are not removed
    // here.
    for (const auto& p : sorted_entries(lib)) {
      const auto st = fs::symlink_status(p);
      if (fs::is_symlink(st) || fs::is_regular_file(st)) fs::remove(p);
    }
    for (const auto& src : sorted_entries(*build / "lib")) {
      const fs::path to = lib / src.filename();
      const auto st = fs::symlink_status(src);
      // Links are recreated with the same target text, so relative links between library versions
      // point inside the new lib.
      if (fs::is_symlink(st)) {
        fs::create_symlink(fs::read_symlink(src), to);
      } else if (fs::is_regular_file(st)) {
        fs::copy_file(src, to, fs::copy_options::overwrite_existing);
        fs::last_write_time(to, fs::last_write_time(src));
      } else if (fs::is_directory(st)) {
        // Subfolders are copied whole, with the links inside them copied as links.
        fs::copy(src, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      }
    }
  } catch (const fs::filesystem_error& e) {
    // A filesystem error stops the copy part-way and returns false; files already replaced stay
    // replaced.
    deps_check_log()->warn("Copying the local build {} failed: {}", build->string(), e.what());
    return false;
  }
  deps_check_log()->info("Replaced the library set in {} with the local build {}", dest->string(), build->string());
  // The rpath repair runs over every bin folder below `folder`, not only the destination, so the
  // copied binaries look in their sibling lib.
  fix_deps_rpath_blocking(folder, "mac", tools);
  return true;
}

void reextract_preserve_models_blocking(const fs::path& zip, const fs::path& folder) {
  const fs::path models = folder / "models";
  // The backup sits beside `folder`, not inside it, so the extraction cannot touch it: for
  // /x/runner it is /x/runner_models_backup.
  const fs::path backup = folder.parent_path() / (folder.filename().string() + "_models_backup");
  std::error_code ec;
  // A backup left by an earlier run is removed first, so the rename below has a free target;
  // errors are ignored.
  fs::remove_all(backup, ec);
  // symlink_status means a models link does not count, so it is not moved aside.
  const bool kept = fs::is_directory(fs::symlink_status(models, ec));
  // This rename has no error_code and throws on failure, before any extraction starts.
  if (kept) fs::rename(models, backup);
  // Recreates `folder` in case the extraction removed it, drops any models folder the archive
  // brought, then moves the backup back.
  auto restore = [&] {
    if (!kept) return;
    fs::create_directories(folder);
    fs::remove_all(models);
    fs::rename(backup, models);
  };
  try {
    extract_zip_blocking(zip, folder);
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

}  // namespace lumaro::local_llm
