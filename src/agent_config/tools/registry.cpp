/*
 * Keeps the tools in a vector searched by name, and runs calls. execute pulls the name and
 * arguments out of either call form, finds the tool, copies its operation and schema, has
 * checked_arguments validate and fill the arguments, awaits the operation and wraps the answer.
 * Every failure from the check or the tool is logged and returned as an error object rather than
 * thrown.
 */
#include "agent_config/tools/registry.h"

#include <stdexcept>

#include "base/json.h"
#include "base/log.h"

namespace lumaro::agent_config::tools {

namespace {

base::Logger registry_log() { return base::logger("lumaro.agent-config.tools"); }

// A missing or unrecognized type accepts any value. "integer" wants a value held as a signed or
// unsigned integer, so 1.0 fails it while "number" takes both.
bool has_type(const bj::value& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_int64() || value.is_uint64();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_bool();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  return true;
}

}  // namespace

bj::object checked_arguments(const bj::object& parameters, bj::object arguments) {
  const bj::object* properties = base::json::get_object(parameters, "properties");
  // A schema without properties is read as having none, so any argument at all is refused as
  // unknown.
  static const bj::object no_properties;
  if (!properties) properties = &no_properties;
  // Order matters: names and types are checked first, then required names, then defaults are
  // filled in. So a default never satisfies a required argument the call left out.
  for (const auto& [name, value] : arguments) {
    const bj::value* property = properties->if_contains(name);
    if (!property || !property->is_object()) throw std::invalid_argument("未知参数 " + std::string(name));
    const std::string type = base::json::get_string(property->get_object(), "type");
    if (!has_type(value, type)) throw std::invalid_argument("参数 " + std::string(name) + " 应为 " + type);
    // Array items must be strings, whatever item type the schema gives.
    if (type == "array") {
      for (const bj::value& item : value.get_array()) {
        if (!item.is_string()) throw std::invalid_argument("参数 " + std::string(name) + " 的元素应为 string");
      }
    }
  }
  if (const bj::array* required = base::json::get_array(parameters, "required")) {
    for (const std::string& name : base::json::strings_of(*required)) {
      if (!arguments.contains(name)) throw std::invalid_argument("缺少参数 " + name);
    }
  }
  for (const auto& [name, property] : *properties) {
    if (arguments.contains(name) || !property.is_object()) continue;
    // Example: a property a with type string and default "x", called with {}, comes back as {a:
    // "x"}. A given value is never overwritten.
    if (const bj::value* fallback = property.get_object().if_contains("default")) arguments[name] = *fallback;
  }
  return arguments;
}

void ToolRegistry::register_tool(std::string name, ToolOperation operation, std::string description,
                                 bj::object parameters) {
  Tool tool{std::move(name), std::move(operation), std::move(description), std::move(parameters)};
  // Replacing in place keeps the tool's position, so definitions and names stay in
  // first-registration order and each name appears once.
  for (Tool& existing : tools_) {
    if (existing.name == tool.name) {
      existing = std::move(tool);
      return;
    }
  }
  tools_.push_back(std::move(tool));
}

const ToolRegistry::Tool* ToolRegistry::find(std::string_view name) const {
  for (const Tool& tool : tools_) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

bool ToolRegistry::contains(std::string_view name) const { return find(name) != nullptr; }

std::vector<std::string> ToolRegistry::get_tool_names() const {
  std::vector<std::string> names;
  for (const Tool& tool : tools_) names.push_back(tool.name);
  return names;
}

bj::array ToolRegistry::get_openai_tools_definition() const {
  bj::array out;
  for (const Tool& tool : tools_) {
    out.push_back(bj::object{
        {"type", "function"},
        {"function",
         bj::object{{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}}});
  }
  return out;
}

bj::array ToolRegistry::get_anthropic_tools_definition() const {
  bj::array out;
  for (const Tool& tool : tools_) {
    out.push_back(
        bj::object{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.parameters}});
  }
  return out;
}

boost::asio::awaitable<bj::object> ToolRegistry::execute(const bj::object& call) {
  std::string name;
  bj::object arguments;
  if (const bj::object* function = base::json::get_object(call, "function")) {
    name = base::json::get_string(*function, "name");
    if (const bj::value* given = function->if_contains("arguments")) {
      if (given->is_object()) {
        arguments = given->get_object();
      } else if (given->is_string()) {
        // A string that is not a JSON object leaves the arguments empty, so any required parameter
        // then fails the check.
        if (auto parsed = base::json::parse_object(given->get_string())) arguments = std::move(*parsed);
      }
    }
  } else {
    name = base::json::get_string(call, "name");
    if (const bj::object* input = base::json::get_object(call, "input")) arguments = *input;
  }
  // A call with no name looks up "" and answers the unknown-tool error.
  const Tool* tool = find(name);
  if (!tool) co_return bj::object{{"error", "未知工具: " + name}};
  // Copies: a tool may change the table while it runs.
  const ToolOperation operation = tool->operation;
  const bj::object parameters = tool->parameters;
  // The message is kept and the error answer is built after the handler. The handler also catches
  // failures thrown while the operation is awaited.
  std::string error;
  try {
    bj::object checked = checked_arguments(parameters, std::move(arguments));
    bj::value answer = co_await operation(std::move(checked));
    // An object answer is returned as it is; any other value is wrapped under result.
    if (answer.is_object()) co_return std::move(answer.get_object());
    co_return bj::object{{"result", std::move(answer)}};
  } catch (const std::exception& e) {
    error = e.what();
  }
  registry_log()->error("工具执行失败 {}: {}", name, error);
  co_return bj::object{{"error", "工具执行失败: " + error}};
}

}  // namespace lumaro::agent_config::tools
