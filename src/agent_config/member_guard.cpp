#include "agent_config/member_guard.h"

#include "auto_config/converters/toml_converter.h"
#include "base/json.h"
#include "base/text.h"
#include "base/yaml.h"

namespace lumaro::agent_config {

namespace {

using Path = std::vector<std::string>;

constexpr const char* WHOLE_DOCUMENT = "(整个文件)";

// A rule's part "*" stands for any one name, "**" for any run of names
// (none included); every other part for itself.
enum class Reach { exact, prefix };

bool rule_matches(const Path& rule, std::size_t i, const Path& path, std::size_t j, Reach reach) {
  if (i == rule.size()) return reach == Reach::prefix || j == path.size();
  if (rule[i] == "**") {
    for (std::size_t k = j; k <= path.size(); ++k)
      if (rule_matches(rule, i + 1, path, k, reach)) return true;
    return false;
  }
  if (j == path.size()) return false;
  return (rule[i] == "*" || rule[i] == path[j]) && rule_matches(rule, i + 1, path, j + 1, reach);
}

// `path` is the rule's path or lies below it.
bool starts_with_path(const Path& path, const Path& rule) { return rule_matches(rule, 0, path, 0, Reach::prefix); }

// The rule names something strictly below `path`.
bool rule_reaches_below(const Path& rule, std::size_t i, const Path& path, std::size_t j) {
  if (j == path.size()) return i < rule.size();
  if (i == rule.size()) return false;
  if (rule[i] == "**") return true;
  return (rule[i] == "*" || rule[i] == path[j]) && rule_reaches_below(rule, i + 1, path, j + 1);
}

// Puts back every change of a document that the member list does not allow.
class ChangeGuard {
 public:
  explicit ChangeGuard(const MemberList& members) : members_(members) {}

  // The member at `path` as written: std::nullopt when it is left out.
  std::optional<bj::value> merge(const bj::value* before, const bj::value* after) {
    if (before && after ? *before == *after : before == after) return copy(before);
    if (!path_.empty() && members_.allows(path_, after)) return copy(after);
    const auto picks = members_.picks_at(path_);
    if (!picks.empty() && after && after->is_array() && (!before || before->is_array())) {
      return merge_list(before, after->get_array(), picks);
    }
    if (members_.allows_below(path_) && (!after || after->is_object()) && (after || before->is_object())) {
      return merge_map(before, after);
    }
    return refuse(before);
  }

  std::vector<std::string> refused;

 private:
  static std::optional<bj::value> copy(const bj::value* value) {
    return value ? std::optional<bj::value>(*value) : std::nullopt;
  }

  std::optional<bj::value> refuse(const bj::value* before) {
    refused.push_back(path_.empty() ? WHOLE_DOCUMENT : base::text::join(path_, "."));
    return copy(before);
  }

  std::optional<bj::value> child(const bj::value* before, const bj::value* after, std::string_view name) {
    path_.emplace_back(name);
    std::optional<bj::value> out = merge(before, after);
    path_.pop_back();
    return out;
  }

  // Member by member; a value that is no map and stands where allowed
  // members go is replaced by them.
  std::optional<bj::value> merge_map(const bj::value* before, const bj::value* after) {
    const bj::object none;
    const bj::object& old = before && before->is_object() ? before->get_object() : none;
    const bj::object& now = after ? after->get_object() : none;
    bj::object out;
    for (const auto& [name, value] : now) {
      if (auto kept = child(old.if_contains(name), &value, name)) out[name] = std::move(*kept);
    }
    for (const auto& [name, value] : old) {
      if (now.contains(name)) continue;
      if (auto kept = child(&value, nullptr, name)) out[name] = std::move(*kept);
    }
    if (before && !before->is_object() && out.empty()) return refuse(before);
    if (!before && out.empty()) return std::nullopt;
    return bj::value(std::move(out));
  }

  // The picked elements as written, every other element as it was, in its
  // place.
  std::optional<bj::value> merge_list(const bj::value* before, const bj::array& after,
                                      const std::vector<const MemberRule*>& picks) {
    auto picked = [&](const bj::value& item) {
      for (const MemberRule* rule : picks) {
        if (rule->pick_key->empty()
                ? item.is_string() && item.get_string() == rule->pick_value
                : item.is_object() && item.get_object().contains(*rule->pick_key) &&
                      base::json::get_string(item.get_object(), *rule->pick_key) == rule->pick_value)
          return true;
      }
      return false;
    };
    const bj::array none;
    const bj::array& old = before ? before->get_array() : none;
    bj::array others_before;
    bj::array others_after;
    bj::array chosen;
    for (const bj::value& item : old)
      if (!picked(item)) others_before.push_back(item);
    for (const bj::value& item : after) (picked(item) ? chosen : others_after).push_back(item);
    if (others_before != others_after) refused.push_back(base::text::join(path_, "."));
    bj::array out;
    bool placed = false;
    for (const bj::value& item : old) {
      if (!picked(item)) {
        out.push_back(item);
      } else if (!placed) {
        for (const bj::value& c : chosen) out.push_back(c);
        placed = true;
      }
    }
    if (!placed)
      for (const bj::value& c : chosen) out.push_back(c);
    return bj::value(std::move(out));
  }

  const MemberList& members_;
  Path path_;
};

std::optional<bj::value> parse_env(std::string_view text) {
  bj::object out;
  for (const std::string& raw : base::text::split(text, "\n")) {
    std::string_view line = base::text::strip(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("export ")) line = base::text::strip(line.substr(7));
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    out[base::text::strip(line.substr(0, eq))] = bj::string(line.substr(eq + 1));
  }
  return bj::value(std::move(out));
}

}  // namespace

MemberRule MemberRule::parse(std::string_view text) {
  MemberRule rule;
  std::string_view path = text;
  if (const std::size_t open = text.find('['); open != std::string_view::npos && text.ends_with(']')) {
    path = text.substr(0, open);
    const std::string_view selector = text.substr(open + 1, text.size() - open - 2);
    const std::size_t eq = selector.find('=');
    rule.pick_key = std::string(selector.substr(0, eq));
    rule.pick_value = eq == std::string_view::npos ? "" : std::string(selector.substr(eq + 1));
  } else if (const std::size_t eq = text.find('='); eq != std::string_view::npos) {
    path = text.substr(0, eq);
    rule.value = std::string(text.substr(eq + 1));
  }
  if (!path.empty()) rule.path = base::text::split(path, ".");
  return rule;
}

MemberList::MemberList(const std::vector<std::string>& rules) {
  for (const std::string& text : rules) {
    if (text.empty()) continue;
    rules_.push_back(MemberRule::parse(text));
    texts_.push_back(text);
  }
}

bool MemberList::allows(const std::vector<std::string>& path, const bj::value* value) const {
  for (const MemberRule& rule : rules_) {
    if (rule.pick_key || rule.path.empty()) continue;
    if (rule.value) {
      if (rule_matches(rule.path, 0, path, 0, Reach::exact) &&
          (!value || (value->is_string() && value->get_string() == *rule.value)))
        return true;
    } else if (starts_with_path(path, rule.path)) {
      return true;
    }
  }
  return false;
}

bool MemberList::allows_below(const std::vector<std::string>& path) const {
  for (const MemberRule& rule : rules_) {
    if (rule_reaches_below(rule.path, 0, path, 0)) return true;
  }
  return false;
}

std::vector<const MemberRule*> MemberList::picks_at(const std::vector<std::string>& path) const {
  std::vector<const MemberRule*> out;
  for (const MemberRule& rule : rules_)
    if (rule.pick_key && rule.path == path) out.push_back(&rule);
  return out;
}

GuardedDocument keep_allowed_changes(const bj::value& before, const bj::value& after, const MemberList& members) {
  ChangeGuard guard(members);
  std::optional<bj::value> kept = guard.merge(before.is_null() ? nullptr : &before, &after);
  return GuardedDocument{kept ? std::move(*kept) : bj::value(bj::object{}), std::move(guard.refused)};
}

DocumentFormat format_of(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.ends_with(".json") || name.ends_with(".jsonc")) return DocumentFormat::json;
  if (name.ends_with(".yaml") || name.ends_with(".yml")) return DocumentFormat::yaml;
  if (name.ends_with(".toml")) return DocumentFormat::toml;
  if (name.ends_with(".env") || name.starts_with(".env")) return DocumentFormat::env;
  return DocumentFormat::unknown;
}

std::optional<bj::value> parse_document(DocumentFormat format, std::string_view text) {
  if (base::text::strip(text).empty()) return bj::value(bj::object{});
  try {
    switch (format) {
      case DocumentFormat::json: return base::json::parse(text);
      case DocumentFormat::yaml: {
        bj::value doc = base::yaml::load(text);
        return doc.is_null() ? bj::value(bj::object{}) : doc;
      }
      case DocumentFormat::toml: return bj::value(auto_config::parse_toml_text(text));
      case DocumentFormat::env: return parse_env(text);
      case DocumentFormat::unknown: return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::nullopt;
}

std::string dump_document(DocumentFormat format, const bj::value& document) {
  switch (format) {
    case DocumentFormat::yaml: return base::yaml::dump(document);
    case DocumentFormat::toml:
      return auto_config::dump_toml_text(document.is_object() ? document.get_object() : bj::object{});
    case DocumentFormat::env: {
      std::string out;
      if (document.is_object()) {
        for (const auto& [name, value] : document.get_object())
          out += std::string(name) + "=" + (value.is_string() ? std::string(value.get_string()) : "") + "\n";
      }
      return out;
    }
    default: return base::json::dump_indented(document, 2, false) + "\n";
  }
}

}  // namespace lumaro::agent_config
