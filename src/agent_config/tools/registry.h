// The table of tools a configuration-agent run offers to the model: name,
// operation, description and parameter schema, in registration order. It
// gives the model's tool definitions in both provider forms and runs one
// tool call of either form, checking its arguments against the schema
// first. Made per run; used on the run's event loop only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace lumaro::agent_config::tools {

namespace bj = boost::json;

// A tool: takes the checked arguments (defaults filled in) and answers a
// map; an answer that is not a map is wrapped as {"result": answer}.
using ToolOperation = std::function<boost::asio::awaitable<bj::value>(bj::object arguments)>;

class ToolRegistry {
 public:
  // Adds the tool, or replaces the one of the same name in its place.
  void register_tool(std::string name, ToolOperation operation, std::string description, bj::object parameters);

  bool contains(std::string_view name) const;
  // The names in registration order.
  std::vector<std::string> get_tool_names() const;
  // [{type: "function", function: {name, description, parameters}}]
  bj::array get_openai_tools_definition() const;
  // [{name, description, input_schema}]
  bj::array get_anthropic_tools_definition() const;

  // Runs a call in the Chat Completions form ({id, type, function: {name,
  // arguments}}, arguments a JSON text or a map) or the Messages form ({id,
  // name, input}). Never throws: an unknown tool answers {"error": "未知工具:
  // <name>"}, bad arguments and any error a tool raises {"error":
  // "工具执行失败: <error>"}.
  boost::asio::awaitable<bj::object> execute(const bj::object& call);

 private:
  struct Tool {
    std::string name;
    ToolOperation operation;
    std::string description;
    bj::object parameters;
  };
  const Tool* find(std::string_view name) const;
  std::vector<Tool> tools_;
};

// The arguments checked against a tool's parameter schema, with the
// schema's defaults filled in. Throws std::invalid_argument for a missing
// required argument, an unknown one, or one of the wrong type.
bj::object checked_arguments(const bj::object& parameters, bj::object arguments);

}  // namespace lumaro::agent_config::tools
