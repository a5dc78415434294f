/*
 * Shared file steps of the converters: write_target_blocking follows a link chain to the file to
 * change, read_config_blocking tells a missing file from an unreadable one, and
 * write_config_blocking replaces the resolved target atomically with its current permission bits.
 */
#include "auto_config/converters/file_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/files.h"

namespace lumaro::auto_config {

namespace fs = std::filesystem;

base::Logger converters_logger() { return base::logger("lumaro.config-apps.converters"); }

fs::path write_target_blocking(const fs::path& path) {
  fs::path current = path;
  // A bounded walk, so that a loop of links ends (the write then fails there).
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(current, ec)) return current;
    const fs::path next = fs::read_symlink(current, ec);
    // A link that cannot be read ends the walk at that link.
    if (ec) return current;
    // A relative target is taken from the link's own folder, as the system resolves it.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return current;
}

std::optional<std::string> read_config_blocking(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto text = base::files::read_text_blocking(path);
  if (!text) throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read " + path.string());
  return text;
}

void write_config_blocking(const fs::path& path, std::string_view content) {
  const fs::path target = write_target_blocking(path);
  mode_t mode = 0600;
  struct stat st {};
  // When the target does not exist, stat fails and the new file gets 0600.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  base::files::atomic_write_exact_mode_blocking(target, content, mode);
  converters_logger()->info("已写入: {}", path.string());
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace lumaro::auto_config
