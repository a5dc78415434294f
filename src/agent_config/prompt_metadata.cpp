/*
 * Splits a prompt text into YAML front matter and a body, maps the front matter onto
 * PromptMetadata, and builds such a text back from metadata and a body. find_front_matter locates
 * the fenced block, and parse loads its YAML and hands the resulting map to from_dict. Every
 * failure along the way returns no metadata, with the whole text as the body. build_prompt writes
 * only the fields that differ from a default-constructed PromptMetadata.
 */
#include "agent_config/prompt_metadata.h"

#include "base/files.h"
#include "base/json.h"
#include "base/json_truth.h"
#include "base/log.h"
#include "base/text.h"
#include "base/yaml.h"

#include <system_error>

namespace lumaro::agent_config {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

base::Logger meta_log() { return base::logger("lumaro.agent-config.prompt-metadata"); }

// Scalars become text so that a YAML number or boolean in a text field is kept. For example, 2
// gives "2" and true gives "true". Null gives nothing, and lists or maps are dumped as JSON.
std::optional<std::string> text_of(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return std::nullopt;
    case bj::kind::string: return std::string(v.get_string());
    case bj::kind::bool_: return v.get_bool() ? "true" : "false";
    case bj::kind::int64: return std::to_string(v.get_int64());
    case bj::kind::uint64: return std::to_string(v.get_uint64());
    case bj::kind::double_: {
      std::string text = base::json::format_double(v.get_double());
      // A double that formats without a point, an exponent or the letters of nan/inf gets ".0"
      // appended, so 1 gives "1.0" and still reads as a float.
      if (text.find_first_of(".eEna") == std::string::npos) text += ".0";
      return text;
    }
    default: return base::json::dump(v);
  }
}

// An absent key, or a value that text_of turns into nothing, leaves the field at its default.
void take_text(const bj::object& map, std::string_view key, std::string& out) {
  if (const bj::value* v = map.if_contains(key)) {
    if (auto text = text_of(*v)) out = std::move(*text);
  }
}

// A null or absent key keeps the default list. A scalar becomes a one-item list, so `tags: cli`
// gives {"cli"}. Null items inside a list are dropped.
void take_list(const bj::object& map, std::string_view key, std::vector<std::string>& out) {
  const bj::value* v = map.if_contains(key);
  if (!v || v->is_null()) return;
  out.clear();
  if (!v->is_array()) {
    if (auto text = text_of(*v)) out.push_back(std::move(*text));
    return;
  }
  for (const auto& item : v->get_array()) {
    if (auto text = text_of(item)) out.push_back(std::move(*text));
  }
}

bj::array to_array(const std::vector<std::string>& items) {
  bj::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// The end of the line that starts at `at` (the index of its '\n'), or npos.
std::size_t line_end(std::string_view text, std::size_t at) { return text.find('\n', at); }

// A line of three hyphens, then blanks (a CR included) only.
bool is_fence(std::string_view line) {
  // For example, "---\r" and "--- " are fences, but "----" is not, because only blanks may follow
  // the three hyphens.
  if (!line.starts_with("---")) return false;
  return line.substr(3).find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

PromptMetadata PromptMetadata::from_dict(const bj::object& map) {
  PromptMetadata m;
  take_text(map, "app_id", m.app_id);
  take_text(map, "name", m.name);
  take_text(map, "version", m.version);
  take_text(map, "author", m.author);
  take_list(map, "protocols", m.protocols);
  take_list(map, "platforms", m.platforms);
  take_list(map, "tags", m.tags);
  take_text(map, "description", m.description);
  take_text(map, "config_method", m.config_method);
  // The value goes through is_affirmative rather than requiring a boolean; a null keeps the
  // default.
  if (const bj::value* v = map.if_contains("requires_restart"); v && !v->is_null())
    m.requires_restart = base::json::is_affirmative(*v);
  take_text(map, "min_client_version", m.min_client_version);
  take_list(map, "commands", m.commands);
  take_list(map, "config_paths", m.config_paths);
  return m;
}

bj::object PromptMetadata::to_dict() const {
  return {
      {"app_id", app_id},
      {"name", name},
      {"version", version},
      {"author", author},
      {"protocols", to_array(protocols)},
      {"platforms", to_array(platforms)},
      {"tags", to_array(tags)},
      {"description", description},
      {"config_method", config_method},
      {"requires_restart", requires_restart},
      {"min_client_version", min_client_version},
  };
}

// content is added only on request, after the metadata keys.
bj::object ConfigPrompt::to_dict(bool include_content) const {
  bj::object out = metadata.to_dict();
  if (include_content) out["content"] = content;
  return out;
}

// The first line must be a fence, and the block ends at the next fence line. Text without any line
// break has no front matter, and neither does text whose only closing fence is its last,
// unterminated line. CRLF inside the YAML becomes LF, while the body after the closing fence is
// returned unchanged.
std::optional<FrontMatter> find_front_matter(std::string_view text) {
  const std::size_t first_end = line_end(text, 0);
  if (first_end == std::string_view::npos || !is_fence(text.substr(0, first_end))) return std::nullopt;
  std::size_t start = first_end + 1;
  while (start < text.size()) {
    const std::size_t end = line_end(text, start);
    if (end == std::string_view::npos) return std::nullopt;  // a closing line needs its line break
    if (is_fence(text.substr(start, end - start))) {
      // For example, with "---\na: 1\n---\nBody", first_end is 3 and the closing fence starts at 9
      // and ends at 12. The YAML is then text[4,9) = "a: 1\n" and the body starts at 13, giving
      // "Body".
      std::string yaml(text.substr(first_end + 1, start - (first_end + 1)));
      return FrontMatter{base::text::replace_all(yaml, "\r\n", "\n"), std::string(text.substr(end + 1))};
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::pair<std::optional<PromptMetadata>, std::string> PromptMetadataParser::parse(std::string_view text) {
  // An empty text gives no metadata and an empty body.
  if (text.empty()) return {std::nullopt, ""};
  auto front = find_front_matter(text);
  if (!front) return {std::nullopt, std::string(text)};
  bj::value doc;
  // A YAML parse error is logged and treated as having no front matter.
  try {
    doc = base::yaml::load_keeping_text(front->yaml, {"version", "min_client_version"});
  } catch (const std::exception& e) {
    meta_log()->warn("Frontmatter YAML 解析失败: {}", e.what());
    return {std::nullopt, std::string(text)};
  }
  // A YAML list or scalar is not a map and is rejected the same way.
  if (!doc.is_object()) {
    meta_log()->warn("Frontmatter 不是有效的 YAML dict");
    return {std::nullopt, std::string(text)};
  }
  return {PromptMetadata::from_dict(doc.get_object()), std::move(front->body)};
}

std::optional<ConfigPrompt> PromptMetadataParser::parse_file_blocking(const fs::path& path) {
  std::error_code ec;
  // A missing file gives nothing. A file without usable front matter names the app after its file
  // stem, so foo.md gives app_id and name "foo". Unlike parse, this trims surrounding whitespace
  // from the body.
  if (!fs::exists(path, ec)) return std::nullopt;
  const auto text = base::files::read_text_blocking(path);
  if (!text) {
    meta_log()->warn("读取 prompt 文件失败 {}: {}", path.string(), "cannot read the file");
    return std::nullopt;
  }
  auto [metadata, body] = parse(*text);
  if (!metadata) {
    metadata.emplace();
    metadata->app_id = path.stem().string();
    metadata->name = metadata->app_id;
  }
  return ConfigPrompt{std::move(*metadata), std::string(base::text::strip(body))};
}

// app_id is always written. Every other field is left out when it is empty or equal to a default
// PromptMetadata, and requires_restart appears only when true.
std::string PromptMetadataParser::build_prompt(const PromptMetadata& m, std::string_view body) {
  const PromptMetadata defaults;
  bj::object front{{"app_id", m.app_id}};
  if (!m.name.empty()) front["name"] = m.name;
  if (m.version != defaults.version) front["version"] = m.version;
  if (m.author != defaults.author) front["author"] = m.author;
  if (!m.protocols.empty()) front["protocols"] = to_array(m.protocols);
  if (!m.platforms.empty()) front["platforms"] = to_array(m.platforms);
  if (!m.tags.empty()) front["tags"] = to_array(m.tags);
  if (!m.description.empty()) front["description"] = m.description;
  if (m.config_method != defaults.config_method) front["config_method"] = m.config_method;
  if (m.requires_restart) front["requires_restart"] = true;
  if (m.min_client_version != defaults.min_client_version) front["min_client_version"] = m.min_client_version;
  if (!m.commands.empty()) front["commands"] = to_array(m.commands);
  if (!m.config_paths.empty()) front["config_paths"] = to_array(m.config_paths);
  std::string yaml = base::yaml::dump(front, base::yaml::DumpOptions{.indent_lists = false});
  // The dump's final newline is removed so the closing fence follows the YAML directly; a blank
  // line then separates the fence from the body.
  if (!yaml.empty() && yaml.back() == '\n') yaml.pop_back();
  std::string out = "---\n" + yaml + "\n---\n\n";
  out += body;
  return out;
}

}  // namespace lumaro::agent_config
