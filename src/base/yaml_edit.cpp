#include "base/yaml_edit.h"

#include <boost/json.hpp>

#include <optional>
#include <vector>

#include "base/text.h"
#include "base/yaml.h"

namespace lumaro::base::yaml {
namespace {

namespace bj = boost::json;
using Lines = std::vector<std::string>;
using Path = std::vector<std::string>;

// An edit that the text's shape does not allow; the caller falls back.
struct CannotEdit {};

std::size_t indent_of(std::string_view line) {
  const std::size_t at = line.find_first_not_of(' ');
  return at == std::string_view::npos ? line.size() : at;
}

bool is_content(std::string_view line) {
  const std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string_view::npos || line[at] == '#') return false;
  if (at > 0 && line.substr(0, at).find('\t') != std::string_view::npos) throw CannotEdit{};
  return true;
}

bool is_sequence_item(std::string_view line, std::size_t indent) {
  return line.size() > indent && line[indent] == '-' && (line.size() == indent + 1 || line[indent + 1] == ' ');
}

// The end of a quoted scalar that opens at `at` (one past its closing quote).
std::size_t quoted_end(std::string_view s, std::size_t at) {
  const char quote = s[at];
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (quote == '"' && s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      if (quote == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  throw CannotEdit{};  // a quoted scalar that goes on over lines
}

// What follows "key:" on a line: the value as written, the white space
// before a comment and the comment.
struct Tail {
  std::string value, gap, comment;
};

Tail split_tail(std::string_view rest) {
  std::size_t i = 0;
  char previous = ' ';
  while (i < rest.size()) {
    const char c = rest[i];
    if ((c == '"' || c == '\'') && (previous == ' ' || previous == '\t' || previous == '[' || previous == '{' ||
                                    previous == ',' || previous == ':')) {
      i = quoted_end(rest, i);
      previous = rest[i - 1];
      continue;
    }
    if (c == '#' && (previous == ' ' || previous == '\t')) break;
    previous = c;
    ++i;
  }
  const std::string_view before = rest.substr(0, i);
  const std::size_t value_end =
      before.find_last_not_of(" \t") == std::string_view::npos ? 0 : before.find_last_not_of(" \t") + 1;
  const std::size_t value_begin = std::min(before.find_first_not_of(" \t"), value_end);
  return Tail{std::string(before.substr(value_begin, value_end - value_begin)), std::string(before.substr(value_end)),
              std::string(rest.substr(i))};
}

// One "key: value" line of a block mapping and the lines its value spans.
struct Entry {
  std::string key;
  std::size_t line = 0;
  std::size_t colon_end = 0;  // one past the ':' after the key
  std::size_t end = 0;        // one past the value's last content line
  Tail tail;
};

std::optional<Entry> entry_at(const std::string& line, std::size_t indent, std::size_t index) {
  Entry e;
  e.line = index;
  std::size_t after = 0;
  const char first = line[indent];
  if (first == '"' || first == '\'') {
    after = quoted_end(line, indent);
    const bj::value key = load(std::string_view(line).substr(indent, after - indent));
    if (!key.is_string()) return std::nullopt;
    e.key = std::string(key.get_string());
    after = line.find_first_not_of(" \t", after);
    if (after == std::string::npos || line[after] != ':') return std::nullopt;
  } else {
    if (std::string_view("?{[&*!|>%@`#-").find(first) != std::string_view::npos) return std::nullopt;
    for (after = indent; after < line.size(); ++after) {
      if (line[after] == ':' && (after + 1 == line.size() || line[after + 1] == ' ' || line[after + 1] == '\t')) break;
      if (line[after] == '#' && (line[after - 1] == ' ' || line[after - 1] == '\t')) return std::nullopt;
    }
    if (after == line.size()) return std::nullopt;
    e.key = std::string(text::rstrip(std::string_view(line).substr(indent, after - indent)));
  }
  e.colon_end = after + 1;
  e.tail = split_tail(std::string_view(line).substr(e.colon_end));
  e.end = index + 1;
  return e;
}

// The entries of the block mapping at `indent` in lines [begin, end).
std::vector<Entry> entries_of(const Lines& lines, std::size_t begin, std::size_t end, std::size_t indent) {
  std::vector<Entry> out;
  for (std::size_t i = begin; i < end; ++i) {
    if (!is_content(lines[i])) continue;
    const std::size_t at = indent_of(lines[i]);
    if (at < indent) throw CannotEdit{};
    const bool own_line =
        at == indent && !(is_sequence_item(lines[i], at) && !out.empty() && out.back().tail.value.empty());
    if (!own_line) {
      if (out.empty()) throw CannotEdit{};
      out.back().end = i + 1;
      continue;
    }
    auto entry = entry_at(lines[i], indent, i);
    if (!entry) throw CannotEdit{};
    out.push_back(std::move(*entry));
  }
  return out;
}

// The indentation of the block mapping that is the entry's value, or
// std::nullopt when its value is anything else.
std::optional<std::size_t> nested_mapping(const Lines& lines, const Entry& e, std::size_t indent) {
  if (!e.tail.value.empty()) return std::nullopt;
  for (std::size_t i = e.line + 1; i < e.end; ++i) {
    if (!is_content(lines[i])) continue;
    const std::size_t at = indent_of(lines[i]);
    if (at <= indent || is_sequence_item(lines[i], at)) return std::nullopt;
    return at;
  }
  return std::nullopt;
}

// The lines of "key: value" as the writer puts them, `indent` spaces in.
Lines dumped_entry(const std::string& key, const bj::value& value, std::size_t indent) {
  Lines out = text::split(dump(bj::object{{key, value}}), "\n");
  if (!out.empty() && out.back().empty()) out.pop_back();
  for (auto& line : out) line.insert(0, indent, ' ');
  return out;
}

// The key as the writer spells it (quoted when it must be).
std::string dumped_key(const std::string& key) {
  std::string text = dump(bj::object{{key, 0}});
  return text.substr(0, text.size() - std::string_view(": 0\n").size());
}

struct Document {
  Lines lines;
  // The top-level mapping's lines: from `begin` to all but the last `after` lines.
  std::size_t begin = 0, after = 0;
  std::size_t indent = 0;

  explicit Document(std::string_view text) : lines(text::split(text, "\n")) {
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    bool seen_content = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      const bool marker = line.starts_with("---") || line.starts_with("...");
      if (marker && (line.size() == 3 || line[3] == ' ' || line[3] == '\t')) {
        if (seen_content || line.starts_with("...")) {
          after = lines.size() - i;
          break;
        }
        begin = i + 1;
        continue;
      }
      if (!seen_content && is_content(line)) {
        if (line.starts_with("%")) throw CannotEdit{};
        seen_content = true;
        indent = indent_of(line);
      }
    }
  }

  // The value at `path` of `root`.
  static const bj::value& at(const bj::value& root, const Path& path, std::size_t depth) {
    const bj::value* v = &root;
    for (std::size_t i = 0; i <= depth; ++i) v = &v->as_object().at(path[i]);
    return *v;
  }

  void replace(const Entry& e, std::size_t indent, const bj::value& value) {
    Lines fresh = dumped_entry(e.key, value, 0);
    const std::string spelled = dumped_key(e.key);
    std::string first = lines[e.line].substr(0, e.colon_end) + fresh.front().substr(spelled.size() + 1);
    if (!e.tail.comment.empty()) first += (e.tail.gap.empty() ? " " : e.tail.gap) + e.tail.comment;
    fresh.front() = std::move(first);
    for (std::size_t i = 1; i < fresh.size(); ++i) fresh[i].insert(0, indent, ' ');
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(e.line),
                lines.begin() + static_cast<std::ptrdiff_t>(e.end));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(e.line), fresh.begin(), fresh.end());
  }

  // Sets (or, with `remove`, deletes) the key at `path` to its value in `root`.
  void change(const Path& path, const bj::value& root, bool remove) {
    std::size_t b = begin, e = lines.size() - after, indent_here = indent;
    for (std::size_t depth = 0; depth < path.size(); ++depth) {
      const std::vector<Entry> entries = entries_of(lines, b, e, indent_here);
      const Entry* found = nullptr;
      for (const auto& entry : entries)
        if (entry.key == path[depth]) {
          found = &entry;
          break;
        }
      const bool last = depth + 1 == path.size();
      if (!found) {
        if (remove) throw CannotEdit{};
        const Lines fresh = dumped_entry(path[depth], at(root, path, depth), indent_here);
        const std::size_t where = entries.empty() ? e : entries.back().end;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(where), fresh.begin(), fresh.end());
        return;
      }
      if (last && remove) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(found->line),
                    lines.begin() + static_cast<std::ptrdiff_t>(found->end));
        return;
      }
      const auto child = last ? std::nullopt : nested_mapping(lines, *found, indent_here);
      if (!child) {
        replace(*found, indent_here, at(root, path, depth));
        return;
      }
      b = found->line + 1;
      e = found->end;
      indent_here = *child;
    }
  }

  std::string text() const { return lines.empty() ? std::string() : text::join(lines, "\n") + "\n"; }
};

// The keys whose values differ, as (path, removed) in document order.
void differences(const bj::object& before, const bj::object& after, Path& path,
                 std::vector<std::pair<Path, bool>>& out) {
  for (const auto& [key, value] : before) {
    if (after.contains(key)) continue;
    path.emplace_back(key);
    out.emplace_back(path, true);
    path.pop_back();
  }
  for (const auto& [key, value] : after) {
    path.emplace_back(key);
    const bj::value* old = before.if_contains(key);
    if (!old) {
      out.emplace_back(path, false);
    } else if (*old != value) {
      if (old->is_object() && value.is_object() && !old->get_object().empty()) {
        differences(old->get_object(), value.get_object(), path, out);
      } else {
        out.emplace_back(path, false);
      }
    }
    path.pop_back();
  }
}

}  // namespace

std::string rewrite(std::string_view original, const bj::value& updated) {
  try {
    bj::value before = load(original);
    if (before.is_null()) before = bj::object();  // blank, or comments only
    if (!before.is_object() || !updated.is_object()) return dump(updated);
    Document doc(original);
    std::vector<std::pair<Path, bool>> changes;
    Path path;
    differences(before.get_object(), updated.get_object(), path, changes);
    if (changes.empty()) return std::string(original);
    for (const auto& [where, removed] : changes) doc.change(where, updated, removed);
    std::string edited = doc.text();
    if (load(edited) == updated) return edited;
  } catch (const CannotEdit&) {
  } catch (const Error&) {
  }
  return dump(updated);
}

}  // namespace lumaro::base::yaml
