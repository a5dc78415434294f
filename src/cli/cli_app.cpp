/*
 * Builds the tool's command tree on CLI11, parses the arguments and runs the one command the
 * parser chose. Tree owns every variable the options write into and remembers which options were
 * given, so the run_* helpers read finished values after parsing. dispatch runs agent commands
 * directly. With no command it prints the self-description, and for a group with no subcommand it
 * prints that group's help. Otherwise it resolves and authorises the calling agent before handing
 * off to the token or config commands. run_cli turns help requests into help text, parse failures
 * into a usage line with status 2, and any escaping exception into one error line with status 1.
 */
#include "cli/cli_app.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "base/json.h"
#include "cli/agent_auth.h"
#include "cli/config_commands.h"
#include "cli/self_description.h"
#include "cli/token_commands.h"

namespace lumaro::cli {
namespace {

// Footer of the top-level help; the help test searches for several of these lines verbatim, so
// rewording them means changing that test too.
constexpr const char* EPILOG = R"(协议类型说明:
  anthropic   Claude Code 等使用的 Anthropic Messages API    POST /v1/messages
  openai      Hermes/PAXO 等使用的 OpenAI Chat Completions API    POST /v1/chat/completions
  responses   Codex CLI 等使用的 OpenAI Responses API    POST /v1/responses

路由策略:
  auto            按问题复杂度自动选择模型（默认）
  flash_only      只用快速模型
  mid_only        只用中等模型
  pro_only        只用复杂问题模型
  specific_model  固定使用 --provider 与 --model 指定的模型

配额限额:
  unlimited   不限（默认）
  tokens      按 Token 数限额（--quota-token-limit）
  calls       按调用次数限额（--quota-call-limit）
  both        同时限制 Token 数与调用次数

配置管理:
  config setup <app_id>       用 Agent 智能配置本地 App 使用 Ondova
  config list                 列出可配置的本地 App 及安装状态
  config status [app_id]      查看 App 是否已指向 Ondova
  config snapshots            列出配置快照
  config rollback <快照 ID>   从快照恢复配置

调用方身份:
  token 与 config 的每个命令都需要 --agent-id <名称>（写在命令之前），或环境变量
  ONDOVA_AGENT_ID；agent 命令不需要。一个名称第一次使用前，在终端运行一次
  ondova-cli agent authorize <名称>（交互确认），之后带这个名称的命令直接执行。

示例:
  ondova-cli agent authorize my-agent
  ondova-cli --agent-id my-agent config setup claude-code --dry-run
  ONDOVA_AGENT_ID=claude-code ondova-cli --json token create anthropic --name 'Claude Code'
  ondova-cli --agent-id my-agent token list
  ondova-cli --agent-id my-agent token get agent-1a2b3c4d
  ondova-cli --agent-id my-agent token update agent-1a2b3c4d --routing pro_only --compress on
  ondova-cli --agent-id my-agent token delete agent-1a2b3c4d
)";

// Allowed values for the choice options, each checked by CLI::IsMember while parsing, so a value
// outside its list is a parse error with status 2 before any command runs.
const std::vector<std::string> PROTOCOLS = {"anthropic", "openai", "responses"};
const std::vector<std::string> ROUTING = {"auto", "flash_only", "mid_only", "pro_only", "specific_model"};
const std::vector<std::string> QUOTA_TYPES = {"unlimited", "tokens", "calls", "both"};
const std::vector<std::string> PERIODS = {"daily", "weekly", "monthly"};
const std::vector<std::string> STATUSES = {"active", "paused", "disabled"};
const std::vector<std::string> SWITCH = {"on", "off"};

// An optional sign and decimal digits that fit 64 bits.
std::optional<std::int64_t> parse_integer(const std::string& text) {
  // The text is checked twice: this scan accepts only an optional sign followed by digits, so
  // "0x10", "1.5", "12abc" and "" fail here, and from_chars below then catches overflow, as with
  // "99999999999999999999", which returns an error code and so nullopt.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars takes a leading '-' but not '+', so a plus sign is stepped over: "+7" parses from
  // "7" to 7, and "010" parses as decimal 10. text is not empty here, because an empty digit run
  // already returned above.
  const char* first = text.data() + (text.front() == '+' ? 1 : 0);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  // Requiring end to reach the text's end rejects any trailing character where from_chars stopped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// CLI11 treats an empty returned string as accepted and any other string as the parse error's
// message; "INT" is the type name the help shows for the limit options.
const CLI::Validator INTEGER(
    [](std::string& value) { return parse_integer(value) ? std::string() : "需要整数，收到: " + value; }, "INT");

// One value option whose presence matters (absent = not given).
struct Value {
  std::string text;
  // Stays null for an option the command never registered, and get then answers nullopt.
  CLI::Option* option = nullptr;
  std::optional<std::string> get() const {
    // count() tells a given option from an absent one, so an explicit empty value such as --id ""
    // yields "" rather than nullopt and reaches the command's own checks.
    return option && option->count() ? std::optional<std::string>(text) : std::nullopt;
  }
  // Parses the stored text again; the INTEGER check already accepted it during parsing, so a given
  // limit yields its value and an absent one nullopt.
  std::optional<std::int64_t> integer() const {
    auto t = get();
    return t ? parse_integer(*t) : std::nullopt;
  }
};

// Registers a choice option and records it in v, so Value::get can later tell whether it was
// given; the same option is returned for further setup.
CLI::Option* add_choice(CLI::App* app, const std::string& name, Value& v, const std::vector<std::string>& choices,
                        const std::string& help) {
  v.option = app->add_option(name, v.text, help)->check(CLI::IsMember(choices));
  return v.option;
}

// The values of the token options shared by create and update.
struct TokenArgs {
  // Not every member is registered for both commands: create has no --protocol or --status and
  // update has no --id or --exclusive, so those Values keep a null option and read as absent.
  Value name, id, protocol, status, routing, provider, model, quota_type, quota_period, token_limit, call_limit,
      compress, description, tags, exclusive, addition;
  // Holds create's protocol argument or update's entry id, depending on which command this
  // instance belongs to.
  std::string positional;

  TokenOptions options() const {
    TokenOptions o;
    // Both fields take the same positional because create's positional is the protocol and
    // update's is the entry id; each command reads the field that applies to it.
    o.entry_id = positional;
    o.protocol = positional;
    o.name = name.get();
    o.id = id.get();
    o.protocol_option = protocol.get();
    o.status = status.get();
    o.routing = routing.get();
    o.provider = provider.get();
    o.model = model.get();
    o.quota_type = quota_type.get();
    o.quota_period = quota_period.get();
    // An absent limit stays nullopt, leaving the command to apply its default or keep the current
    // value.
    o.quota_token_limit = token_limit.integer();
    o.quota_call_limit = call_limit.integer();
    o.compress = compress.get();
    o.description = description.get();
    o.tags = tags.get();
    o.exclusive = exclusive.get();
    o.addition = addition.get();
    return o;
  }
};

// Owns the CLI::App and every variable its options write into, so it must outlive parsing and
// dispatch; the subcommand pointers are owned by app and let dispatch ask which command was
// parsed.
struct Tree {
  CLI::App app{"Lumaro CLI — 本地 AI 智能体令牌管理", "ondova-cli"};
  bool json = false;
  // Empty when --agent-id is absent or given as ""; resolution in dispatch then falls back to the
  // environment.
  std::string agent_id;

  CLI::App* agent = nullptr;
  CLI::App *agent_authorize = nullptr, *agent_list = nullptr, *agent_revoke = nullptr;
  // Shared by authorize and revoke, which cannot both be parsed, since the agent group allows zero
  // or one subcommand.
  std::string agent_target;
  Value agent_name;

  CLI::App* token = nullptr;
  CLI::App *create = nullptr, *list = nullptr, *get = nullptr, *update = nullptr, *remove = nullptr,
           *regenerate = nullptr, *pause = nullptr, *resume = nullptr;
  TokenArgs create_args, update_args;
  // Shared by get, delete, regenerate-key, pause and resume; only one of them can be parsed in a
  // run because the token group takes at most one subcommand.
  std::string entry_id;

  CLI::App* config = nullptr;
  CLI::App *setup = nullptr, *config_list = nullptr, *status = nullptr, *snapshots = nullptr, *rollback = nullptr;
  // app_id is shared by setup and status; status leaves it empty when no app is named, which asks
  // for all apps.
  std::string app_id, snapshot_id;
  Value setup_entry, snapshots_app;
  bool dry_run = false, use_agent = true;

  Tree() {
    // Zero or one top-level command: giving none is not an error, and dispatch answers with the
    // self-description.
    app.require_subcommand(0, 1);
    app.add_flag("--json", json, "以 JSON 格式输出（token 与 config 命令）");
    app.add_option("--agent-id", agent_id,
                   "调用方 Agent ID，token 与 config 命令需要（默认取环境变量 ONDOVA_AGENT_ID；先用 agent "
                   "authorize 授权）");
    build_agent();
    build_token();
    build_config();
    app.footer(EPILOG);  // after the commands: they would inherit it
  }

  void build_agent() {
    agent = app.add_subcommand("agent", "Agent 授权管理（不需要 --agent-id）");
    agent->require_subcommand(0, 1);
    agent_authorize = agent->add_subcommand("authorize", "授权 Agent 应用")->group("授权操作");
    agent_authorize->add_option("agent_id", agent_target, "Agent 唯一标识符")->required();
    agent_name.option = agent_authorize->add_option("--name,-n", agent_name.text, "Agent 显示名称");
    agent_list = agent->add_subcommand("list", "列出已授权的 Agent")->group("授权操作");
    agent_revoke = agent->add_subcommand("revoke", "撤销 Agent 授权")->group("授权操作");
    agent_revoke->add_option("agent_id", agent_target, "要撤销的 Agent ID")->required();
  }

  // Adds a token subcommand in the shared help group; build_token must set token before calling
  // it.
  CLI::App* token_command(const char* name, const char* help) {
    return token->add_subcommand(name, help)->group("令牌操作");
  }

  // The entry id is a required positional, so leaving it out is a parse error with status 2 rather
  // than a command failure.
  CLI::App* with_entry_id(CLI::App* command, const char* help) {
    command->add_option("entry_id", entry_id, help)->required();
    return command;
  }

  void build_token() {
    token = app.add_subcommand("token", "令牌管理（需要 --agent-id）");
    token->require_subcommand(0, 1);

    create = token_command("create", "创建新令牌");
    TokenArgs& c = create_args;
    // Required and checked against PROTOCOLS, so a missing or unknown protocol is caught by the
    // parser.
    create->add_option("protocol", c.positional, "API 协议类型")->required()->check(CLI::IsMember(PROTOCOLS));
    c.name.option = create->add_option("--name,-n", c.name.text, "令牌显示名称");
    c.id.option = create->add_option("--id,-i", c.id.text, "Entry ID（自动生成）");
    add_choice(create, "--routing", c.routing, ROUTING, "路由策略（默认 auto）");
    c.provider.option =
        create->add_option("--provider", c.provider.text, "指定模型 Provider（routing=specific_model 时）");
    c.model.option = create->add_option("--model", c.model.text, "指定模型 Model（routing=specific_model 时）");
    add_choice(create, "--quota-type", c.quota_type, QUOTA_TYPES, "配额类型（默认 unlimited）");
    add_choice(create, "--quota-period", c.quota_period, PERIODS, "额度周期（默认 daily）");
    c.token_limit.option =
        create->add_option("--quota-token-limit", c.token_limit.text, "Token 限额（-1=不限）")->check(INTEGER);
    c.call_limit.option =
        create->add_option("--quota-call-limit", c.call_limit.text, "调用次数限额（-1=不限）")->check(INTEGER);
    add_choice(create, "--compress", c.compress, SWITCH, "Token 压缩开关");
    c.description.option = create->add_option("--description", c.description.text, "令牌描述");
    c.tags.option = create->add_option("--tags", c.tags.text, "标签（逗号分隔）");
    // type_name sets the placeholder the help prints for the value, so it reads SERVICE_TOKEN
    // instead of a generic type.
    c.exclusive.option = create
                             ->add_option("--exclusive", c.exclusive.text,
                                          "创建专属令牌（需提供正确的 LU_SERVICE_TOKEN；仅持有该 token "
                                          "的应用才能创建/改协议/换Key/删除专属令牌）")
                             ->type_name("SERVICE_TOKEN");
    c.addition.option = create->add_option(
        "--addition", c.addition.text,
        "额外关联信息，存于 entries.additional 字段：JSON 对象或逗号分隔的 key=value，"
        "如 '{\"agent_instance_id\": \"a1\", \"company_id\": \"c1\"}' 或 'agent_instance_id=a1,company_id=c1'");

    list = token_command("list", "列出所有令牌");
    get = with_entry_id(token_command("get", "获取令牌详情（含完整 API Key、路由、配额、统计）"), "要查询的 Entry ID");

    update = token_command("update", "修改令牌设置");
    TokenArgs& u = update_args;
    // Unlike create's protocol, update's positional is an entry id and is not checked against any
    // list here.
    update->add_option("entry_id", u.positional, "要修改的 Entry ID")->required();
    u.name.option = update->add_option("--name", u.name.text, "修改名称");
    add_choice(update, "--protocol", u.protocol, PROTOCOLS, "修改协议");
    add_choice(update, "--status", u.status, STATUSES, "修改状态");
    add_choice(update, "--routing", u.routing, ROUTING, "修改路由策略");
    u.provider.option = update->add_option("--provider", u.provider.text, "修改指定 Provider");
    u.model.option = update->add_option("--model", u.model.text, "修改指定 Model");
    add_choice(update, "--quota-type", u.quota_type, QUOTA_TYPES, "修改配额类型");
    add_choice(update, "--quota-period", u.quota_period, PERIODS, "修改额度周期");
    u.token_limit.option =
        update->add_option("--quota-token-limit", u.token_limit.text, "修改 Token 限额")->check(INTEGER);
    u.call_limit.option =
        update->add_option("--quota-call-limit", u.call_limit.text, "修改调用次数限额")->check(INTEGER);
    add_choice(update, "--compress", u.compress, SWITCH, "修改 Token 压缩");
    u.description.option = update->add_option("--description", u.description.text, "修改描述");
    u.tags.option = update->add_option("--tags", u.tags.text, "修改标签（逗号分隔）");
    u.addition.option = update->add_option(
        "--addition", u.addition.text, "修改额外关联信息（JSON 或 key=value 逗号分隔，存于 entries.additional 字段）");

    remove = with_entry_id(token_command("delete", "删除令牌"), "要删除的 Entry ID");
    regenerate = with_entry_id(token_command("regenerate-key", "重新生成 API Key"), "要重新生成 Key 的 Entry ID");
    pause = with_entry_id(token_command("pause", "暂停令牌"), "要暂停的 Entry ID");
    resume = with_entry_id(token_command("resume", "恢复超额暂停的令牌"), "要恢复的 Entry ID");
  }

  void build_config() {
    config = app.add_subcommand("config", "本地 App 配置管理（需要 --agent-id）");
    config->require_subcommand(0, 1);
    setup = config->add_subcommand("setup", "配置本地 App 使用 Ondova 优化器")->group("配置操作");
    setup->add_option("app_id", app_id, "App 标识（如 claude-code、cursor）")->required();
    setup_entry.option = setup->add_option("--entry-id,-e", setup_entry.text,
                                           "使用的 Entry ID（不指定则沿用应用配置中仍可用的令牌，没有则自动创建）");
    setup->add_flag("--dry-run", dry_run, "预览模式，不实际写入");
    setup->add_flag("--agent", use_agent, "使用 Agent 智能配置（默认启用）");
    config_list = config->add_subcommand("list", "列出可配置的本地 App")->group("配置操作");
    status = config->add_subcommand("status", "查看 App 配置状态")->group("配置操作");
    status->add_option("app_id", app_id, "App 标识（可选，不指定则查看所有）");
    snapshots = config->add_subcommand("snapshots", "列出所有配置快照")->group("配置操作");
    snapshots_app.option = snapshots->add_option("--app-id", snapshots_app.text, "按 App 筛选快照");
    rollback = config->add_subcommand("rollback", "从快照回滚配置")->group("配置操作");
    rollback->add_option("snapshot_id", snapshot_id, "快照 ID")->required();
  }
};

// The deepest command the parser got to, with its full name.
std::pair<const CLI::App*, std::string> deepest(const CLI::App& app) {
  // Follows the first chosen subcommand at each level, which with at most one per level is the
  // path the parser took; the name grows as it goes, e.g. "ondova-cli token create".
  const CLI::App* at = &app;
  std::string name = app.get_name();
  for (;;) {
    auto chosen = at->get_subcommands();
    if (chosen.empty()) return {at, name};
    at = chosen.front();
    name += " " + at->get_name();
  }
}

int parse_error(const Tree& tree, const CLI::ParseError& e, std::ostream& err) {
  auto [at, name] = deepest(tree.app);
  // Only CLI11's standard Formatter offers make_usage for a given subcommand; with any other
  // formatter the usage line is skipped and only the error line is printed.
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(at->get_formatter());
  if (formatter) err << formatter->make_usage(at, name);
  err << "ondova-cli: 错误: " << e.what() << "\n";
  // Status 2 marks a command line that was not understood, kept apart from the 1 that refused or
  // failed commands return.
  return 2;
}

int run_agent(Tree& t, CliContext& ctx) {
  AgentList list(ctx.data_dir(), ctx.clock);
  AgentAuth auth(list, ctx.terminal, ctx.out, ctx.err, ctx.clock);
  // Called only once dispatch has seen an agent subcommand, so when neither authorize nor list was
  // parsed the remaining one is revoke; an absent --name passes an empty name.
  if (t.agent_authorize->parsed()) return auth.authorize(t.agent_target, t.agent_name.get().value_or(""));
  if (t.agent_list->parsed()) return auth.list();
  return auth.revoke(t.agent_target);
}

int run_token(Tree& t, CliContext& ctx, AgentAuth& auth, const std::string& agent_id) {
  // Same fall-through as run_agent: with exactly one token subcommand parsed, reaching the end
  // means resume.
  TokenCommands commands(ctx, auth, agent_id);
  if (t.create->parsed()) return commands.create(t.create_args.options());
  if (t.list->parsed()) return commands.list();
  if (t.get->parsed()) return commands.get(t.entry_id);
  if (t.update->parsed()) return commands.update(t.update_args.options());
  if (t.remove->parsed()) return commands.remove(t.entry_id);
  if (t.regenerate->parsed()) return commands.regenerate_key(t.entry_id);
  if (t.pause->parsed()) return commands.pause(t.entry_id);
  return commands.resume(t.entry_id);
}

int run_config(Tree& t, CliContext& ctx, const std::string& agent_id) {
  ConfigCommands commands(ctx, agent_id);
  // The setup entry id stays optional so the command can reuse or create a token; for snapshots an
  // absent --app-id becomes "", meaning no filter.
  if (t.setup->parsed()) return commands.setup(t.app_id, t.setup_entry.get(), t.dry_run);
  if (t.config_list->parsed()) return commands.list();
  if (t.status->parsed()) return commands.status(t.app_id);
  if (t.snapshots->parsed()) return commands.snapshots(t.snapshots_app.get().value_or(""));
  return commands.rollback(t.snapshot_id);
}

int dispatch(Tree& t, CliContext& ctx) {
  // The agent group is handled before any agent id is resolved, since its commands manage
  // authorisations and need no caller identity.
  if (t.agent->parsed()) {
    if (t.agent->get_subcommands().empty()) {
      ctx.out << t.agent->help("ondova-cli");
      return 1;
    }
    return run_agent(t, ctx);
  }
  // Neither token nor config chosen means no command at all, because agent returned above.
  CLI::App* group = t.token->parsed() ? t.token : t.config->parsed() ? t.config : nullptr;
  if (!group) {
    // The self-description ignores --json and the environment and opens no database, so a bare
    // invocation always prints the same document.
    ctx.out << base::json::dump_indented(get_agent_description(), 2, /*ensure_ascii=*/false) << "\n";
    return 0;
  }
  // A group with no subcommand prints its help and answers 1 before any agent check, so a missing
  // agent id never hides the help.
  if (group->get_subcommands().empty()) {
    ctx.out << group->help("ondova-cli");
    return 1;
  }
  AgentList list(ctx.data_dir(), ctx.clock);
  AgentAuth auth(list, ctx.terminal, ctx.out, ctx.err, ctx.clock);
  // Tries the --agent-id value, then the environment's id and name, and may prompt on the terminal
  // for an unknown agent; on refusal it has already printed why, so only status 1 is returned
  // here.
  std::optional<std::string> agent_id =
      auth.check_and_resolve_agent_id(t.agent_id, ctx.env.agent_id, ctx.env.agent_name);
  if (!agent_id) return 1;
  // The token commands also receive auth; the config commands take only the resolved id.
  if (group == t.token) return run_token(t, ctx, auth, *agent_id);
  return run_config(t, ctx, *agent_id);
}

// One line, whatever the failure's text holds.
std::string one_line(std::string text) {
  // Replaces line breaks so run_cli's diagnostic stays on one line: "a\nb" prints as "a b".
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

CliEnvironment CliEnvironment::from_process() {
  // An unset variable reads as "", the same as one set to empty.
  auto read = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  return CliEnvironment{read("ONDOVA_AGENT_ID"), read("ONDOVA_AGENT_NAME"), read("LU_SERVICE_TOKEN")};
}

int run_cli(const std::vector<std::string>& args, CliContext& ctx) {
  // Built anew for each call, so every run starts with fresh option state.
  Tree tree;
  try {
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    tree.app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    // CLI11 reports --help and --help-all as exceptions derived from ParseError, so these catches
    // must come before the ParseError one; exit prints the help to out and answers its status.
    return tree.app.exit(e, ctx.out, ctx.err);
  } catch (const CLI::CallForAllHelp& e) {
    return tree.app.exit(e, ctx.out, ctx.err);
  } catch (const CLI::ParseError& e) {
    // Any other parse failure prints a usage line for the deepest command reached plus the error,
    // with status 2.
    return parse_error(tree, e, ctx.err);
  }
  // Published before dispatch so every command sees the global --json.
  ctx.json = tree.json;
  try {
    int status = dispatch(tree, ctx);
    // Standard output is flushed before returning, and before the error line on failure, so text
    // already written appears before the diagnostic when both streams share a terminal.
    ctx.out.flush();
    return status;
  } catch (const std::exception& e) {
    // Failures no command handled, such as a data directory that cannot be made, end as one line
    // on the error stream with status 1.
    ctx.out.flush();
    ctx.err << "ondova-cli: " << one_line(e.what()) << "\n";
    return 1;
  }
}

}  // namespace lumaro::cli
