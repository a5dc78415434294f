#include "auto_config/converters/toml_converter.h"

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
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

}  // namespace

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
  toml::table document;
  const auto text = read_config_blocking(path);
  if (!text) {
    if (!create_if_missing) throw MissingFileError(path);
    converters_logger()->info("创建新配置文件: {}", path.string());
  }
  if (!text || is_blank(*text)) {
    if (default_content.is_object()) document = from_json(default_content.get_object());
  } else {
    try {
      document = toml::parse(*text, path.string());
    } catch (const toml::parse_error& e) {
      const auto& at = e.source().begin;
      throw std::runtime_error("TOML 解析失败: " + std::string(e.description()) + " (第 " + std::to_string(at.line) +
                               " 行, 第 " + std::to_string(at.column) + " 列)");
    }
  }

  toml::source_index added = 1;
  auto new_key = [&](std::string_view name) {
    toml::source_region where;
    where.begin = {ADDED_LINE, added++};
    return toml::key(name, std::move(where));
  };
  for (const auto& [dot_path, raw] : template_) {
    const bj::value value = resolve_template(raw, variables);
    if (value.is_array() || value.is_object()) {
      throw std::runtime_error("TOML 模板值必须是文本: " + std::string(dot_path));
    }
    const auto parts = base::text::split(dot_path, ".");
    toml::table* at = &document;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto* existing = at->get(parts[i]);
      if (!existing) {
        at->insert_or_assign(new_key(parts[i]), toml::table());
      } else if (!existing->is_table()) {
        at->insert_or_assign(parts[i], toml::table());
      }
      at = at->get(parts[i])->as_table();
    }
    const std::string& last = parts.back();
    // Replacing keeps the key (and its place) as read.
    toml::key key = at->contains(last) ? at->find(last)->first : new_key(last);
    if (value.is_string()) {
      set_converted(*at, std::move(key), std::string(value.get_string()));
    } else {
      with_toml(value, [&](auto&& x) { at->insert_or_assign(key, std::move(x)); });
    }
    converters_logger()->debug("设置 {}", std::string(dot_path));
  }
  write_config_blocking(path, dump_toml(document));
  return true;
}

}  // namespace lumaro::auto_config
