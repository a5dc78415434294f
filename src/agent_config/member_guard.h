// What the configuration agent may change inside an app's configuration
// file: only the members the gateway needs there, as the app's catalogue
// row lists them. A write is checked on the parsed document (JSON, YAML,
// TOML or an environment file), before against after: every member added,
// changed or removed outside the list is put back as it was and named.
// Stateless; any thread.
#pragma once

#include <boost/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::agent_config {

namespace bj = boost::json;

// The start of the refusal of members outside the list.
inline constexpr const char* MEMBERS_REFUSED = "不允许修改的配置项 ";

// One allowed member, written as a dot path: "env.ANTHROPIC_BASE_URL". A
// path allows the member and everything below it. "path=value" allows only
// that text as its value. A part "*" stands for any one name and "**" for
// any run of names, for apps whose file layout is not known in advance:
// "**.apiKey" allows a member called apiKey wherever it stands. A last part with a selector allows the elements of
// a list that it picks and nothing else of the list: "models[id=ondova-auto]"
// (the maps whose `id` is that text), "availableModels[=ondova-auto]" (that
// text itself); "[name=Ondova]" picks in a list that is the whole document.
struct MemberRule {
  std::vector<std::string> path;
  std::optional<std::string> value;     // the only text allowed
  std::optional<std::string> pick_key;  // a selector's member ("" for the element itself)
  std::string pick_value;

  static MemberRule parse(std::string_view text);
};

class MemberList {
 public:
  MemberList() = default;
  explicit MemberList(const std::vector<std::string>& rules);

  // True when `path` may be changed to `value` (null: removed).
  bool allows(const std::vector<std::string>& path, const bj::value* value) const;
  // True when a rule names something below `path`.
  bool allows_below(const std::vector<std::string>& path) const;
  // The selector rules for the list at `path`.
  std::vector<const MemberRule*> picks_at(const std::vector<std::string>& path) const;
  // The rules as written, for messages.
  const std::vector<std::string>& texts() const { return texts_; }
  bool empty() const { return rules_.empty(); }

 private:
  std::vector<MemberRule> rules_;
  std::vector<std::string> texts_;
};

struct GuardedDocument {
  bj::value document;                // `after` with every refused change put back
  std::vector<std::string> refused;  // dot paths of the refused members
};

// `after` with each change from `before` (null: no file) that `members`
// does not allow put back as it was.
GuardedDocument keep_allowed_changes(const bj::value& before, const bj::value& after, const MemberList& members);

enum class DocumentFormat { json, yaml, toml, env, unknown };

// The format a file's name says: .json/.jsonc, .yaml/.yml, .toml, .env (or
// a name starting with ".env").
DocumentFormat format_of(const std::filesystem::path& path);
// The document of `text` (a blank text is an empty map); std::nullopt when
// it does not parse. An environment file is a map of its KEY=VALUE lines.
std::optional<bj::value> parse_document(DocumentFormat format, std::string_view text);
std::string dump_document(DocumentFormat format, const bj::value& document);

}  // namespace lumaro::agent_config
