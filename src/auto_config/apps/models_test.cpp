/*
 * Checks the parsing rules of models.cpp against small JSON texts: which keys win, which absent,
 * empty or null values fall back, and which malformed scripts throw ScriptError. The tests also
 * cover protocol overrides that set only what they give, the variables of an entry and placeholder
 * substitution with and without shell quoting. The last tests check the two member lists and their
 * order that ConfigResult::to_dict writes for a declarative result and for an agent run.
 */
#include "auto_config/apps/models.h"
#include "auto_config/apps/test_support.h"

#include <gtest/gtest.h>

#include "stats/entry.h"

namespace lumaro::auto_config {
namespace {

using testing::object_of;
using testing::read_text;
using testing::write_text;

TEST(ModelsTest, ScriptReadsTheFormat) {
  // In one script, app.id competes with app_id, verify is a single map, set_commands mixes a text
  // and a map with a null timeout, and protocol_overrides holds an empty map, a real override and
  // a text.
  const auto s = ConfigScript::from_dict(object_of(R"({
    "app": {"id": "codex", "script_version": 3},
    "app_id": "other", "name": "Codex CLI",
    "verify": {"type": "file_check", "file": "~/x"},
    "cli_config": {"set_commands": ["hermes config show",
                                    {"command": "a", "timeout": null, "platform": "linux", "json_content": {"k": 1}}]},
    "protocol_overrides": {"openai": {}, "anthropic": {"notes": "n"}, "responses": "text"},
    "pre_script": "", "min_client_version": "9.9.9"
  })"));
  EXPECT_EQ(s.app_id, "codex");
  EXPECT_EQ(s.name, "Codex CLI");
  EXPECT_EQ(s.script_version, 3);
  EXPECT_EQ(s.min_client_version, "0.0.0");  // read from `app` only
  // optional_text keeps a present empty string rather than treating it as unset.
  EXPECT_EQ(s.pre_script, "");
  ASSERT_EQ(s.verify.size(), 1u);
  ASSERT_TRUE(s.cli_config);
  ASSERT_EQ(s.cli_config->set_commands.size(), 2u);
  EXPECT_EQ(s.cli_config->set_commands[0].to_dict(), object_of(R"({"command": "hermes config show", "description": "",
      "platform": null, "timeout": 30, "check_success": true, "expect_match": null, "capture_output": false,
      "json_content": null})"));
  // A null timeout is treated as absent, so the default of 30 applies.
  EXPECT_EQ(s.cli_config->set_commands[1].timeout, 30);
  EXPECT_EQ(s.cli_config->set_commands[1].platform, "linux");
  EXPECT_EQ(s.cli_config->set_commands[1].json_content, object_of(R"({"k": 1})"));
  // The empty "openai" map and the text under "responses" are both skipped while reading, so no
  // override is found for either.
  EXPECT_EQ(s.override_for("openai"), nullptr);
  EXPECT_EQ(s.override_for("responses"), nullptr);
  ASSERT_NE(s.override_for("anthropic"), nullptr);
  EXPECT_EQ(s.override_for("anthropic")->to_dict(), object_of(R"({"notes": "n"})"));
}

TEST(ModelsTest, ScriptKeyRules) {
  struct Case {
    const char* json;
    const char* fallback;
    std::string method;
    std::size_t verify_steps;
  };
  // The first two cases show an empty config_method taking the fallback, or "file" when the
  // fallback is empty too. The verify cases show that a text or a number gives no steps, and that
  // a list drops its non-map "x".
  const Case cases[] = {
      {R"({"config_method": ""})", "cli", "cli", 0},
      {R"({"config_method": ""})", "", "file", 0},
      {R"({})", "", "file", 0},
      {R"({"config_method": "env", "verify": "echo"})", "cli", "env", 0},
      {R"({"verify": 3})", "", "file", 0},
      {R"({"verify": [{"type": "command"}, "x", {"type": "file_check"}]})", "", "file", 2},
  };
  for (const auto& c : cases) {
    const auto s = ConfigScript::from_dict(object_of(c.json), c.fallback);
    EXPECT_EQ(s.config_method, c.method) << c.json;
    EXPECT_EQ(s.verify.size(), c.verify_steps) << c.json;
  }
}

TEST(ModelsTest, UnreadableScriptsFail) {
  // Each text has one wrong shape: config_files as a map, a config_files item as a text, a command
  // map without command, cli_config as a text, env_vars as a list, app as a list and template as a
  // text.
  for (const char* json :
       {R"({"config_files": {"path": "x"}})", R"({"config_files": ["x"]})",
        R"({"cli_config": {"set_commands": [{"description": "no command"}]}})", R"({"cli_config": "x"})",
        R"({"env_vars": ["A"]})", R"({"app": []})", R"({"config_files": [{"template": "x"}]})"}) {
    EXPECT_THROW(ConfigScript::from_dict(object_of(json)), ScriptError) << json;
  }
}

TEST(ModelsTest, OverrideSetsOnlyWhatItGives) {
  const auto empty_env =
      ProtocolOverride::from_dict(object_of(R"({"env_vars": {}, "config_files": [], "cli_config": {}})"));
  // The empty config_files list and the empty cli_config map count as not given, while the empty
  // env_vars map is kept.
  EXPECT_EQ(empty_env.to_dict(), object_of(R"({"env_vars": {}})"));
  const auto full = ProtocolOverride::from_dict(object_of(R"({"config_files": [{"path": "~/a.json"}],
      "cli_config": {"unset_commands": ["u"]}, "config_method": "cli", "extra_env_clear": ["X"], "notes": null})"));
  const auto dict = full.to_dict();
  // A file rule always maps to its ten keys, even when only path was given.
  EXPECT_EQ(dict.at("config_files").as_array()[0].as_object().size(), 10u);
  EXPECT_EQ(dict.at("cli_config").as_object().at("unset_commands").as_array().size(), 1u);
  EXPECT_EQ(dict.at("config_method"), "cli");
  EXPECT_EQ(dict.at("extra_env_clear"), bj::array{"X"});
  // A null notes value counts as absent, so the key is not written.
  EXPECT_FALSE(dict.contains("notes"));
}

TEST(ModelsTest, AppInfoKeyRules) {
  // Without a protocols key the default stays, detection stands in for the absent detection_hints,
  // and icon fills icon_url.
  const auto absent = AppInfo::from_dict(object_of(R"({"id": "a", "detection": {"files": []}, "icon": "x"})"));
  EXPECT_EQ(absent.protocols, std::vector<std::string>{"openai"});
  EXPECT_EQ(absent.detection_hints, object_of(R"({"files": []})"));
  EXPECT_EQ(absent.icon_url, "x");
  // An explicit empty protocols list leaves none, and a non-empty detection_hints wins over
  // detection.
  const auto empty = AppInfo::from_dict(object_of(R"({"protocols": [], "detection_hints": {"commands": []},
      "detection": {"files": []}, "script_version": 4})"));
  EXPECT_TRUE(empty.protocols.empty());
  EXPECT_EQ(empty.detection_hints, object_of(R"({"commands": []})"));
  EXPECT_EQ(empty.config_script_version, 4);
}

TEST(ModelsTest, VariablesOfAnEntry) {
  stats::Entry e;
  e.id = "e1";
  e.api_key = "sk-secret";
  e.protocol = "responses";
  auto v = make_variables(e, 9000);
  EXPECT_EQ(v.at("api_mode"), "responses");
  EXPECT_EQ(v.at("base_url_v1"), "http://127.0.0.1:9000/v1");
  // An empty protocol keeps chat_completion and is still passed through as the protocol variable.
  e.protocol = "";
  v = make_variables(e, 8788);
  EXPECT_EQ(v.at("api_mode"), "chat_completion");
  EXPECT_EQ(v.at("protocol"), "");
}

TEST(ModelsTest, PlaceholdersPerContext) {
  // The key holds a single quote, a command substitution and a newline, so quoting must keep it as
  // one literal word.
  const Variables v{{"api_key", "it's a $(touch x)\nkey"}, {"base_url", "http://127.0.0.1:8788"}};
  struct Case {
    const char* text;
    bool quoted;
    std::string out;
  };
  // Unknown, spaced and empty names stay as written, a third opening brace is kept in front of the
  // value, and a trailing unclosed placeholder is copied unchanged.
  const Case cases[] = {
      {"{{api_key}}", false, "it's a $(touch x)\nkey"},
      {"{{api_key}}", true, "'it'\"'\"'s a $(touch x)\nkey'"},
      {"x {{base_url}}/v1", true, "x http://127.0.0.1:8788/v1"},
      {"{{nope}} {{api key}} {{}}", true, "{{nope}} {{api key}} {{}}"},
      {"{{{base_url}}}", false, "{http://127.0.0.1:8788}"},
      {"{{base_url}}{{base_url", false, "http://127.0.0.1:8788{{base_url"},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute(c.text, v, c.quoted), c.out) << c.text;
}

TEST(ModelsTest, ResultToDict) {
  // The default config_method "file" selects the declarative map of 13 members, with unset
  // verification and cli_backup written as null.
  ConfigResult r;
  r.app_id = "a";
  r.backup_path = "/tmp/x.bak";
  const auto d = r.to_dict();
  EXPECT_EQ(d.size(), 13u);
  EXPECT_EQ(d.at("backup_path"), "/tmp/x.bak");
  EXPECT_TRUE(d.at("verification").is_null());
  EXPECT_TRUE(d.at("cli_backup").is_null());
}

// One record, two maps: the declarative executor's and the agent's, each
// with its own members in its own order.
TEST(ModelsTest, ResultMapFollowsItsKind) {
  ConfigResult declarative;
  declarative.config_method = "cli";
  // A member set on the wrong kind of result is simply not written; for example, agent.backup_path
  // never reaches the agent's map.
  declarative.snapshot_id = "snap-1";  // not the declarative map's
  ConfigResult agent = ConfigResult::agent_run();
  agent.backup_path = "/tmp/x.bak";  // not the agent's map's
  agent.llm_calls = 3;
  agent.duration_ms = 12.5;
  agent.env_info = bj::object{{"os_info", "Linux 6.1"}};
  struct Case {
    const ConfigResult& result;
    std::vector<std::string> members;
  } cases[] = {
      {declarative,
       {"app_id", "entry_id", "success", "backup_path", "config_method", "created_files", "cli_backup",
        "applied_changes", "warnings", "errors", "verification", "requires_restart", "restart_message"}},
      {agent,
       {"app_id", "entry_id", "success", "snapshot_id", "config_method", "applied_changes", "warnings", "errors",
        "verification", "requires_restart", "restart_message", "llm_calls", "tool_calls", "duration_ms", "env_info",
        "restored_files"}},
  };
  // The keys are compared as an ordered list, so this checks the order of the members as well as
  // their names.
  for (const auto& c : cases) {
    const bj::object d = c.result.to_dict();
    std::vector<std::string> members;
    for (const auto& member : d) members.emplace_back(member.key());
    EXPECT_EQ(members, c.members) << c.result.config_method;
  }
  const bj::object d = agent.to_dict();
  EXPECT_EQ(d.at("config_method"), "agent");
  EXPECT_EQ(d.at("llm_calls"), 3);
  EXPECT_EQ(d.at("duration_ms"), 12.5);
  EXPECT_EQ(d.at("env_info").at("os_info"), "Linux 6.1");
  // The agent result never set snapshot_id, so its map holds null for it.
  EXPECT_TRUE(d.at("snapshot_id").is_null());
}

}  // namespace
}  // namespace lumaro::auto_config
