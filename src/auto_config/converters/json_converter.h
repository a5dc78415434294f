// The JSON writer of configuration file rules, with the template resolution
// and dot-path setter that the YAML and TOML writers share. Stateless; any
// thread; the writers block.
#pragma once

#include <boost/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auto_config/apps/models.h"

namespace lumaro::auto_config {

// Texts have their placeholders replaced (recursively inside lists and maps,
// values only); numbers, booleans and null come back unchanged.
bj::value resolve_template(const bj::value& value, const Variables& variables);

// Sets `value` at the dot path, creating maps on the way and replacing a
// value that is not a map by an empty map.
void deep_set(bj::object& document, std::string_view dot_path, bj::value value);

// Merges the resolved template and the array operations into the file and
// replaces it (2-space indentation, non-ASCII as is, no final newline).
// Throws MissingFileError, or another error when the file does not parse or
// cannot be written; true when written.
bool write_json_blocking(const std::filesystem::path& path, const bj::object& template_, const Variables& variables,
                         bool create_if_missing = false, const bj::value& default_content = nullptr,
                         const bj::array& array_operations = {});

// The text write_json_blocking would write over `current` (the file's text,
// std::nullopt when it is missing; `path` names it in errors). Writes nothing.
std::string render_json(const std::optional<std::string>& current, const std::filesystem::path& path,
                        const bj::object& template_, const Variables& variables, bool create_if_missing = false,
                        const bj::value& default_content = nullptr, const bj::array& array_operations = {});

}  // namespace lumaro::auto_config
