// What the configuration agent may change inside an app's configuration
// file: only the members the gateway needs there, as the app's catalogue
// row lists them, and only to the gateway's own values. A write is checked
// on the parsed document (JSON, YAML, TOML or an environment file), before
// against after: every member added, changed or removed outside the list,
// every address that is not the gateway's and every key that is not the
// entry's is put back as it was and named. Stateless; any thread.
#pragma once

#include <boost/json.hpp>

#include "agent_config/tools/gateway_address.h"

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
//
// Two values name a kind instead of a text: "path=<address:/v1>" takes only
// the gateway's address (tools::GatewayAddress: http, the host it listens on
// and its port) with one of the paths after the colon, separated by "|"
// (an empty one: no path; "<address>" alone: no path), and "path=<key>"
// takes only the entry's key. A rule with a value also holds for what other
// rules allow below it, and a selector's elements are reached by
// "models[id=ondova-auto].url=<address:/v1/chat/completions>".
struct MemberRule {
  enum class Kind { any, text, address, key };
  std::vector<std::string> path;  // "[]" stands for the elements of a list
  Kind kind = Kind::any;
  std::string value;                    // Kind::text: the only text allowed
  std::vector<std::string> url_paths;   // Kind::address
  std::optional<std::string> pick_key;  // a selector's member ("" for the element itself)
  std::string pick_value;

  static MemberRule parse(std::string_view text);
  bool wildcard() const;
};

// The gateway's own values, which address and key members must take.
struct GatewayValues {
  int port = 0;
  std::string host;  // the configured listening host ("": every interface)
  std::string key;   // the entry's key, as written into the file
};

// One member a write may not make, and why: `why` names the refused value
// (empty when the member itself may not change).
struct Refusal {
  std::string path;
  std::string why;

  std::string text() const;
  bool operator==(const Refusal&) const = default;
};

class MemberList {
 public:
  MemberList() = default;
  explicit MemberList(const std::vector<std::string>& rules, GatewayValues gateway = {});

  // True when `path` may be changed to `value` (null: removed), the values
  // below it left to value_refusal.
  bool allows(const std::vector<std::string>& path, const bj::value* value) const;
  // True when a rule without "*" or "**" allows it: the gateway's own block.
  bool allows_by_name(const std::vector<std::string>& path, const bj::value* value) const;
  // Why `value` may not stand at `path` (or somewhere below it); empty
  // when it may.
  std::string value_refusal(const std::vector<std::string>& path, const bj::value& value) const;
  // True when a rule with a value names something strictly below `path`.
  bool values_below(const std::vector<std::string>& path) const;
  // True when `block` (the map at `path`) holds an address or a key that
  // is not the gateway's: another entry of the user's, not the gateway's.
  bool holds_others(const std::vector<std::string>& path, const bj::object& block) const;
  // The rules (as written) that none of `documents` holds: the member is
  // missing, or its value is not one the rule takes (then followed by why,
  // in full-width parentheses).
  std::vector<std::string> missing_in(const std::vector<bj::value>& documents) const;
  // True when a rule names something below `path`.
  bool allows_below(const std::vector<std::string>& path) const;
  // The selector rules for the list at `path`.
  std::vector<const MemberRule*> picks_at(const std::vector<std::string>& path) const;
  // The rules as written, for messages.
  const std::vector<std::string>& texts() const { return texts_; }
  bool empty() const { return rules_.empty(); }

 private:
  bool address_ok(const MemberRule& rule, std::string_view url) const;
  tools::GatewayAddress gateway_address() const;
  // Why `value` does not suit `rule`'s kind; empty when it does.
  std::string rule_refusal(const MemberRule& rule, const bj::value& value) const;

  std::vector<MemberRule> rules_;
  std::vector<std::string> texts_;
  GatewayValues gateway_;
};

struct GuardedDocument {
  bj::value document;            // `after` with every refused change put back
  std::vector<Refusal> refused;  // what was put back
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
// `document` written over `original`, the file's text before the write,
// keeping what does not change: the members in the original's order, new
// ones after those of their map. TOML and YAML are edited in their text
// (comments and blank lines stay), an environment file line by line (only
// changed values rewritten, new members appended), JSON in 2-space
// indentation with the original's final line break. A blank original, or
// a text that would not read back as `document`, gives dump_document.
std::string dump_document_over(DocumentFormat format, const bj::value& document, std::string_view original);

// True when another application's reader could read `text` otherwise than
// parse_document does: a key given twice (JSON, YAML, environment file),
// or YAML's anchors, aliases, merge keys and explicit tags.
bool reader_dependent(DocumentFormat format, std::string_view text);

// Why a YAML or environment text may not be written: it holds a line break
// that some readers take and others do not (U+2028, U+2029, U+0085, a CR
// not followed by LF). Empty when it may.
std::string ambiguous_line_break(DocumentFormat format, std::string_view text);

}  // namespace lumaro::agent_config
