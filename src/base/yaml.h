// YAML <-> Boost.JSON values, with the scalar typing of YAML 1.1 as Python's
// yaml.safe_load applies it, and a writer whose output reads back with the
// same types. Mappings keep their key order both ways. Stateless; any thread.
#pragma once

#include <boost/json/value.hpp>

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumaro::base::yaml {

// Invalid YAML (or an unreadable file); the message names line and column.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Plain scalars are typed: null (~, null, empty), bool (true/yes/on/...),
// int (decimal, 0x, 0o, underscores), float (1.5, 1e3, .inf, .nan), else
// string. Quoted scalars are always strings. An empty document is null; a
// repeated key keeps its first position and takes the later value.
boost::json::value load(std::string_view text);
boost::json::value load_file_blocking(const std::filesystem::path& path);
// As load, but when the document is a mapping, the values of its top-level
// `text_keys` that are scalars (not null) keep the text as written:
// "version: 1.10" gives "1.10", not the number 1.1.
boost::json::value load_keeping_text(std::string_view text, std::initializer_list<std::string_view> text_keys);

// Block-style YAML ending in a newline. Strings that would read back as
// something else are quoted; non-ASCII text is written as is.
std::string dump(const boost::json::value& v);

struct DumpOptions {
  // false: the items of a list under a mapping key start in the key's own
  // column ("key:\n- a"), as PyYAML writes them by default.
  bool indent_lists = true;
};
std::string dump(const boost::json::value& v, DumpOptions options);

// `v` written over `original`, the text of an earlier version of the same
// document, for files people edit by hand: comments (own-line and trailing),
// blank lines and the text of unchanged keys stay as they were; a changed key
// is rewritten where it stood (a mapping key by key), a removed key's lines
// go, and a new key follows the others of its mapping. Keys come in the order
// of `v`. Where the original is not a block mapping, or the edited text would
// not read back as `v`, the result is dump(v).
std::string dump_keeping_layout(std::string_view original, const boost::json::value& v);

// True when other YAML readers could read `text` otherwise than load()
// does: a mapping names a key twice (load keeps the later value, others
// the first or refuse the text), or the text uses an anchor, an alias, a
// merge key or an explicit tag, which each reader resolves its own way or
// not at all. True also when it does not parse.
bool reader_dependent(std::string_view text);

}  // namespace lumaro::base::yaml
