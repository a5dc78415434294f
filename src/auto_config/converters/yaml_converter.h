// The YAML writer of configuration file rules. Stateless; any thread; blocks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "auto_config/apps/models.h"

namespace lumaro::auto_config {

// Merges the resolved template into the file's mapping and replaces the file
// (block style, key order and value types kept; the text of an existing
// file is kept around the changed keys, comments included).
// Throws MissingFileError, or another error when the file does not parse or
// cannot be written; true when written.
bool write_yaml_blocking(const std::filesystem::path& path, const bj::object& template_, const Variables& variables,
                         bool create_if_missing = false, const bj::value& default_content = nullptr);

// The text write_yaml_blocking would write over `current` (std::nullopt: the
// file is missing; `path` names it in errors). Writes nothing.
std::string render_yaml(const std::optional<std::string>& current, const std::filesystem::path& path,
                        const bj::object& template_, const Variables& variables, bool create_if_missing = false,
                        const bj::value& default_content = nullptr);

}  // namespace lumaro::auto_config
