// dump_keeping_layout: a new version of a hand-edited YAML file written over
// its old text. yaml-cpp's nodes carry no comments, so the new text is made
// from the old lines: an entry whose value did not change is copied, a block
// mapping whose members changed is edited key by key, and only a changed
// scalar, list or flow value is written afresh. Whatever comes out is read
// back and compared before it is used, so a layout this editor does not
// understand costs the comments, never the content.
#include <boost/json.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml.h"
#include "base/yaml_internal.h"

namespace lumaro::base::yaml {
namespace {

namespace bj = boost::json;

constexpr std::size_t NONE = std::string_view::npos;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == NONE) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A line holding nothing but white space or a comment.
bool is_filler(std::string_view line) {
  const std::size_t i = line.find_first_not_of(" \t\r");
  return i == NONE || line[i] == '#';
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == NONE; }

// Where a comment starts on `line` at or after `from`: a '#' after white
// space and outside quoted text. NONE when there is none.
std::size_t comment_start(std::string_view line, std::size_t from) {
  for (std::size_t i = from; i < line.size(); ++i) {
    const char c = line[i];
    const bool token_start = i == from || std::string_view(" \t[{,:").find(line[i - 1]) != NONE;
    if ((c == '\'' || c == '"') && token_start) {
      for (++i; i < line.size(); ++i) {
        if (c == '"' && line[i] == '\\') {
          ++i;
        } else if (line[i] == c) {
          if (c == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
            ++i;
          } else {
            break;
          }
        }
      }
      continue;
    }
    if (c == '#' && i > 0 && (line[i - 1] == ' ' || line[i - 1] == '\t')) return i;
  }
  return NONE;
}

// The comment at the end of a key's line, with the white space before it.
std::string_view trailing_comment(std::string_view line, std::size_t key_column) {
  std::size_t at = comment_start(line, key_column);
  if (at == NONE) return {};
  while (at > key_column && (line[at - 1] == ' ' || line[at - 1] == '\t')) --at;
  return line.substr(at);
}

bool is_block_mapping(const YAML::Node& node) {
  return node.IsMap() && node.Style() != YAML::EmitterStyle::Flow && node.size() > 0;
}

class Editor {
 public:
  explicit Editor(std::vector<std::string_view> lines) : lines_(std::move(lines)) {}

  // Writes the block mapping `node`, whose lines are [first, end) of the
  // original, as `value`. False (and `out` left as it was) when its layout
  // is not one this editor can follow.
  bool mapping(const YAML::Node& node, std::size_t first, std::size_t end, const bj::object& value) {
    std::vector<Entry> entries;
    if (!read_entries(node, first, end, entries)) return false;
    const std::size_t mark = out.size();
    copy(first, entries.front().line);
    std::vector<bool> lead_written(entries.size(), false);
    auto kept = [&](std::size_t i) { return value.contains(entries[i].key); };
    // The comment lines just above entry i.
    auto write_lead = [&](std::size_t i) {
      if (i > 0 && !lead_written[i]) copy(entries[i - 1].stop, entries[i].line);
      lead_written[i] = true;
    };
    for (const auto& [key, v] : value) {
      std::size_t i = 0;
      while (i < entries.size() && entries[i].key != key) ++i;
      if (i == entries.size()) {
        write_entry(key, v, entries.front().column, {});
        continue;
      }
      // A removed entry's comments stay where they stood.
      for (std::size_t j = 0; j < i; ++j)
        if (!kept(j)) write_lead(j);
      write_lead(i);
      if (!entry(entries[i], v)) {
        out.resize(mark);
        return false;
      }
    }
    for (std::size_t j = 0; j < entries.size(); ++j) write_lead(j);
    copy(entries.back().stop, end);
    return true;
  }

  std::vector<std::string> out;

 private:
  struct Entry {
    std::string key;
    YAML::Node value;
    std::size_t line = 0, column = 0;
    std::size_t stop = 0;  // past the entry's last line, before the comments above the next one
  };

  bool read_entries(const YAML::Node& node, std::size_t first, std::size_t end, std::vector<Entry>& entries) const {
    if (!is_block_mapping(node)) return false;
    std::set<std::string> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      const YAML::Node key = it->first;
      if (!key.IsScalar() || key.Scalar() == "<<" || !seen.insert(key.Scalar()).second) return false;
      const YAML::Mark m = key.Mark();
      if (m.line < 0 || m.column < 0) return false;
      const auto line = static_cast<std::size_t>(m.line);
      const auto column = static_cast<std::size_t>(m.column);
      if (line < first || line >= end) return false;
      if (!entries.empty() && (line <= entries.back().line || column != entries.back().column)) return false;
      entries.push_back(Entry{key.Scalar(), it->second, line, column, 0});
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::size_t stop = i + 1 < entries.size() ? entries[i + 1].line : end;
      while (stop > entries[i].line + 1 && is_filler(lines_[stop - 1])) --stop;
      entries[i].stop = stop;
    }
    return true;
  }

  bool entry(const Entry& e, const bj::value& v) {
    if (detail::convert(e.value) == v) {
      copy(e.line, e.stop);
      return true;
    }
    if (v.is_object() && !v.get_object().empty() && is_block_mapping(e.value) &&
        e.value.Mark().line > static_cast<int>(e.line)) {
      const std::size_t mark = out.size();
      out.emplace_back(lines_[e.line]);
      if (mapping(e.value, e.line + 1, e.stop, v.get_object())) return true;
      out.resize(mark);
    }
    // Written afresh; the comments inside the old value go above it.
    for (std::size_t l = e.line + 1; l < e.stop; ++l)
      if (is_filler(lines_[l]) && !is_blank(lines_[l])) out.emplace_back(lines_[l]);
    write_entry(e.key, v, e.column, trailing_comment(lines_[e.line], e.column));
    return true;
  }

  void write_entry(std::string_view key, const bj::value& v, std::size_t column, std::string_view comment) {
    const std::string text = dump(bj::object{{key, v}});
    const std::string pad(column, ' ');
    bool first = true;
    for (std::string_view line : split_lines(text)) {
      std::string written = line.empty() ? std::string() : pad + std::string(line);
      if (first && !comment.empty() && !written.ends_with('|') && !written.ends_with("|-") && !written.ends_with("|+"))
        written += comment;
      first = false;
      out.push_back(std::move(written));
    }
  }

  void copy(std::size_t from, std::size_t to) {
    for (std::size_t l = from; l < to; ++l) out.emplace_back(lines_[l]);
  }

  std::vector<std::string_view> lines_;
};

}  // namespace

std::string dump_keeping_layout(std::string_view original, const bj::value& v) {
  std::string plain = dump(v);
  if (!v.is_object()) return plain;
  YAML::Node root;
  try {
    root = detail::load_node(original);
  } catch (const std::exception&) {
    return plain;
  }
  std::vector<std::string_view> lines = split_lines(original);
  std::string text;
  if (root.IsNull()) {
    // Only comments so far: they stay above the new text.
    for (std::string_view line : lines) {
      if (!is_filler(line)) return plain;
      text.append(line);
      text += '\n';
    }
    text += plain;
  } else {
    Editor editor(std::move(lines));
    if (!editor.mapping(root, 0, split_lines(original).size(), v.get_object())) return plain;
    for (const std::string& line : editor.out) {
      text += line;
      text += '\n';
    }
  }
  try {
    if (detail::convert(detail::load_node(text)) == v) return text;
  } catch (const std::exception&) {
  }
  return plain;
}

}  // namespace lumaro::base::yaml
