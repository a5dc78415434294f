#include "auto_config/converters/toml_converter.h"

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <sstream>

#include "auto_config/converters/file_io.h"
#include "auto_config/converters/json_converter.h"
#include "base/json.h"
#include "base/text.h"

namespace lumaro::auto_config {

namespace {

// Keys added by a write sort after every key read from the file, in the
// order they were added.
constexpr toml::source_index ADDED_LINE = 1u << 30;

struct Writer {
  std::vector<std::string> lines;

  static bool is_table_array(const toml::node& node) {
    const auto* array = node.as_array();
    if (!array || array->empty()) return false;
    return std::all_of(array->begin(), array->end(),
                       [](const toml::node& item) { return item.is_table() && !item.as_table()->is_inline(); });
  }
  static bool is_section(const toml::node& node) {
    return (node.is_table() && !node.as_table()->is_inline()) || is_table_array(node);
  }

  static std::vector<std::pair<const toml::key*, const toml::node*>> ordered(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> items;
    for (const auto& [key, node] : table) items.emplace_back(&key, &node);
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      const auto& pa = a.first->source().begin;
      const auto& pb = b.first->source().begin;
      return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    return items;
  }

  static std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  }

  static std::string key_text(std::string_view key) {
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    return bare ? std::string(key) : quoted(key);
  }

  static std::string value_text(const toml::node& node) {
    if (const auto* s = node.as_string()) return quoted(s->get());
    if (const auto* i = node.as_integer()) return std::to_string(i->get());
    if (const auto* b = node.as_boolean()) return b->get() ? "true" : "false";
    if (const auto* f = node.as_floating_point()) {
      const double d = f->get();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return base::json::format_double(d);
    }
    if (const auto* array = node.as_array()) {
      std::string out = "[";
      for (std::size_t i = 0; i < array->size(); ++i) out += (i ? ", " : "") + value_text(*array->get(i));
      return out + "]";
    }
    if (const auto* table = node.as_table()) {
      if (table->empty()) return "{}";
      std::string out = "{ ";
      bool first = true;
      for (const auto& [key, item] : ordered(*table)) {
        out += (first ? "" : ", ") + key_text(key->str()) + " = " + value_text(*item);
        first = false;
      }
      return out + " }";
    }
    std::ostringstream os;  // dates and times print in TOML's own form
    if (const auto* d = node.as_date()) os << *d;
    if (const auto* t = node.as_time()) os << *t;
    if (const auto* dt = node.as_date_time()) os << *dt;
    return os.str();
  }

  void table(const toml::table& t, const std::string& prefix) {
    const auto items = ordered(t);
    for (const auto& [key, node] : items) {
      if (!is_section(*node)) lines.push_back(key_text(key->str()) + " = " + value_text(*node));
    }
    for (const auto& [key, node] : items) {
      if (!is_section(*node)) continue;
      const std::string name = prefix.empty() ? key_text(key->str()) : prefix + "." + key_text(key->str());
      if (const auto* sub = node->as_table()) {
        bool has_value = false, has_section = false;
        for (const auto& [k, v] : *sub) (is_section(v) ? has_section : has_value) = true;
        if (has_value || !has_section) {
          lines.emplace_back();
          lines.push_back("[" + name + "]");
        }
        table(*sub, name);
      } else {
        for (const auto& item : *node->as_array()) {
          lines.emplace_back();
          lines.push_back("[[" + name + "]]");
          table(*item.as_table(), name);
        }
      }
    }
  }
};

// A template text as the value it spells.
void set_converted(toml::table& table, toml::key key, const std::string& text) {
  if (text == "true" || text == "false") {
    table.insert_or_assign(std::move(key), text == "true");
    return;
  }
  const std::string_view digits = text.starts_with('-') ? std::string_view(text).substr(1) : text;
  const auto dot = digits.find('.');
  auto all_digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dot == std::string_view::npos && all_digits(digits)) {
    std::int64_t n = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), n).ec == std::errc()) {
      table.insert_or_assign(std::move(key), n);
      return;
    }
  } else if (dot != std::string_view::npos && all_digits(digits.substr(0, dot)) && all_digits(digits.substr(dot + 1))) {
    table.insert_or_assign(std::move(key), std::stod(text));
    return;
  }
  table.insert_or_assign(std::move(key), text);
}

// Keys a write adds, each after the keys read from the file and after the
// one added before it.
class AddedKeys {
 public:
  toml::key operator()(std::string_view name) {
    toml::source_region where;
    where.begin = {ADDED_LINE, added_++};
    return toml::key(name, std::move(where));
  }

  // The table at `parts` of `document`, made where missing or in place of
  // a value that is not a table.
  toml::table& table_at(toml::table& document, const std::vector<std::string>& parts, std::size_t count) {
    toml::table* at = &document;
    for (std::size_t i = 0; i < count; ++i) {
      auto* existing = at->get(parts[i]);
      if (!existing) {
        at->insert_or_assign((*this)(parts[i]), toml::table());
      } else if (!existing->is_table()) {
        at->insert_or_assign(parts[i], toml::table());
      }
      at = at->get(parts[i])->as_table();
    }
    return *at;
  }

  // `name` as a key of `table`: replacing keeps the key (and its place) as read.
  toml::key key_in(const toml::table& table, const std::string& name) {
    return table.contains(name) ? table.find(name)->first : (*this)(name);
  }

 private:
  toml::source_index added_ = 1;
};

toml::table from_json(const bj::object& o);
toml::array from_json(const bj::array& a);

// Hands the TOML form of `v` to `put`; null has none and is left out.
template <class Put>
void with_toml(const bj::value& v, Put&& put) {
  if (v.is_string()) {
    put(std::string(v.get_string()));
  } else if (v.is_bool()) {
    put(v.get_bool());
  } else if (v.is_int64()) {
    put(v.get_int64());
  } else if (v.is_uint64()) {
    put(static_cast<double>(v.get_uint64()));
  } else if (v.is_double()) {
    put(v.get_double());
  } else if (v.is_object()) {
    put(from_json(v.get_object()));
  } else if (v.is_array()) {
    put(from_json(v.get_array()));
  }
}

toml::array from_json(const bj::array& a) {
  toml::array array;
  for (const auto& item : a) with_toml(item, [&](auto&& x) { array.push_back(std::move(x)); });
  return array;
}

// A default content map as a TOML table, keys in the map's order.
toml::table from_json(const bj::object& o) {
  toml::table table;
  toml::source_index column = 1;
  for (const auto& [key, value] : o) {
    toml::source_region where;
    where.begin = {ADDED_LINE - 1, column++};
    const toml::key k(std::string_view(key), std::move(where));
    with_toml(value, [&](auto&& x) { table.insert_or_assign(k, std::move(x)); });
  }
  return table;
}

// ---- editing the text in place ----
//
// The file's own text is changed only where a written key lives: a value
// is replaced on its line (a trailing comment kept), a missing key is added
// under its table's header (or above the first header for a top-level
// key), a missing table is added at the end, and a removed key or table
// loses its own lines (the comments around it stay). The caller checks
// that the edited text reads back as the document it meant, and writes the
// whole document in the writer's layout otherwise.

struct CannotEdit {};

using Key = std::vector<std::string>;

// One statement of the file: a header, a key/value pair (which may span
// lines), or a line that holds neither.
struct Statement {
  enum Kind { other, header, array_header, key_value } kind = other;
  std::size_t first = 0, last = 0;  // lines
  Key key;                          // the header's table or the pair's dotted key
  std::size_t value_begin = 0;      // column in the first line
  std::size_t value_end = 0;        // column in the last line, one past the value
};

bool is_bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
  return i;
}

// A key at `i` (dotted, bare or quoted parts); `i` ends past it.
Key read_key(std::string_view s, std::size_t& i) {
  Key key;
  for (;;) {
    i = skip_space(s, i);
    if (i >= s.size()) throw CannotEdit{};
    std::string part;
    if (s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] != '\\') {
          part += s[i];
          continue;
        }
        if (++i >= s.size()) throw CannotEdit{};
        switch (s[i]) {
          case '"': part += '"'; break;
          case '\\': part += '\\'; break;
          case 't': part += '\t'; break;
          case 'n': part += '\n'; break;
          default: throw CannotEdit{};  // rare escapes: left to the full rewrite
        }
      }
      if (i >= s.size()) throw CannotEdit{};
      ++i;
    } else if (s[i] == '\'') {
      const auto close = s.find('\'', i + 1);
      if (close == std::string_view::npos) throw CannotEdit{};
      part = std::string(s.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      const std::size_t start = i;
      while (i < s.size() && is_bare(s[i])) ++i;
      if (i == start) throw CannotEdit{};
      part = std::string(s.substr(start, i - start));
    }
    key.push_back(std::move(part));
    i = skip_space(s, i);
    if (i >= s.size() || s[i] != '.') return key;
    ++i;
  }
}

// Walks a value that starts at (line, i); leaves (line, i) one past its end.
void skip_value(const std::vector<std::string>& lines, std::size_t& line, std::size_t& i) {
  auto at_end = [&] { return i >= lines[line].size(); };
  auto next_line = [&] {
    if (++line >= lines.size()) throw CannotEdit{};
    i = 0;
  };
  auto skip_string = [&] {
    const std::string_view s = lines[line];
    const char quote = s[i];
    const std::string triple(3, quote);
    if (s.substr(i, 3) == triple) {
      i += 3;
      for (;;) {
        const std::string_view here = lines[line];
        while (i < here.size()) {
          if (quote == '"' && here[i] == '\\') {
            i += 2;
          } else if (here.substr(i, 3) == triple) {
            i += 3;
            while (i < here.size() && here[i] == quote) ++i;  // up to two quotes may end the content
            return;
          } else {
            ++i;
          }
        }
        next_line();
      }
    }
    for (++i; i < s.size(); ++i) {
      if (quote == '"' && s[i] == '\\') {
        ++i;
      } else if (s[i] == quote) {
        ++i;
        return;
      }
    }
    throw CannotEdit{};
  };
  const std::string_view start = lines[line];
  if (i >= start.size()) throw CannotEdit{};
  if (start[i] == '"' || start[i] == '\'') {
    skip_string();
    return;
  }
  if (start[i] == '[' || start[i] == '{') {
    int depth = 0;
    for (;;) {
      if (at_end()) {
        next_line();
        continue;
      }
      const char c = lines[line][i];
      if (c == '"' || c == '\'') {
        skip_string();
      } else if (c == '#') {
        i = lines[line].size();
      } else {
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') --depth;
        ++i;
        if (depth == 0) return;
      }
    }
  }
  // A number, boolean, date or time: up to a comment or the line's end.
  const auto hash = start.find('#', i);
  const std::string_view value = base::text::rstrip(start.substr(i, hash == std::string_view::npos ? hash : hash - i));
  i += value.size();
}

// The rest of a line after a statement must be blank or a comment.
void expect_end(std::string_view s, std::size_t i) {
  i = skip_space(s, i);
  if (i < s.size() && s[i] != '#') throw CannotEdit{};
}

std::vector<Statement> statements_of(const std::vector<std::string>& lines) {
  std::vector<Statement> out;
  for (std::size_t line = 0; line < lines.size(); ++line) {
    const std::string_view s = lines[line];
    Statement st;
    st.first = st.last = line;
    std::size_t i = skip_space(s, 0);
    if (i >= s.size() || s[i] == '#') {
      out.push_back(st);
      continue;
    }
    if (s[i] == '[') {
      const bool array = i + 1 < s.size() && s[i + 1] == '[';
      i += array ? 2 : 1;
      st.kind = array ? Statement::array_header : Statement::header;
      st.key = read_key(s, i);
      const std::string_view close = array ? "]]" : "]";
      if (s.substr(i, close.size()) != close) throw CannotEdit{};
      expect_end(s, i + close.size());
      out.push_back(std::move(st));
      continue;
    }
    st.kind = Statement::key_value;
    st.key = read_key(s, i);
    if (i >= s.size() || s[i] != '=') throw CannotEdit{};
    st.value_begin = skip_space(s, i + 1);
    std::size_t end_line = line, end = st.value_begin;
    skip_value(lines, end_line, end);
    expect_end(lines[end_line], end);
    st.last = end_line;
    st.value_end = end;
    out.push_back(std::move(st));
    line = end_line;
  }
  return out;
}

std::string key_text(const Key& key) {
  std::vector<std::string> parts;
  for (const auto& part : key) parts.push_back(Writer::key_text(part));
  return base::text::join(parts, ".");
}

class TextEditor {
 public:
  explicit TextEditor(std::string_view text) : lines_(base::text::split(text, "\n")) {
    if (!lines_.empty() && lines_.back().empty()) lines_.pop_back();
  }

  // Sets `table`.`name` to the value spelled `value`.
  void set(const Key& table, const std::string& name, const std::string& value) {
    const auto all = statements_of(lines_);
    // The table whose statements are being walked, and where it began.
    Key current;
    bool in_array = false;
    std::optional<std::size_t> header_of_table, last_pair_of_table, first_header;
    std::optional<std::size_t> last_top_pair;
    for (std::size_t n = 0; n < all.size(); ++n) {
      const Statement& st = all[n];
      if (st.kind == Statement::header || st.kind == Statement::array_header) {
        current = st.key;
        in_array = st.kind == Statement::array_header;
        if (!first_header) first_header = n;
        if (!in_array && current == table) header_of_table = n;
        continue;
      }
      if (st.kind != Statement::key_value || in_array) continue;
      Key full = current;
      full.insert(full.end(), st.key.begin(), st.key.end());
      Key wanted = table;
      wanted.push_back(name);
      if (full == wanted) {
        replace_value(st, value);
        return;
      }
      if (current == table && st.key.size() == 1) last_pair_of_table = n;
      if (current.empty() && !first_header) last_top_pair = n;
    }
    const std::string line = Writer::key_text(name) + " = " + value;
    if (table.empty()) {
      if (last_top_pair) {
        insert(all[*last_top_pair].last + 1, {line});
      } else if (first_header) {
        // Above the first header and the comment lines that lead into it.
        std::size_t at = all[*first_header].first;
        while (at > 0 && base::text::strip(lines_[at - 1]).starts_with("#")) --at;
        insert(at, {line, ""});
      } else {
        insert(lines_.size(), {line});
      }
    } else if (header_of_table) {
      insert(all[last_pair_of_table ? *last_pair_of_table : *header_of_table].last + 1, {line});
    } else {
      std::vector<std::string> added;
      if (!lines_.empty() && !base::text::strip(lines_.back()).empty()) added.emplace_back();
      added.push_back("[" + key_text(table) + "]");
      added.push_back(line);
      insert(lines_.size(), added);
    }
  }

  // Removes the pair or the table at `path` with everything below it: the
  // lines of its pairs and headers go, comment lines stay.
  void remove(const Key& path) {
    const auto below = [&](const Key& key) {
      return key.size() >= path.size() && std::equal(path.begin(), path.end(), key.begin());
    };
    Key current;
    std::vector<const Statement*> gone;
    const auto all = statements_of(lines_);
    for (const Statement& st : all) {
      if (st.kind == Statement::header || st.kind == Statement::array_header) {
        current = st.key;
        if (below(current)) gone.push_back(&st);
      } else if (st.kind == Statement::key_value) {
        Key full = current;
        full.insert(full.end(), st.key.begin(), st.key.end());
        if (below(full)) gone.push_back(&st);
      }
    }
    if (gone.empty()) throw CannotEdit{};
    auto blank = [&](std::size_t line) { return base::text::strip(lines_[line]).empty(); };
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
      const std::size_t at = (*it)->first;
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(at),
                   lines_.begin() + static_cast<std::ptrdiff_t>((*it)->last) + 1);
      // The blank lines that stood around what went become one, or none at
      // the end of the file.
      if (at > 0 && blank(at - 1) && (at == lines_.size() || blank(at)))
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(at - 1));
    }
  }

  std::string text() const { return base::text::join(lines_, "\n") + "\n"; }

 private:
  void replace_value(const Statement& st, const std::string& value) {
    std::string joined = lines_[st.first].substr(0, st.value_begin) + value + lines_[st.last].substr(st.value_end);
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(st.first),
                 lines_.begin() + static_cast<std::ptrdiff_t>(st.last) + 1);
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(st.first), std::move(joined));
  }
  void insert(std::size_t at, const std::vector<std::string>& added) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  }

  std::vector<std::string> lines_;
};

// `current` with each template key set to its value in `document`, or
// std::nullopt when the text cannot be edited so that it reads back as it.
std::optional<std::string> edit_text(const std::string& current, const std::vector<Key>& paths,
                                     const toml::table& document) {
  try {
    TextEditor editor(current);
    for (const auto& path : paths) {
      const toml::node* node = &document;
      for (const auto& part : path) node = node->as_table()->get(part);
      const Key table(path.begin(), path.end() - 1);
      editor.set(table, path.back(), Writer::value_text(*node));
    }
    std::string edited = editor.text();
    if (toml::parse(edited) == document) return edited;
  } catch (const CannotEdit&) {
  } catch (const toml::parse_error&) {
  }
  return std::nullopt;
}

// Members in the order the text has them (toml++ keeps its tables sorted).
bj::value json_of(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    bj::object out;
    for (const auto& [key, value] : Writer::ordered(*table)) out[key->str()] = json_of(*value);
    return out;
  }
  if (const auto* array = node.as_array()) {
    bj::array out;
    for (const auto& item : *array) out.push_back(json_of(item));
    return out;
  }
  if (const auto* text = node.as_string()) return bj::string(text->get());
  if (const auto* flag = node.as_boolean()) return flag->get();
  if (const auto* number = node.as_integer()) return number->get();
  if (const auto* number = node.as_floating_point()) return number->get();
  std::ostringstream out;  // dates and times
  node.visit([&](const auto& value) {
    if constexpr (toml::is_date<decltype(value)> || toml::is_time<decltype(value)> ||
                  toml::is_date_time<decltype(value)>)
      out << value;
  });
  return bj::string(out.str());
}

// One difference between two documents: the member at `path` set to
// `value`, or removed (`value` null).
struct Change {
  Key path;
  const bj::value* value = nullptr;
};

// What turns `before` into `after`: tables are walked into, every other
// value (a list too) is one change.
void changes_between(const bj::object& before, const bj::object& after, Key& at, std::vector<Change>& out) {
  const bj::object none;
  for (const auto& [name, value] : after) {
    const bj::value* was = before.if_contains(name);
    if (was && *was == value) continue;
    at.emplace_back(name);
    const bool table = value.is_object() && !value.get_object().empty();
    // A member that turns from a table into a value, or back, first goes.
    if (was && was->is_object() != table) out.push_back(Change{at, nullptr});
    if (table) {
      changes_between(was && was->is_object() ? was->get_object() : none, value.get_object(), at, out);
    } else {
      out.push_back(Change{at, &value});
    }
    at.pop_back();
  }
  for (const auto& [name, value] : before) {
    if (after.contains(name)) continue;
    at.emplace_back(name);
    out.push_back(Change{at, nullptr});
    at.pop_back();
  }
}

std::string value_text_of(const bj::value& value) {
  const toml::table holder = from_json(bj::object{{"v", value}});
  const toml::node* node = holder.get("v");
  if (!node) throw CannotEdit{};  // null: TOML has none
  return Writer::value_text(*node);
}

// `original` with `changes` made in its text, or std::nullopt when it
// cannot be edited so that it reads back as `document`.
std::optional<std::string> edit_over(std::string_view original, const std::vector<Change>& changes,
                                     const bj::object& document) {
  try {
    TextEditor editor(original);
    for (const Change& change : changes) {
      if (!change.value) {
        editor.remove(change.path);
        continue;
      }
      editor.set(Key(change.path.begin(), change.path.end() - 1), change.path.back(), value_text_of(*change.value));
    }
    std::string edited = editor.text();
    const bj::value read = json_of(toml::parse(edited));
    if (read.is_object() && read.get_object() == document) return edited;
  } catch (const CannotEdit&) {
  } catch (const toml::parse_error&) {
  }
  return std::nullopt;
}

}  // namespace

bj::object parse_toml_text(std::string_view text) {
  try {
    return json_of(toml::parse(text)).as_object();
  } catch (const toml::parse_error& e) {
    throw std::runtime_error("TOML 解析失败: " + std::string(e.description()));
  }
}

std::string dump_toml_text(const bj::object& document) { return dump_toml(from_json(document)); }

std::string dump_toml_text_over(std::string_view original, const bj::object& document) {
  if (is_blank(original)) return dump_toml_text(document);
  toml::table table;
  try {
    table = toml::parse(original);
  } catch (const toml::parse_error& e) {
    throw std::runtime_error("TOML 解析失败: " + std::string(e.description()));
  }
  std::vector<Change> changes;
  Key at;
  changes_between(json_of(table).as_object(), document, at, changes);
  if (changes.empty()) return std::string(original);
  if (auto edited = edit_over(original, changes, document)) return std::move(*edited);
  converters_logger()->warn("无法在原文上修改 TOML，将按原有顺序整体重写");
  // The same changes on the parsed file: its keys keep their order.
  AddedKeys added;
  for (const Change& change : changes) {
    toml::table& parent = added.table_at(table, change.path, change.path.size() - 1);
    if (!change.value) {
      parent.erase(change.path.back());
      continue;
    }
    const toml::key key = added.key_in(parent, change.path.back());
    with_toml(*change.value, [&](auto&& x) { parent.insert_or_assign(key, std::move(x)); });
  }
  return dump_toml(table);
}

std::string dump_toml(const toml::table& document) {
  Writer writer;
  writer.table(document, "");
  auto& lines = writer.lines;
  while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return base::text::join(lines, "\n") + "\n";
}

bool write_toml_blocking(const std::filesystem::path& path, const bj::object& template_, const Variables& variables,
                         bool create_if_missing, const bj::value& default_content) {
  write_config_blocking(
      path, render_toml(read_config_blocking(path), path, template_, variables, create_if_missing, default_content));
  return true;
}

std::string render_toml(const std::optional<std::string>& current, const std::filesystem::path& path,
                        const bj::object& template_, const Variables& variables, bool create_if_missing,
                        const bj::value& default_content) {
  toml::table document;
  const bool has_text = current && !is_blank(*current);
  if (!current) {
    if (!create_if_missing) throw MissingFileError(path);
    converters_logger()->info("创建新配置文件: {}", path.string());
  }
  if (!has_text) {
    if (default_content.is_object()) document = from_json(default_content.get_object());
  } else {
    try {
      document = toml::parse(*current, path.string());
    } catch (const toml::parse_error& e) {
      const auto& at = e.source().begin;
      throw std::runtime_error("TOML 解析失败: " + std::string(e.description()) + " (第 " + std::to_string(at.line) +
                               " 行, 第 " + std::to_string(at.column) + " 列)");
    }
  }

  AddedKeys added;
  std::vector<Key> paths;
  for (const auto& [dot_path, raw] : template_) {
    const bj::value value = resolve_template(raw, variables);
    if (value.is_array() || value.is_object()) {
      throw std::runtime_error("TOML 模板值必须是文本: " + std::string(dot_path));
    }
    const auto parts = base::text::split(dot_path, ".");
    toml::table* at = &added.table_at(document, parts, parts.size() - 1);
    toml::key key = added.key_in(*at, parts.back());
    if (value.is_string()) {
      set_converted(*at, std::move(key), std::string(value.get_string()));
    } else if (value.is_null()) {
      continue;  // TOML has no null: nothing is set
    } else {
      with_toml(value, [&](auto&& x) { at->insert_or_assign(key, std::move(x)); });
    }
    paths.push_back(parts);
    converters_logger()->debug("设置 {}", std::string(dot_path));
  }
  if (has_text) {
    // The user's text (comments, layout, order) stays around the changed keys.
    if (auto edited = edit_text(*current, paths, document)) return std::move(*edited);
    converters_logger()->warn("无法保留 {} 的原有格式，将整体重写", path.string());
  }
  return dump_toml(document);
}

}  // namespace lumaro::auto_config
