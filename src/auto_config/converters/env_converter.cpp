/*
 * Rewrites environment files line by line. write_env_blocking reads the current text, asks
 * render_env for the new text and writes only when it differs. render_env checks every value
 * before it looks at whether the file exists, so a bad value fails even for a missing file.
 * env_value reads a key back out of such text.
 */
#include "auto_config/converters/env_converter.h"

#include "auto_config/converters/file_io.h"
#include "base/files.h"
#include "base/text.h"

namespace lumaro::auto_config {

bool write_env_blocking(const std::filesystem::path& path, const bj::object& env_mappings, const Variables& variables,
                        bool create_if_missing, bool append_if_missing) {
  const auto text = read_config_blocking(path);
  const std::string updated = render_env(text, path, env_mappings, variables, create_if_missing, append_if_missing);
  // render_env has already thrown unless creation is allowed, so here the folder and an empty
  // private file appear at the link target; with empty mappings the rendered text is empty and
  // that empty file is all that is written.
  if (!text) {
    base::files::ensure_dir_blocking(path.parent_path().empty() ? "." : path.parent_path());
    base::files::create_private_file_blocking(write_target_blocking(path));
  }
  if (updated == text.value_or("")) return false;
  write_config_blocking(path, updated);
  return true;
}

std::string render_env(const std::optional<std::string>& current, const std::filesystem::path& path,
                       const bj::object& env_mappings, const Variables& variables, bool create_if_missing,
                       bool append_if_missing) {
  // Every value is checked before anything is created or changed.
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& [key, name_value] : env_mappings) {
    const std::string name = name_value.is_string() ? std::string(name_value.get_string()) : "";
    const auto found = variables.find(name);
    // A name with no variable keeps its placeholder, and a non-string name gives "{{}}".
    std::string value = found != variables.end() ? found->second : "{{" + name + "}}";
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw std::runtime_error("环境变量 " + std::string(key) + " 的值含有换行或空字符");
    }
    values.emplace_back(std::string(key), std::move(value));
  }

  if (!current && !create_if_missing) throw MissingFileError(path);
  const std::string text = current.value_or("");

  auto lines = base::text::split(text, "\n");
  std::string updated = text;
  for (const auto& [key, value] : values) {
    const std::string prefix = key + "=";
    int count = 0;
    for (auto& line : lines) {
      // The prefix must start the line exactly, so lines with export before the key or leading
      // blanks are neither matched nor changed.
      if (line.starts_with(prefix)) {
        line = prefix + value;
        ++count;
      }
    }
    if (count > 0) {
      converters_logger()->info("  {} 已更新 ({}处)", key, count);
      updated = base::text::join(lines, "\n");
    } else if (append_if_missing) {
      if (!updated.empty() && !updated.ends_with('\n')) updated += '\n';
      updated += prefix + value + "\n";
      // Re-splitting keeps lines in step with updated; otherwise a later key's replacement would
      // rejoin the old lines and drop this appended one.
      lines = base::text::split(updated, "\n");
      converters_logger()->info("  {} 已追加到文件末尾", key);
    }
  }
  return updated;
}

std::optional<std::string> env_value(std::string_view text, std::string_view key) {
  std::optional<std::string> value;
  for (const std::string& raw : base::text::split(text, "\n")) {
    std::string_view line = base::text::strip(raw);
    if (line.starts_with("export ")) line = base::text::strip(line.substr(7));
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || base::text::strip(line.substr(0, eq)) != key) continue;
    // For "export URL=x" followed by "  URL=y" the loop sets x, then y, and returns y.
    value = std::string(base::text::strip(line.substr(eq + 1)));
  }
  return value;
}

}  // namespace lumaro::auto_config
