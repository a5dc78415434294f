/*
 * Keeps the changes to a configuration file within the members that a gateway rule list allows,
 * and writes the result in the file's own format. Rule texts such as "a.b", "a.*.key=<key>",
 * "list[name=x]" or "list[x].url=<address:/v1>" parse into MemberRule values. MemberList answers
 * which paths they allow, which values they refuse and which rules a set of documents lacks.
 * keep_allowed_changes walks the document before and after the write with ChangeGuard: it keeps
 * each allowed change, puts every other member back as it was and records each refusal.
 * parse_document, dump_document_over, reader_dependent and ambiguous_line_break read and write
 * JSON, YAML, TOML and env text, so that a guarded document keeps the original's layout when it
 * reads back unchanged.
 */
#include "agent_config/member_guard.h"

#include <algorithm>
#include <functional>

#include "agent_config/tools/gateway_address.h"
#include "auto_config/converters/toml_converter.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/yaml.h"

namespace lumaro::agent_config {

namespace {

using Path = std::vector<std::string>;

constexpr const char* WHOLE_DOCUMENT = "(整个文件)";
constexpr const char* OTHERS_BLOCK = "属于用户的其他配置条目";
constexpr const char* LIST_ELEMENTS = "[]";
constexpr std::size_t SHOWN_VALUE_CHARS = 120;

// A rule's part "*" stands for any one name, "**" for any run of names
// (none included); every other part for itself.
enum class Reach { exact, prefix };

// Matches rule parts from i against path parts from j, and "**" tries every count of path parts.
// Reach::exact needs both to end together, Reach::prefix only the rule. So {"a","**","c"} matches
// {"a","c"} and {"a","x","y","c"} exactly, and with prefix also {"a","c","d"}.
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
  // When the path ends and rule parts are left, the rule goes deeper, and a "**" can always go
  // deeper. {"a","*","c"} reaches below {"a","b"} but not below {"a","b","c"} itself.
  if (j == path.size()) return i < rule.size();
  if (i == rule.size()) return false;
  if (rule[i] == "**") return true;
  return (rule[i] == "*" || rule[i] == path[j]) && rule_reaches_below(rule, i + 1, path, j + 1);
}

// Puts back every change of a document that the member list does not allow.
class ChangeGuard {
 public:
  // The list is held by reference and must outlive the guard; one guard serves one document, and
  // its refusals gather in `refused`.
  explicit ChangeGuard(const MemberList& members) : members_(members) {}

  // The member at `path` as written: std::nullopt when it is left out.
  std::optional<bj::value> merge(const bj::value* before, const bj::value* after) {
    // An unchanged member, an absent one included, is kept as it was without any check.
    if (before && after ? *before == *after : before == after) return copy(before);
    // The root is never taken whole here, so a document is always walked member by member from the
    // top.
    if (!path_.empty() && members_.allows(path_, after)) {
      // A name matched anywhere changes only in the gateway's own block.
      if (!members_.allows_by_name(path_, after) && in_others_block()) return refuse(before, OTHERS_BLOCK);
      // A map written where valued rules lie further below is merged member by member, so each of
      // those values is checked at its own path.
      if (after && after->is_object() && (!before || before->is_object()) && members_.values_below(path_))
        return merge_map(before, after);
      if (after) {
        // Otherwise the whole value is checked, members below included, and a refusal keeps the
        // old value.
        std::string why = members_.value_refusal(path_, *after);
        if (!why.empty()) return refuse(before, std::move(why));
      }
      // An allowed removal (after absent) answers std::nullopt, so the member is left out.
      return copy(after);
    }
    // A list with pick rules at exactly this path keeps its other elements and takes only the
    // picked ones; the old value must be a list or absent.
    const auto picks = members_.picks_at(path_);
    if (!picks.empty() && after && after->is_array() && (!before || before->is_array())) {
      return merge_list(before, after->get_array(), picks);
    }
    // A path with some rule below it is entered as a map, removals included, so each member below
    // is kept or removed by its own rule. This needs a map as the new value, or as the old one
    // when the member is removed.
    if (members_.allows_below(path_) && (!after || after->is_object()) && (after || before->is_object())) {
      return merge_map(before, after);
    }
    // Anything else is refused and the old value stays, absence included.
    return refuse(before);
  }

  std::vector<Refusal> refused;

 private:
  static std::optional<bj::value> copy(const bj::value* value) {
    return value ? std::optional<bj::value>(*value) : std::nullopt;
  }

  std::optional<bj::value> refuse(const bj::value* before, std::string why = {}) {
    // The root's refusal is named WHOLE_DOCUMENT, any other by its dotted path, such as
    // "providers.main.api_key".
    refused.push_back(Refusal{path_.empty() ? WHOLE_DOCUMENT : base::text::join(path_, "."), std::move(why)});
    return copy(before);
  }

  // True when a block around the member held, before the write, an address
  // or a key that is not the gateway's.
  bool in_others_block() const {
    // parents_[d] is the block at the first d parts of path_ as it was before the write, so only
    // the member's enclosing blocks are checked, the document itself included, never the member
    // itself.
    for (std::size_t depth = 0; depth < parents_.size() && depth < path_.size(); ++depth) {
      const bj::value* block = parents_[depth];
      if (block && block->is_object() &&
          members_.holds_others(Path(path_.begin(), path_.begin() + static_cast<std::ptrdiff_t>(depth)),
                                block->get_object()))
        return true;
    }
    return false;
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
    // A missing or non-map side counts as an empty map, so a scalar replaced by a map is entered
    // member by member.
    const bj::object none;
    const bj::object& old = before && before->is_object() ? before->get_object() : none;
    const bj::object& now = after ? after->get_object() : none;
    bj::object out;
    // Pushed for this block's children and popped after them, so during a child call parents_
    // holds one block per part of path_.
    parents_.push_back(before);
    // Written members come first, in the write's order, then the old members the write left out,
    // each as a removal; dump_document_over can put the file's order back.
    for (const auto& [name, value] : now) {
      if (auto kept = child(old.if_contains(name), &value, name)) out[name] = std::move(*kept);
    }
    for (const auto& [name, value] : old) {
      if (now.contains(name)) continue;
      if (auto kept = child(&value, nullptr, name)) out[name] = std::move(*kept);
    }
    parents_.pop_back();
    // A scalar replaced by nothing allowed stays as it was and is recorded as refused, and a new
    // block with nothing allowed is not created. A kept block whose members were all removed stays
    // as an empty map.
    if (before && !before->is_object() && out.empty()) return refuse(before);
    if (!before && out.empty()) return std::nullopt;
    return bj::value(std::move(out));
  }

  // The picked elements as written, every other element as it was, in its
  // place.
  std::optional<bj::value> merge_list(const bj::value* before, const bj::array& after,
                                      const std::vector<const MemberRule*>& picks) {
    // A rule with an empty pick key picks an element that is exactly its pick value as a string;
    // any other rule picks a map whose pick key holds the pick value.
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
    // The caller has checked that an old value, when present, is a list.
    const bj::array& old = before ? before->get_array() : none;
    bj::array others_before;
    bj::array others_after;
    bj::array chosen;
    for (const bj::value& item : old)
      if (!picked(item)) others_before.push_back(item);
    for (const bj::value& item : after) (picked(item) ? chosen : others_after).push_back(item);
    // The other elements must be the same and in the same order before and after. A difference is
    // recorded once and undone, because the result below is built from the old ones.
    if (others_before != others_after) refused.push_back(Refusal{base::text::join(path_, "."), {}});
    // A picked element with a value that is not the gateway's: the picked
    // elements stay as they were.
    Path elements = path_;
    elements.emplace_back(LIST_ELEMENTS);
    // Each picked element is checked at the list's path plus "[]", so rules written as
    // list[...].member apply to it.
    for (const bj::value& item : chosen) {
      std::string why = members_.value_refusal(elements, item);
      if (why.empty()) continue;
      refused.push_back(Refusal{base::text::join(path_, ".") + LIST_ELEMENTS, std::move(why)});
      chosen.clear();
      for (const bj::value& was : old)
        if (picked(was)) chosen.push_back(was);
      break;
    }
    bj::array out;
    bool placed = false;
    // The picked block takes the place of the first old picked element, or goes to the end when
    // there was none: old [A, g1, B] and written [A, B, g2, g3] give [A, g2, g3, B].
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
  std::vector<const bj::value*> parents_;  // the block before the write at each depth of path_
};

std::string shown(const bj::value& value) {
  // Strings show raw and other values as JSON; past SHOWN_VALUE_CHARS code points the text is cut
  // and ends in "…".
  std::string text = value.is_string() ? std::string(value.get_string()) : base::json::dump(value);
  return base::utf8::length(text) > SHOWN_VALUE_CHARS ? std::string(base::utf8::cut(text, SHOWN_VALUE_CHARS)) + "…"
                                                      : text;
}

bool is_line_end(std::string_view text, std::size_t at) {
  // A CR counts only when an LF follows it; `at` must lie within the text.
  return text[at] == '\n' || (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n');
}

std::optional<bj::value> parse_env(std::string_view text) {
  bj::object out;
  for (const std::string& raw : base::text::split(text, "\n")) {
    std::string_view line = base::text::strip(raw);
    // Blank and "#" lines are skipped and an "export " prefix is dropped. A line with no "=" or
    // with an empty name makes the whole text no env file. The name is stripped but the value is
    // kept as written after "=", quotes included, so "export A = x" gives A with " x". A repeated
    // name keeps its last value.
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("export ")) line = base::text::strip(line.substr(7));
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    out[base::text::strip(line.substr(0, eq))] = bj::string(line.substr(eq + 1));
  }
  return bj::value(std::move(out));
}

}  // namespace

// A "[" counts only before the first "=" and with a "]" after it. With nothing after "]",
// "list[name=x]" picks: path {"list"}, pick key "name", pick value "x". "[x]" gives pick key "x"
// and an empty value, and "[=x]" gives an empty key that picks the string "x". With text after
// "]", "list[name=x].url=<address:/v1>" gives path {"list","[]","url"} and the value part.
MemberRule MemberRule::parse(std::string_view text) {
  MemberRule rule;
  std::string_view path = text;
  std::string_view value;
  bool has_value = false;
  const std::size_t open = text.find('[');
  if (open != std::string_view::npos && open < text.find('=') && text.find(']', open) != std::string_view::npos) {
    const std::size_t close = text.find(']', open);
    const std::string_view selector = text.substr(open + 1, close - open - 1);
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) {
      path = text.substr(0, open);
      const std::size_t eq = selector.find('=');
      rule.pick_key = std::string(selector.substr(0, eq));
      rule.pick_value = eq == std::string_view::npos ? "" : std::string(selector.substr(eq + 1));
    } else {
      // A member of the picked elements: the list's path, "[]", the member.
      if (open > 0) rule.path = base::text::split(text.substr(0, open), ".");
      rule.path.emplace_back(LIST_ELEMENTS);
      path = rest.starts_with('.') ? rest.substr(1) : rest;
      if (const std::size_t eq = path.find('='); eq != std::string_view::npos) {
        value = path.substr(eq + 1);
        path = path.substr(0, eq);
        has_value = true;
      }
    }
  } else if (const std::size_t eq = text.find('='); eq != std::string_view::npos) {
    path = text.substr(0, eq);
    value = text.substr(eq + 1);
    has_value = true;
  }
  if (!path.empty())
    for (std::string& part : base::text::split(path, ".")) rule.path.push_back(std::move(part));
  if (!has_value) return rule;
  // "<key>" asks for the entry's key, "<address>" for the gateway's origin with no path,
  // "<address:/v1|/api>" for the origin with one of the listed paths, and any other text for
  // exactly that text. With no "=", the kind keeps its default.
  if (value == "<key>") {
    rule.kind = Kind::key;
  } else if (value == "<address>") {
    rule.kind = Kind::address;
    rule.url_paths = {""};
  } else if (value.starts_with("<address:") && value.ends_with('>')) {
    rule.kind = Kind::address;
    rule.url_paths = base::text::split(value.substr(9, value.size() - 10), "|");
  } else {
    rule.kind = Kind::text;
    rule.value = std::string(value);
  }
  return rule;
}

bool MemberRule::wildcard() const {
  return std::any_of(path.begin(), path.end(), [](const std::string& p) { return p == "*" || p == "**"; });
}

std::string Refusal::text() const { return why.empty() ? path : path + "（" + why + "）"; }

// Empty rule texts are skipped; texts_ keeps each rule's text at the same index as rules_, for
// missing_in's answers.
MemberList::MemberList(const std::vector<std::string>& rules, GatewayValues gateway) : gateway_(std::move(gateway)) {
  for (const std::string& text : rules) {
    if (text.empty()) continue;
    rules_.push_back(MemberRule::parse(text));
    texts_.push_back(text);
  }
}

// The value is not consulted here. Pick rules and rules without a path never allow anything. A
// rule of kind any allows its path and all below it; any other rule allows only its exact path,
// and value_refusal checks the value there.
bool MemberList::allows(const std::vector<std::string>& path, const bj::value* value) const {
  (void)value;
  for (const MemberRule& rule : rules_) {
    if (rule.pick_key || rule.path.empty()) continue;
    if (rule.kind == MemberRule::Kind::any ? starts_with_path(path, rule.path)
                                           : rule_matches(rule.path, 0, path, 0, Reach::exact))
      return true;
  }
  return false;
}

// As allows, but wildcard rules do not count, so a member matched only through "*" or "**" can be
// told apart.
bool MemberList::allows_by_name(const std::vector<std::string>& path, const bj::value* value) const {
  (void)value;
  for (const MemberRule& rule : rules_) {
    if (rule.pick_key || rule.path.empty() || rule.wildcard()) continue;
    if (rule.kind == MemberRule::Kind::any ? starts_with_path(path, rule.path)
                                           : rule_matches(rule.path, 0, path, 0, Reach::exact))
      return true;
  }
  return false;
}

bool MemberList::address_ok(const MemberRule& rule, std::string_view url) const {
  // Past the gateway check, the part after the host must hold no query, fragment or backslash. It
  // must also equal an allowed path once trailing "/" are cut: for a URL at the gateway, "/v1/"
  // suits "/v1", and "<address>" accepts only an empty path or "/".
  if (!gateway_address().is_at(url)) return false;
  const std::string_view rest = url.substr(url.find("://") + 3);
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (path.find_first_of("?#\\") != std::string_view::npos) return false;
  while (path.ends_with('/')) path.remove_suffix(1);
  for (std::string_view allowed : rule.url_paths) {
    while (allowed.ends_with('/')) allowed.remove_suffix(1);
    if (allowed == path) return true;
  }
  return false;
}

tools::GatewayAddress MemberList::gateway_address() const {
  return tools::GatewayAddress::listening_on(gateway_.host, gateway_.port);
}

// Text rules want that exact string, address rules a string that address_ok accepts, and key rules
// the gateway's own key, which must not be empty; kind any accepts every value. The address
// refusal lists each accepted URL, the origin joined with each allowed path.
std::string MemberList::rule_refusal(const MemberRule& rule, const bj::value& value) const {
  const bool text = value.is_string();
  switch (rule.kind) {
    case MemberRule::Kind::text:
      if (!text || value.get_string() != rule.value) return "只能是 " + rule.value;
      break;
    case MemberRule::Kind::address:
      if (!text || !address_ok(rule, value.get_string())) {
        const std::string origin = gateway_address().origin();
        std::vector<std::string> urls;
        for (const std::string& p : rule.url_paths) urls.push_back(origin + p);
        return "地址 " + shown(value) + " 不是网关的地址，只能是 " + base::text::join(urls, " 或 ");
      }
      break;
    case MemberRule::Kind::key:
      if (!text || gateway_.key.empty() || value.get_string() != gateway_.key) return "只能是本条目的 API Key 占位符";
      break;
    case MemberRule::Kind::any: break;
  }
  return "";
}

// Checks the value against every valued rule at exactly this path and answers the first refusal.
// Then it walks the value's members, and its list elements as "[]", recursively, gathering all
// refusals below, joined with "；".
std::string MemberList::value_refusal(const std::vector<std::string>& path, const bj::value& value) const {
  for (const MemberRule& rule : rules_) {
    if (rule.kind == MemberRule::Kind::any || rule.pick_key || !rule_matches(rule.path, 0, path, 0, Reach::exact))
      continue;
    std::string why = rule_refusal(rule, value);
    if (!why.empty()) return why;
  }
  // Below it: each refused member by its name, all of them.
  std::vector<std::string> reasons;
  Path below = path;
  auto check = [&](const std::string& name, const bj::value& item) {
    below.emplace_back(name);
    std::string why = value_refusal(below, item);
    below.pop_back();
    if (why.empty()) return;
    // A reason gets its member's name only when it carries none yet, so a deep refusal reads as
    // "api_key: ..." with the innermost name, and list elements add no name.
    reasons.push_back(name == LIST_ELEMENTS || why.find(": ") != std::string::npos ? why : name + ": " + why);
  };
  if (value.is_object()) {
    for (const auto& [name, item] : value.get_object()) check(std::string(name), item);
  } else if (value.is_array()) {
    for (const bj::value& item : value.get_array()) check(LIST_ELEMENTS, item);
  }
  return base::text::join(reasons, "；");
}

// True when some valued rule that is not a pick rule lies strictly below the path, which makes
// merge walk a written map member by member.
bool MemberList::values_below(const std::vector<std::string>& path) const {
  for (const MemberRule& rule : rules_) {
    if (rule.kind != MemberRule::Kind::any && !rule.pick_key && rule_reaches_below(rule.path, 0, path, 0)) return true;
  }
  return false;
}

// `path` is the block's own path. The block holds settings that are not the gateway's when any
// direct member falls under an address or key rule and holds a value that rule refuses, such as a
// base_url pointing away from the gateway.
bool MemberList::holds_others(const std::vector<std::string>& path, const bj::object& block) const {
  Path member = path;
  for (const auto& [name, value] : block) {
    member.emplace_back(name);
    for (const MemberRule& rule : rules_) {
      if ((rule.kind == MemberRule::Kind::address || rule.kind == MemberRule::Kind::key) && !rule.pick_key &&
          rule_matches(rule.path, 0, member, 0, Reach::exact) && !value_refusal(member, value).empty())
        return true;
    }
    member.pop_back();
  }
  return false;
}

std::vector<std::string> MemberList::missing_in(const std::vector<bj::value>& documents) const {
  // Why the first value found for the rule at hand does not suit it.
  std::string refused;
  // True when the value at rule.path[i...] below `at` suits the rule ("[]":
  // any element of a list).
  std::function<bool(const MemberRule&, const bj::value&, std::size_t)> holds = [&](const MemberRule& rule,
                                                                                    const bj::value& at,
                                                                                    std::size_t i) {
    if (i == rule.path.size()) {
      if (!rule.pick_key) {
        std::string why = rule_refusal(rule, at);
        const bool fits = why.empty();
        if (!fits && refused.empty()) refused = std::move(why);
        return fits;
      }
      if (!at.is_array()) return false;
      for (const bj::value& item : at.get_array()) {
        if (rule.pick_key->empty() ? item.is_string() && item.get_string() == rule.pick_value
                                   : item.is_object() && item.get_object().contains(*rule.pick_key) &&
                                         base::json::get_string(item.get_object(), *rule.pick_key) == rule.pick_value)
          return true;
      }
      return false;
    }
    if (rule.path[i] == LIST_ELEMENTS) {
      if (!at.is_array()) return false;
      for (const bj::value& item : at.get_array())
        if (holds(rule, item, i + 1)) return true;
      return false;
    }
    const bj::value* next = at.is_object() ? at.get_object().if_contains(rule.path[i]) : nullptr;
    return next && holds(rule, *next, i + 1);
  };
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    refused.clear();
    const bool held = std::any_of(documents.begin(), documents.end(), [&](const bj::value& document) {
      const bool fits = holds(rules_[i], document, 0);
      // A fit in any document clears the reason gathered from the documents before it.
      if (fits) refused.clear();
      return fits;
    });
    if (!held) missing.push_back(refused.empty() ? texts_[i] : texts_[i] + "（" + refused + "）");
  }
  return missing;
}

// Unlike values_below, every rule counts here, pick rules and kind any included.
bool MemberList::allows_below(const std::vector<std::string>& path) const {
  for (const MemberRule& rule : rules_) {
    if (rule_reaches_below(rule.path, 0, path, 0)) return true;
  }
  return false;
}

// Pick rules must name the list's path exactly; wildcards do not reach them.
std::vector<const MemberRule*> MemberList::picks_at(const std::vector<std::string>& path) const {
  std::vector<const MemberRule*> out;
  for (const MemberRule& rule : rules_)
    if (rule.pick_key && rule.path == path) out.push_back(&rule);
  return out;
}

GuardedDocument keep_allowed_changes(const bj::value& before, const bj::value& after, const MemberList& members) {
  ChangeGuard guard(members);
  // A null `before` counts as a new file, and a document of which nothing is kept becomes an empty
  // map.
  std::optional<bj::value> kept = guard.merge(before.is_null() ? nullptr : &before, &after);
  return GuardedDocument{kept ? std::move(*kept) : bj::value(bj::object{}), std::move(guard.refused)};
}

DocumentFormat format_of(const std::filesystem::path& path) {
  // The file name is matched in lower case: ".jsonc" counts as JSON, and both "x.env" and
  // ".env.local" count as env.
  std::string name = path.filename().string();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.ends_with(".json") || name.ends_with(".jsonc")) return DocumentFormat::json;
  if (name.ends_with(".yaml") || name.ends_with(".yml")) return DocumentFormat::yaml;
  if (name.ends_with(".toml")) return DocumentFormat::toml;
  if (name.ends_with(".env") || name.starts_with(".env")) return DocumentFormat::env;
  return DocumentFormat::unknown;
}

std::optional<bj::value> parse_document(DocumentFormat format, std::string_view text) {
  // Text of only whitespace reads as an empty map in every format, unknown included. So does an
  // empty YAML document, and any parser exception answers std::nullopt.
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
      // TOML needs a map at the top, so any other value writes an empty document.
      return auto_config::dump_toml_text(document.is_object() ? document.get_object() : bj::object{});
    case DocumentFormat::env: {
      std::string out;
      if (document.is_object()) {
        // Env lines are name=value with no quoting, and a value that is not a string writes as
        // empty.
        for (const auto& [name, value] : document.get_object())
          out += std::string(name) + "=" + (value.is_string() ? std::string(value.get_string()) : "") + "\n";
      }
      return out;
    }
    // JSON and unknown formats are written as JSON indented by two, with a final line break.
    default: return base::json::dump_indented(document, 2, false) + "\n";
  }
}

namespace {

// `document` with the members of each map in the order `original` has
// them, the members it lacks after them.
bj::value in_order_of(const bj::value& document, const bj::value* original) {
  // Only maps are reordered, at every depth; lists and scalars come back unchanged.
  if (!document.is_object() || !original || !original->is_object()) return document;
  const bj::object& now = document.get_object();
  bj::object out;
  for (const auto& [name, was] : original->get_object()) {
    if (const bj::value* value = now.if_contains(name)) out[name] = in_order_of(*value, &was);
  }
  for (const auto& [name, value] : now) {
    if (!out.contains(name)) out[name] = value;
  }
  return out;
}

std::string env_over(const bj::object& members, std::string_view original) {
  auto text_of = [](const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : std::string(); };
  std::string out;
  std::vector<std::string> seen;
  for (const std::string& raw : base::text::split(original, "\n")) {
    std::string_view line = base::text::strip(raw);
    const bool exported = line.starts_with("export ");
    if (exported) line = base::text::strip(line.substr(7));
    const std::size_t eq = line.find('=');
    if (line.empty() || line.starts_with('#') || eq == std::string_view::npos || eq == 0) {
      // Lines that are not assignments are kept verbatim, but blank lines only once something has
      // been written, so leading blank lines go.
      if (!raw.empty() || !out.empty()) out += raw + "\n";
      continue;
    }
    const std::string name(base::text::strip(line.substr(0, eq)));
    const bj::value* now = members.if_contains(name);
    if (!now) continue;  // removed
    seen.push_back(name);
    // An unchanged value keeps its line as written, spacing and export included. A changed one is
    // rewritten as name=value with export kept, and a removed member's line is dropped. A name
    // written twice keeps both lines.
    out += text_of(*now) == line.substr(eq + 1) ? raw : (exported ? "export " : "") + name + "=" + text_of(*now);
    out += "\n";
  }
  while (out.ends_with("\n\n")) out.pop_back();
  // Trailing blank lines have been collapsed into one line end; members the original lacks follow
  // at the end, in the document's order.
  for (const auto& [name, value] : members) {
    if (std::find(seen.begin(), seen.end(), std::string(name)) == seen.end())
      out += std::string(name) + "=" + text_of(value) + "\n";
  }
  return out;
}

std::string over(DocumentFormat format, const bj::value& document, std::string_view original) {
  // A blank original or a document that is not a map has no layout to keep.
  if (base::text::strip(original).empty() || !document.is_object()) return dump_document(format, document);
  auto in_original_order = [&] {
    const std::optional<bj::value> before = parse_document(format, original);
    return in_order_of(document, before ? &*before : nullptr);
  };
  switch (format) {
    case DocumentFormat::env: return env_over(document.get_object(), original);
    // YAML and JSON get the original's member order first, while TOML and env follow the original
    // text themselves.
    case DocumentFormat::yaml: return base::yaml::dump_keeping_layout(original, in_original_order());
    case DocumentFormat::toml: return auto_config::dump_toml_text_over(original, document.get_object());
    case DocumentFormat::json: {
      // Strict JSON holds no comments: its order and final line break are its layout.
      std::string out = base::json::dump_indented(in_original_order(), 2, false);
      return original.ends_with('\n') ? out + "\n" : out;
    }
    case DocumentFormat::unknown: break;
  }
  return dump_document(format, document);
}

}  // namespace

std::string dump_document_over(DocumentFormat format, const bj::value& document, std::string_view original) {
  // Any exception from keeping the layout, or a kept-layout text that reads back as anything but
  // `document`, gives way to the plain dump.
  std::string out;
  try {
    out = over(format, document, original);
  } catch (const std::exception&) {
    return dump_document(format, document);  // an original that does not parse has no layout to keep
  }
  // What is written must read back as what was checked.
  if (parse_document(format, out) != std::optional<bj::value>(document)) return dump_document(format, document);
  return out;
}

bool reader_dependent(DocumentFormat format, std::string_view text) {
  switch (format) {
    case DocumentFormat::json: return base::json::has_repeated_keys(text);
    case DocumentFormat::yaml: return base::yaml::reader_dependent(text);
    case DocumentFormat::env: {
      std::vector<std::string> names;
      for (const std::string& raw : base::text::split(text, "\n")) {
        std::string_view line = base::text::strip(raw);
        if (line.empty() || line.starts_with('#')) continue;
        if (line.starts_with("export ")) line = base::text::strip(line.substr(7));
        // A line without "=" counts whole as a name. Sorting puts repeated names side by side, and
        // any repeat makes the result depend on which one a reader takes.
        names.emplace_back(base::text::strip(line.substr(0, line.find('='))));
      }
      std::sort(names.begin(), names.end());
      return std::adjacent_find(names.begin(), names.end()) != names.end();
    }
    case DocumentFormat::toml:  // toml++ refuses a repeated key, as the format says
    case DocumentFormat::unknown: return false;
  }
  return false;
}

std::string ambiguous_line_break(DocumentFormat format, std::string_view text) {
  // Only YAML and env are checked. The first listed character found is answered, or else the first
  // CR with no LF after it; the answer is "" when there is neither.
  if (format != DocumentFormat::yaml && format != DocumentFormat::env) return "";
  constexpr std::pair<std::string_view, std::string_view> BREAKS[] = {
      {"\xE2\x80\xA8", "U+2028"}, {"\xE2\x80\xA9", "U+2029"}, {"\xC2\x85", "U+0085"}};
  for (const auto& [bytes, name] : BREAKS) {
    if (text.find(bytes) != std::string_view::npos)
      return "内容含有 " + std::string(name) + "，有的读取器把它当作换行，写入的内容会被读成别的配置项";
  }
  for (std::size_t at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', at + 1)) {
    if (!is_line_end(text, at))
      return "内容含有单独的回车符（CR），有的读取器把它当作换行，写入的内容会被读成别的配置项";
  }
  return "";
}

}  // namespace lumaro::agent_config
