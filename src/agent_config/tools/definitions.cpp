/*
 * Holds the fixed catalogue of tools offered to the model and wires native operations to it. Each
 * entry has a name, a Chinese description and a JSON Schema for its arguments. schema turns Param
 * records into an object schema, and make_definitions builds the catalogue once for
 * tool_definitions to keep. register_blocking_tool finds a tool by name, takes its description and
 * schema from that catalogue, and registers a coroutine that runs the operation through
 * base::run_blocking. The registry therefore advertises exactly the schemas listed here.
 */
#include "agent_config/tools/definitions.h"

#include "base/blocking.h"

#include <initializer_list>
#include <optional>
#include <stdexcept>

namespace lumaro::agent_config::tools {

namespace bj = boost::json;

namespace {

// One argument of a tool. `type` is a JSON Schema type name, and a set `fallback` is published as
// the property's "default".
struct Param {
  const char* name;
  const char* type;
  bool required;
  const char* description;
  std::optional<bj::value> fallback = std::nullopt;
};

// Builds {"type":"object","properties":…,"required":[…]}. For example, one required string "path"
// yields properties.path with its type and description, and required ["path"]. An empty list gives
// empty properties and an empty required array.
bj::object schema(std::initializer_list<Param> params) {
  bj::object properties;
  bj::array required;
  for (const Param& p : params) {
    bj::object property{{"type", p.type}};
    // Every array parameter is declared as an array of strings; no other item type can be
    // expressed.
    if (std::string_view(p.type) == "array") property["items"] = bj::object{{"type", "string"}};
    property["description"] = p.description;
    if (p.fallback) property["default"] = *p.fallback;
    properties[p.name] = std::move(property);
    if (p.required) required.push_back(bj::string(p.name));
  }
  return bj::object{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

std::vector<ToolDefinition> make_definitions() {
  const char* path_hint = "文件路径，支持 ~ 开头的路径";
  const char* protocol_hint = "协议类型: 'anthropic' | 'openai' | 'responses'";
  // These names are what the model calls and what register_blocking_tool matches against, so
  // renaming one here breaks its registration.
  return {
      {"os_info", "获取当前操作系统信息，包括平台、版本、架构、Shell 类型、PATH 环境变量", schema({})},
      {"find_file", "查找符合条件的文件，支持 glob 通配符模式。如 find_file('settings.json', '~/.claude/')",
       schema({{"pattern", "string", true, "文件名或 glob 模式，如 'settings.json'、'*.json'"},
               {"start_dir", "string", true, "搜索起始目录，如 '~/.claude/'"},
               {"max_depth", "integer", false, "最大搜索深度，默认 5", bj::value(5)}})},
      {"app_is_running", "检测指定名称的应用是否正在运行（如 'Claude'、'Cursor'）",
       schema({{"name", "string", true, "应用名称或进程名"}})},
      {"read_file", "读取文件内容，自动检测编码（UTF-8/GBK 等）。返回内容和编码信息",
       schema({{"path", "string", true, path_hint}})},
      {"write_file", "写入文件内容（原子写入：先写临时文件再 rename）。写入前会自动备份原文件到快照目录",
       schema({{"path", "string", true, path_hint},
               {"content", "string", true, "要写入的内容"},
               {"snapshot_id", "string", false, "快照 ID，用于关联备份"}})},
      {"read_json", "读取 JSON 文件并解析为结构化数据", schema({{"path", "string", true, "JSON 文件路径"}})},
      {"write_json", "深度合并写入 JSON 文件，只修改指定路径的值，保留其他字段不变",
       schema({{"path", "string", true, "JSON 文件路径"},
               {"updates", "object", true, "要更新的键值对，支持点号路径如 'env.ANTHROPIC_BASE_URL'"},
               {"snapshot_id", "string", false, "快照 ID"}})},
      {"read_yaml", "读取 YAML 文件并解析为结构化数据", schema({{"path", "string", true, "YAML 文件路径"}})},
      {"write_yaml", "深度合并写入 YAML 文件，只修改指定路径的值，保留其他字段不变",
       schema({{"path", "string", true, "YAML 文件路径"},
               {"updates", "object", true, "要更新的键值对，支持点号路径"},
               {"snapshot_id", "string", false, "快照 ID"}})},
      {"cli_exec", "执行 CLI 命令并返回输出。注意：非交互式，不支持需要用户输入的命令",
       schema({{"command", "string", true,
                "要执行的命令，如 'claude --version'（注意：Claude Code v2.x 无 claude config 子命令；调用 claude CLI "
                "前可先注入 ANTHROPIC_BASE_URL/ANTHROPIC_API_KEY 环境变量）"},
               {"timeout", "integer", false, "超时秒数，默认 30", bj::value(30)}})},
      {"cli_help", "获取 CLI 工具的帮助信息（运行 --help）",
       schema({{"tool", "string", true, "CLI 工具名，如 'claude'、'cursor'"}})},
      {"cli_which", "查找 CLI 工具在系统中的安装路径，类似 Unix 'which' 命令",
       schema({{"name", "string", true, "可执行文件名，如 'claude'"}})},
      {"ondova_token_create", "创建新的 Ondova 访问令牌，返回 API Key 和 Base URL",
       schema({{"protocol", "string", true, protocol_hint}, {"name", "string", false, "令牌显示名称，可选"}})},
      {"ondova_token_list", "列出所有已创建的 Ondova 访问令牌", schema({})},
      {"ondova_token_get", "获取指定 Ondova 令牌的详细信息（含完整 API Key）",
       schema({{"entry_id", "string", true, "Entry ID，可通过 ondova_token_list 获取"}})},
      {"snapshot_create", "创建配置文件的快照备份。在执行任何修改前调用此函数",
       schema({{"paths", "array", true, "要备份的文件路径列表，如 ['~/.claude/settings.json']"}})},
      {"snapshot_restore", "从快照恢复所有文件到配置前的状态", schema({{"snapshot_id", "string", true, "快照 ID"}})},
      {"snapshot_diff", "查看快照与当前文件的差异", schema({{"snapshot_id", "string", true, "快照 ID"}})},
      {"test_api_key",
       "测试 API Key 有效性（支持 anthropic/openai/responses 三种协议）。向指定 base_url 发送轻量请求验证 key 是否有效",
       schema({{"api_key", "string", true, "API Key"},
               {"base_url", "string", true, "Base URL，如 http://127.0.0.1:8788"},
               {"protocol", "string", false, protocol_hint, bj::value("openai")}})},
      {"test_endpoint", "测试 HTTP 端点连通性（发送请求检查是否可达）",
       schema({{"url", "string", true, "完整 URL，如 http://127.0.0.1:8788/v1/models"},
               {"method", "string", false, "HTTP 方法", bj::value("GET")},
               {"timeout", "integer", false, "超时秒数，默认 10", bj::value(10)}})},
      {"app_version", "检测 CLI 工具的安装路径和版本号（执行 tool --version）",
       schema({{"cli_name", "string", true, "CLI 工具名，如 'cursor'、'claude'、'aider'"}})},
  };
}

}  // namespace

const std::vector<ToolDefinition>& tool_definitions() {
  // Built on first use. A function-local static is initialised once even with concurrent callers,
  // and the returned reference stays valid for the program's life.
  static const std::vector<ToolDefinition> definitions = make_definitions();
  return definitions;
}

void register_blocking_tool(ToolRegistry& registry, const std::string& name, BlockingTool operation) {
  // A linear scan over the catalogue; only the first entry with a matching name is used.
  for (const ToolDefinition& d : tool_definitions()) {
    if (d.name != name) continue;
    registry.register_tool(
        name,
        [operation](bj::object args) -> boost::asio::awaitable<bj::value> {
          // The arguments are moved in and the operation copied, so the job owns everything it
          // needs while it runs. Its result is wrapped as a JSON value.
          auto job = [operation, args = std::move(args)] { return bj::value(operation(args)); };
          co_return co_await base::run_blocking(std::move(job));
        },
        d.description, d.parameters);
    return;
  }
  // Reached only when no entry matched, so an unlisted or misspelt name fails at registration
  // rather than when the model calls it.
  throw std::invalid_argument("unknown tool " + name);
}

}  // namespace lumaro::agent_config::tools
