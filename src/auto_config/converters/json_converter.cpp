/*
 * Merges a template and list operations into a JSON document. render_json loads the document from
 * the file text, or from default_content when the file is blank or missing with creation allowed.
 * It then sets each dotted template key with placeholders substituted, runs each list operation in
 * order and dumps with two-space indentation. write_json_blocking feeds it the current text and
 * hands the result to write_config_blocking, so a parse or template failure throws before anything
 * is written.
 */
#include "auto_config/converters/json_converter.h"

#include "auto_config/converters/file_io.h"
#include "base/json.h"
#include "base/text.h"

namespace lumaro::auto_config {

namespace fs = std::filesystem;

// Strings are substituted, lists and maps are rebuilt with every member resolved at any depth, and
// numbers, booleans and null come back as they are.
bj::value resolve_template(const bj::value& value, const Variables& variables) {
  if (value.is_string()) return bj::value(substitute(value.get_string(), variables));
  if (value.is_array()) {
    bj::array out;
    for (const auto& item : value.get_array()) out.push_back(resolve_template(item, variables));
    return out;
  }
  if (value.is_object()) {
    bj::object out;
    for (const auto& [key, item] : value.get_object()) out[key] = resolve_template(item, variables);
    return out;
  }
  return value;
}

// Each part but the last must name an object; anything else there, a missing key or a string,
// becomes an empty object, so "env.A" over {"env": "x"} gives {"env": {"A": ...}}. A key that
// itself contains a dot cannot be reached.
void deep_set(bj::object& document, std::string_view dot_path, bj::value value) {
  const auto parts = base::text::split(dot_path, ".");
  bj::object* at = &document;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    bj::value& next = (*at)[parts[i]];
    if (!next.is_object()) next = bj::object();
    at = &next.get_object();
  }
  (*at)[parts.back()] = std::move(value);
}

namespace {

bj::value load_document(const std::optional<std::string>& text, const fs::path& path, bool create_if_missing,
                        const bj::value& default_content) {
  // Returning a copy keeps default_content unchanged, so several files started from one default
  // share no edits; any other default type starts an empty object.
  auto from_default = [&]() -> bj::value {
    if (default_content.is_array() || default_content.is_object()) return default_content;  // a deep copy
    return bj::object();
  };
  if (!text) {
    if (!create_if_missing) throw MissingFileError(path);
    converters_logger()->info("创建新配置文件: {}", path.string());
    return from_default();
  }
  // A blank file takes the default even without create_if_missing, since the file does exist.
  if (is_blank(*text)) return from_default();
  auto parsed = base::json::parse(*text);
  if (!parsed) throw std::runtime_error("JSON 解析失败: " + path.string());
  return std::move(*parsed);
}

// The list an operation works on; nullptr when the path leads to something else.
bj::value* find_target(bj::value& document, const std::string& path) {
  // Missing intermediate keys are created as objects and a missing last key as an empty list; an
  // existing intermediate that is not an object throws, and an existing non-list last value is
  // returned for the caller to skip.
  if (path.empty() || path == "$root") return &document;
  if (!document.is_object()) return nullptr;
  const auto parts = base::text::split(path, ".");
  bj::object* at = &document.get_object();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!at->contains(parts[i])) (*at)[parts[i]] = bj::object();
    bj::value& next = (*at)[parts[i]];
    if (!next.is_object()) throw std::runtime_error("路径 " + path + " 的 " + parts[i] + " 不是对象");
    at = &next.get_object();
  }
  if (!at->contains(parts.back())) (*at)[parts.back()] = bj::array();
  return &(*at)[parts.back()];
}

void apply_array_operation(bj::value& document, const bj::object& op, const Variables& variables) {
  const std::string path = base::json::get_string(op, "path");
  const std::string operation = base::json::get_string(op, "operation", "add_or_update");
  const std::string match_key = base::json::get_string(op, "match_key");
  bj::value* target = find_target(document, path);
  if (!target || !target->is_array()) {
    converters_logger()->warn("路径 {} 不是数组，跳过数组操作", path);
    return;
  }
  bj::array& list = target->get_array();
  const bj::value* given = op.if_contains("entry");
  // Without an entry the operation works with null.
  bj::value entry = given ? *given : bj::value(nullptr);

  // For a non-map entry both add_or_update and add_unique add it only when no equal value is in
  // the list; replace clears first and any other operation name appends.
  if (!entry.is_object()) {
    entry = resolve_template(entry, variables);
    if (operation == "add_or_update" || operation == "add_unique") {
      if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
    } else {
      if (operation == "replace") list.clear();
      list.push_back(std::move(entry));
    }
    return;
  }

  // Only the first level of a map entry is a template.
  bj::object item;
  for (const auto& [key, value] : entry.get_object()) {
    item[key] = value.is_string() ? bj::value(substitute(value.get_string(), variables)) : value;
  }
  // With an empty match_key the map branches below fall through to the last one, so add_or_update
  // and add_unique simply append.
  auto same_key = [&](const bj::value& existing) {
    if (!existing.is_object()) return false;
    // A missing value counts as null on both sides.
    const auto* mine = item.if_contains(match_key);
    const auto* theirs = existing.get_object().if_contains(match_key);
    return (mine ? *mine : bj::value(nullptr)) == (theirs ? *theirs : bj::value(nullptr));
  };
  // A match replaces the whole element, not just the template keys: {"id": "x", "v": 1} updated
  // with {"id": "x", "url": u} loses v.
  if (operation == "add_or_update" && !match_key.empty()) {
    const auto found = std::find_if(list.begin(), list.end(), same_key);
    if (found != list.end()) {
      *found = std::move(item);
    } else {
      list.push_back(std::move(item));
    }
  } else if (operation == "add_unique" && !match_key.empty()) {
    if (std::none_of(list.begin(), list.end(), same_key)) list.push_back(std::move(item));
  } else {
    if (operation == "replace") list.clear();
    list.push_back(std::move(item));
  }
}

}  // namespace

bool write_json_blocking(const fs::path& path, const bj::object& template_, const Variables& variables,
                         bool create_if_missing, const bj::value& default_content, const bj::array& array_operations) {
  write_config_blocking(path, render_json(read_config_blocking(path), path, template_, variables, create_if_missing,
                                          default_content, array_operations));
  return true;
}

std::string render_json(const std::optional<std::string>& current, const fs::path& path, const bj::object& template_,
                        const Variables& variables, bool create_if_missing, const bj::value& default_content,
                        const bj::array& array_operations) {
  bj::value document = load_document(current, path, create_if_missing, default_content);
  for (const auto& [dot_path, value] : template_) {
    // The check sits in the loop, so an empty template leaves a list document free for the list
    // operations.
    if (!document.is_object()) throw std::runtime_error("无法在数组文档上设置 " + std::string(dot_path));
    deep_set(document.get_object(), dot_path, resolve_template(value, variables));
    converters_logger()->debug("设置 {}", std::string(dot_path));
  }
  for (const auto& op : array_operations) {
    if (op.is_object()) apply_array_operation(document, op.get_object(), variables);
  }
  return base::json::dump_indented(document, 2, false);
}

}  // namespace lumaro::auto_config
