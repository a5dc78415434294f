// The TOML writer of configuration file rules. The file is read with toml++,
// so all of TOML survives a rewrite. An existing file's text is edited only
// where a template key lives (comments and layout stay); a new file, or one
// whose text cannot be edited so, is written in one layout: keys in source
// order (added keys after), a table's values above its sub-tables, arrays
// and inline tables inline, arrays of tables as [[name]].
// Stateless; any thread; blocks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "auto_config/apps/models.h"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace lumaro::auto_config {

// Sets each resolved template text at its dot path ("true"/"false" become
// booleans, whole numbers integers, decimals floats) and replaces the file.
// A list or map template value fails. Throws MissingFileError, or another
// error when the file does not parse or cannot be written; true when written.
bool write_toml_blocking(const std::filesystem::path& path, const bj::object& template_, const Variables& variables,
                         bool create_if_missing = false, const bj::value& default_content = nullptr);

// The text write_toml_blocking would write over `current` (std::nullopt: the
// file is missing; `path` names it in errors). Writes nothing.
std::string render_toml(const std::optional<std::string>& current, const std::filesystem::path& path,
                        const bj::object& template_, const Variables& variables, bool create_if_missing = false,
                        const bj::value& default_content = nullptr);

// The text of a document in the writer's layout, ending in one newline.
std::string dump_toml(const toml::table& document);

// A TOML text as a JSON map (members in the text's order, dates and times
// as their TOML text), and a JSON map in the writer's layout (null members
// left out). parse_toml_text throws std::runtime_error when the text does
// not parse.
bj::object parse_toml_text(std::string_view text);
std::string dump_toml_text(const bj::object& document);

// `document` written over `original`, the text of an earlier version of
// the same TOML file: only the members that differ are set, added or
// removed in the text (comments, order and layout stay). Where the text
// cannot be edited so that it reads back as `document`, the writer's
// layout with the original's keys in their order. Throws
// std::runtime_error when `original` does not parse.
std::string dump_toml_text_over(std::string_view original, const bj::object& document);

}  // namespace lumaro::auto_config
