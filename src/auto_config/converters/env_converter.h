// The environment-file writer of configuration file rules: lines of a key,
// "=" and a value. Stateless; any thread; blocks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auto_config/apps/models.h"

namespace lumaro::auto_config {

// For each key of `env_mappings` (key -> variable name), in order: every
// line beginning with "<key>=" becomes "<key>=<value>"; with none and
// `append_if_missing`, the line is appended. A value holding CR, LF or NUL
// fails the write (it would add lines of its own) and the file is left as
// it was. Replaces the file only when its text changed; true when it did.
// Throws MissingFileError, or another error.
bool write_env_blocking(const std::filesystem::path& path, const bj::object& env_mappings, const Variables& variables,
                        bool create_if_missing = false, bool append_if_missing = true);

// The text write_env_blocking would write over `current` (std::nullopt: the
// file is missing; `path` names it in errors). Writes nothing.
std::string render_env(const std::optional<std::string>& current, const std::filesystem::path& path,
                       const bj::object& env_mappings, const Variables& variables, bool create_if_missing = false,
                       bool append_if_missing = true);

// The value `key` takes when an application loads the environment file
// `text` as Codex does: every "KEY=value" line sets the key, "export " before
// it allowed and blanks around the name and the value ignored, so the last
// such line wins. std::nullopt when no line sets it.
std::optional<std::string> env_value(std::string_view text, std::string_view key);

}  // namespace lumaro::auto_config
