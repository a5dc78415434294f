/*
 * Builds the fixed JSON record that get_agent_description returns: global arguments, token
 * commands, agent commands, usage examples and notes. Each helper in the unnamed namespace builds
 * one section from literals and returns it by value. get_agent_description calls every helper anew
 * on each call, so each caller gets objects it owns outright and may change. The only outside
 * input is the compile-time stats::API_KEY_PREFIX, folded into the token-create key format and
 * example. Nothing is read from configuration, files or the environment, even where the text names
 * them.
 */
#include "cli/self_description.h"

#include <boost/json/array.hpp>

#include <string>

#include "stats/entry.h"

namespace lumaro::cli {
namespace {

namespace bj = boost::json;

// The --json entry reused by token create and token list. "placement" marks it as a flag written
// before the command, as the global arguments section describes.
bj::object flag_global() {
  return bj::object{{"required", false}, {"type", "flag"}, {"placement", "global"}, {"description", "输出 JSON 格式"}};
}

// A required positional string. Only the description differs between get, delete, regenerate-key,
// pause and resume.
bj::object entry_id_argument(const char* description) {
  return bj::object{{"required", true}, {"type", "string"}, {"description", description}};
}

// The single list of protocol choices shared by token create and token update's --protocol, so the
// two cannot drift apart. A new array is built per call because each object it goes into takes
// ownership.
bj::array protocol_choices() { return bj::array{"anthropic", "openai", "responses"}; }

bj::object token_create() {
  // The documented key format and the example key both start with this prefix plus a hyphen. If
  // the prefix were P, the example key would read "P-agent-9e07f5d81c3b".
  const std::string prefix = std::string(stats::API_KEY_PREFIX) + "-";
  // Keys such as "--name / -n" name both spellings in one descriptive key; nothing parses them.
  // Defaults like "{protocol}" and "{random_hex}" are literal placeholder text, not expanded here.
  bj::object arguments{
      {"protocol",
       bj::object{{"required", true},
                  {"choices", protocol_choices()},
                  {"details",
                   bj::object{{"anthropic", "Claude Code 使用的 Anthropic Messages API，代理端点: POST /v1/messages"},
                              {"openai",
                               "Hermes/PAXO 使用的 OpenAI Chat Completions API，代理端点: POST /v1/chat/completions"},
                              {"responses", "Codex CLI 使用的 OpenAI Responses API，代理端点: POST /v1/responses"}}},
                  {"description", "API 协议类型"}}},
      {"--name / -n", bj::object{{"required", false},
                                 {"type", "string"},
                                 {"default", "Agent Token ({protocol})"},
                                 {"description", "令牌显示名称"}}},
      {"--id / -i", bj::object{{"required", false},
                               {"type", "string"},
                               {"default", "agent-{random_hex}"},
                               {"description", "自定义 Entry ID（字母、数字及 . _ -，最长 64 个字符）"}}},
      {"--exclusive", bj::object{{"required", false},
                                 {"type", "string (LU_SERVICE_TOKEN)"},
                                 {"metavar", "SERVICE_TOKEN"},
                                 {"description",
                                  "创建专属令牌：值必须是本机的 LU_SERVICE_TOKEN（见 KATO-web 的 "
                                  ".env.dist）；Dashboard 不能修改专属令牌的协议、路由或 Key，也不能删除它，"
                                  "只能暂停、启用或修改配额；受限操作只能由创建它的应用通过本工具完成；不提供此参数则创"
                                  "建普通令牌，值错误时拒绝创建"}}},
      {"--json", flag_global()}};
  // Describes every field the command can return. exclusive and owner_agent appear here but not in
  // the example that follows.
  bj::object contains{{"api_key", "API Key，格式: " + prefix + "{entry_id}-{12位十六进制}"},
                      {"base_url",
                       "代理地址，anthropic 协议: http://127.0.0.1:{port}（Anthropic 客户端自行拼接 /v1/messages）；"
                       "openai 与 responses 协议: http://127.0.0.1:{port}/v1/"},
                      {"entry_id", "令牌 ID"},
                      {"name", "令牌名称"},
                      {"protocol", "API 协议类型"},
                      {"proxy_route", "代理端点（如 POST /v1/messages）"},
                      {"port", "Lumaro 服务端口"},
                      {"exclusive", "是否为专属令牌（0=普通, 1=专属）"},
                      {"owner_agent", "专属令牌的创建者 Agent ID（普通令牌为空）"}};
  // A sample anthropic result: per the base_url rule above, its base_url is the bare host and port
  // with no /v1/. Port 8788 appears twice, as text inside base_url and as a JSON number in port.
  bj::object example{{"api_key", prefix + "agent-9e07f5d81c3b"},
                     {"base_url", "http://127.0.0.1:8788"},
                     {"entry_id", "agent-9e07f5d8"},
                     {"name", "My Agent"},
                     {"protocol", "anthropic"},
                     {"proxy_route", "POST /v1/messages"},
                     {"port", 8788}};
  // The built pieces are moved in, so the locals are left empty after this return.
  return bj::object{{"description", "创建新的转发令牌，返回 API Key 与 Base URL"},
                    {"arguments", std::move(arguments)},
                    {"output", bj::object{{"format", "JSON (when --json is set) or human-readable text"},
                                          {"contains", std::move(contains)},
                                          {"example_json", std::move(example)}}}};
}

bj::object token_update() {
  // Small factories that return a fresh object per flag. Every option is optional; only entry_id
  // is required.
  auto string_arg = [] { return bj::object{{"required", false}, {"type", "string"}}; };
  auto choice_arg = [](bj::array choices) { return bj::object{{"required", false}, {"choices", std::move(choices)}}; };
  auto int_arg = [] { return bj::object{{"required", false}, {"type", "int"}}; };
  bj::object arguments{
      {"entry_id", bj::object{{"required", true}, {"type", "string"}}},
      {"--name", string_arg()},
      {"--protocol", choice_arg(protocol_choices())},
      {"--status", choice_arg(bj::array{"active", "paused", "disabled"})},
      {"--routing", choice_arg(bj::array{"auto", "flash_only", "mid_only", "pro_only", "specific_model"})},
      {"--provider", bj::object{{"required", false}, {"type", "string"}, {"note", "routing=specific_model 时使用"}}},
      {"--model", bj::object{{"required", false}, {"type", "string"}, {"note", "routing=specific_model 时使用"}}},
      {"--quota-type", choice_arg(bj::array{"unlimited", "tokens", "calls", "both"})},
      {"--quota-period", choice_arg(bj::array{"daily", "weekly", "monthly"})},
      {"--quota-token-limit", int_arg()},
      {"--quota-call-limit", int_arg()},
      {"--compress", choice_arg(bj::array{"on", "off"})},
      {"--description", string_arg()},
      {"--tags", bj::object{{"required", false}, {"type", "string"}, {"note", "逗号分隔"}}}};
  // The description names each group of flags above, from name to tags.
  return bj::object{{"description", "修改令牌设置（名称、协议、状态、路由、配额、压缩、描述、标签）"},
                    {"arguments", std::move(arguments)}};
}

bj::object commands() {
  // The list output's JSON fields carry only the key prefix. The full api_key appears only in
  // token get's contains below.
  bj::object list_output{
      {"format", "table (default) or JSON array (with --json)"},
      {"json_fields", bj::array{"entry_id", "name", "protocol", "status", "api_key_prefix", "created_at"}}};
  bj::object get_contains{{"entry_id", "令牌 ID"},
                          {"name", "令牌名称"},
                          {"protocol", "API 协议类型"},
                          {"status", "active | paused | disabled"},
                          {"api_key", "完整 API Key"},
                          {"api_key_prefix", "API Key 前缀"},
                          {"base_url", "代理地址"},
                          {"type", "令牌类型"},
                          {"description", "令牌描述"},
                          {"tags", "标签列表"},
                          {"created_at", "创建时间（Unix 时间戳）"},
                          {"updated_at", "更新时间（Unix 时间戳）"}};
  // Keys are two-word command phrases in a flat object. Only delete and regenerate-key carry a
  // "security" entry stating that they need interactive confirmation.
  return bj::object{
      {"token create", token_create()},
      {"token list", bj::object{{"description", "列出所有令牌（不含系统令牌）及今日用量"},
                                {"arguments", bj::object{{"--json", flag_global()}}},
                                {"output", std::move(list_output)}}},
      {"token get", bj::object{{"description", "获取令牌详情（含完整 API Key、路由、配额、统计）"},
                               {"arguments", bj::object{{"entry_id", entry_id_argument("要查询的 Entry ID")},
                                                        {"--json", flag_global()}}},
                               {"output", bj::object{{"format", "human-readable text (default) or JSON (with --json)"},
                                                     {"contains", std::move(get_contains)}}}}},
      {"token delete", bj::object{{"description", "删除令牌，对应的 API Key 立即失效"},
                                  {"arguments", bj::object{{"entry_id", entry_id_argument("要删除的 Entry ID")}}},
                                  {"security", "需要交互式确认（终端弹窗）"}}},
      {"token update", token_update()},
      {"token regenerate-key",
       bj::object{{"description", "重新生成 API Key，旧 Key 立即失效"},
                  {"arguments", bj::object{{"entry_id", entry_id_argument("要重新生成 Key 的 Entry ID")}}},
                  {"security", "需要交互式确认"}}},
      {"token pause", bj::object{{"description", "暂停令牌，暂停期间请求被拒绝"},
                                 {"arguments", bj::object{{"entry_id", entry_id_argument("要暂停的 Entry ID")}}}}},
      {"token resume", bj::object{{"description", "恢复被暂停的令牌，并清零当前周期统计"},
                                  {"arguments", bj::object{{"entry_id", entry_id_argument("要恢复的 Entry ID")}}}}}};
}

// Kept in its own top-level section, apart from the token commands. The --name default is the
// literal text "agent_id", standing for the agent's id.
bj::object agent_commands() {
  return bj::object{
      {"agent authorize",
       bj::object{{"description", "预授权 Agent 使用 token 命令（需在交互式终端确认）"},
                  {"arguments",
                   bj::object{{"agent_id",
                               bj::object{{"required", true}, {"type", "string"}, {"description", "Agent 唯一标识符"}}},
                              {"--name / -n", bj::object{{"required", false},
                                                         {"type", "string"},
                                                         {"default", "agent_id"},
                                                         {"description", "Agent 显示名称"}}}}}}},
      {"agent list", bj::object{{"description", "列出已授权的 Agent"}}},
      {"agent revoke",
       bj::object{{"description", "撤销 Agent 授权"},
                  {"arguments", bj::object{{"agent_id", bj::object{{"required", true},
                                                                   {"type", "string"},
                                                                   {"description", "要撤销的 Agent ID"}}}}}}}};
}

// Every usage example starts as scenario plus command. Callers then add optional "note" or
// "expected_output_fields" keys with operator[], which inserts a key that is not yet present.
bj::object example(const char* scenario, const char* command) {
  return bj::object{{"scenario", scenario}, {"command", command}};
}

// Authorization comes first because its scenario states it must run before first use. The token
// examples then show both ways of giving the caller's identity.
bj::array usage_examples() {
  bj::array out;
  bj::object first = example("管理员预授权 Agent（首次使用前必须执行）",
                             "ondova-cli agent authorize claude-code --name 'Claude Code'");
  first["note"] = "授权后 Agent 才能调用 token 命令";
  out.push_back(std::move(first));
  out.push_back(example("查看已授权的 Agent 列表", "ondova-cli agent list"));
  out.push_back(example("撤销 Agent 授权", "ondova-cli agent revoke claude-code"));
  // The identity goes in through the ONDOVA_AGENT_ID environment variable here, and through
  // --agent-id in the next example.
  bj::object with_env =
      example("Agent 设置身份标识并创建令牌",
              "ONDOVA_AGENT_ID=claude-code ondova-cli --json token create anthropic --name 'Claude Code Agent'");
  with_env["expected_output_fields"] = bj::array{"api_key", "base_url"};
  with_env["note"] = "通过环境变量 ONDOVA_AGENT_ID 传递身份";
  out.push_back(std::move(with_env));
  bj::object with_option =
      example("使用 --agent-id 参数创建令牌", "ondova-cli --agent-id my-agent --json token create openai");
  with_option["expected_output_fields"] = bj::array{"api_key", "base_url"};
  out.push_back(std::move(with_option));
  out.push_back(example("查看所有令牌", "ONDOVA_AGENT_ID=my-agent ondova-cli --json token list"));
  bj::object get =
      example("获取指定令牌的完整信息（含 API Key）", "ONDOVA_AGENT_ID=my-agent ondova-cli --json token get agent-xxx");
  get["expected_output_fields"] = bj::array{"entry_id", "api_key", "base_url", "protocol"};
  out.push_back(std::move(get));
  out.push_back(
      example("删除不再使用的令牌（需要交互式确认）", "ONDOVA_AGENT_ID=my-agent ondova-cli token delete agent-xxx"));
  out.push_back(
      example("创建带配额限额的令牌",
              "ondova-cli token create anthropic --quota-type tokens --quota-period daily --quota-token-limit 100000"));
  // The command keeps the shell expansion $LU_SERVICE_TOKEN as literal text, so no token value is
  // ever embedded in the record.
  bj::object exclusive =
      example("创建专属令牌（--exclusive 后必须跟正确的 LU_SERVICE_TOKEN）",
              "ONDOVA_AGENT_ID=claude-code ondova-cli --json token create anthropic --name 'Claude Code 专属' "
              "--exclusive $LU_SERVICE_TOKEN");
  exclusive["note"] =
      "专属令牌仅持有正确 LU_SERVICE_TOKEN 的应用才能创建；Dashboard 只能暂停、启用或修改其配额；改协议、换 Key "
      "和删除只能由创建它的 "
      "Agent 通过 CLI 完成，其他 Agent 的调用同样被拒绝";
  out.push_back(std::move(exclusive));
  out.push_back(
      example("修改令牌路由和压缩设置", "ondova-cli token update agent-xxx --routing pro_only --compress on"));
  out.push_back(example("重新生成 API Key", "ondova-cli token regenerate-key agent-xxx"));
  out.push_back(example("暂停和恢复令牌", "ondova-cli token pause agent-xxx && ondova-cli token resume agent-xxx"));
  return out;
}

// A flat array of display lines. The empty strings separate groups, and each group's heading is an
// ordinary string entry.
bj::array notes() {
  return bj::array{"令牌创建后立即生效，无需重启 Lumaro 服务",
                   "创建的令牌与 Dashboard 创建的令牌完全兼容，共享同一 SQLite 数据库",
                   "删除令牌后对应的 API Key 立即失效",
                   "系统令牌（如 claude-code）不可通过 CLI 删除",
                   "所有令牌对 localhost 请求无需额外鉴权",
                   "",
                   "🔒 安全机制（三层保护）:",
                   "- 身份识别: 所有 token 操作必须通过 ONDOVA_AGENT_ID 或 --agent-id 声明调用方身份",
                   "- Agent 授权: 首次使用前需管理员通过 ondova-cli agent authorize 预授权，写入白名单",
                   "- 删除保护: 删除令牌需要交互式终端确认，非交互式环境自动拒绝",
                   "",
                   "🛡️ Agent 授权管理:",
                   "- 授权文件: data/.authorized_agents.json",
                   "- 查看授权: ondova-cli agent list",
                   "- 添加授权: ondova-cli agent authorize <agent-id> --name '名称'",
                   "- 撤销授权: ondova-cli agent revoke <agent-id>",
                   "",
                   "💡 智能体集成建议:",
                   "- 在调用 CLI 前设置 export ONDOVA_AGENT_ID=my-agent-id",
                   "- 建议在首次部署时由管理员统一授权",
                   "- 每个 AI 应用使用独立的 Agent ID 便于审计"};
}

}  // namespace

// These entries only describe --json, --agent-id and ONDOVA_AGENT_ID and their stated precedence.
// This function resolves neither the flag nor the variable.
bj::object get_agent_description() {
  bj::object global{
      {"--json",
       bj::object{{"required", false}, {"type", "flag"}, {"description", "以 JSON 格式输出（写在命令之前）"}}},
      {"--agent-id", bj::object{{"required", false},
                                {"type", "string"},
                                {"description", "调用方 Agent ID（写在命令之前，优先于 ONDOVA_AGENT_ID）"}}},
      {"ONDOVA_AGENT_ID", bj::object{{"required", false},
                                     {"type", "env_var"},
                                     {"description", "调用方 Agent ID 的环境变量，优先级低于 --agent-id"}}}};
  // boost::json::object keeps insertion order, so serialized output lists tool, version, purpose
  // and the rest in exactly this order.
  return bj::object{{"tool", "ondova-cli"},
                    {"version", "2.0.0"},
                    {"purpose", "Lumaro 本地令牌管理工具 — 为 AI 智能体创建和管理转发令牌"},
                    {"how_it_works",
                     "直接连接本地 SQLite 数据库创建和管理 Entry 并生成 API Key；令牌与 Dashboard "
                     "创建的完全兼容，支持路由策略、配额限额和 Token 压缩"},
                    {"global_arguments", std::move(global)},
                    {"commands", commands()},
                    {"agent_commands", agent_commands()},
                    {"usage_examples", usage_examples()},
                    {"notes", notes()}};
}

}  // namespace lumaro::cli
