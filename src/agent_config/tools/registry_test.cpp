/*
 * Tests ToolRegistry by registering every shipped tool definition with a body that only echoes its
 * arguments, so the registry's own work can be checked without running any real tool. That work
 * covers the definition lists in both provider formats, name replacement, both call shapes,
 * default filling and argument validation, and how results and exceptions are turned into maps.
 * Each test builds its own registry, so no state carries between them.
 */
#include "agent_config/tools/registry.h"

#include <gtest/gtest.h>

#include "agent_config/tools/definitions.h"
#include "base/files.h"
#include "base/json.h"
#include "base/run_coro.h"

namespace lumaro::agent_config::tools {
namespace {

// Answers the arguments it got.
ToolOperation echo() {
  // The answer is the arguments after the registry has checked them and filled defaults, so each
  // expected answer in the call table shows exactly what a real tool would have received.
  return [](bj::object arguments) -> boost::asio::awaitable<bj::value> { co_return bj::object{{"got", arguments}}; };
}

// Uses the real names, descriptions and parameter schemas but the echo body, so validation and
// default filling follow the true schemas while no tool does anything.
ToolRegistry all_tools_echoing() {
  ToolRegistry registry;
  for (const ToolDefinition& d : tool_definitions())
    registry.register_tool(d.name, echo(), d.description, d.parameters);
  return registry;
}

// Both sides are dumped with the same indenting before comparing, so key order and nesting must
// match the golden file exactly.
TEST(ToolRegistry, DefinitionsInBothFormsMatchTheGoldenFile) {
  const auto golden = base::files::read_text_blocking(LUMARO_AGENT_CONFIG_TESTDATA "/tool_definitions.json");
  ASSERT_TRUE(golden);
  const auto expected = base::json::parse_object(*golden);
  ASSERT_TRUE(expected);
  const ToolRegistry registry = all_tools_echoing();
  EXPECT_EQ(base::json::dump_indented(registry.get_openai_tools_definition()),
            base::json::dump_indented(expected->at("openai")));
  EXPECT_EQ(base::json::dump_indented(registry.get_anthropic_tools_definition()),
            base::json::dump_indented(expected->at("anthropic")));
}

// With "a" registered again after "b", the list still has two entries and the first is the second
// "a", so the replacement keeps the first registration's position instead of appending.
TEST(ToolRegistry, RegisteringANameAgainReplacesItInPlace) {
  ToolRegistry registry;
  registry.register_tool("a", echo(), "first", bj::object{});
  registry.register_tool("b", echo(), "b", bj::object{});
  registry.register_tool("a", echo(), "second", bj::object{});
  const auto defs = registry.get_anthropic_tools_definition();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(base::json::get_string(defs[0].as_object(), "description"), "second");
}

// Cases run in order against one registry and cover both call shapes, arguments given as a JSON
// string or as a map, and defaults added after the given keys (find_file gets max_depth 5,
// test_endpoint gets method GET). They also cover a call with no input, unknown or empty names,
// and the validation failures: a missing parameter, an extra one, a string where an integer is
// wanted, a wrong array element, and a non-map where a map is wanted.
TEST(ToolRegistry, ExecutesBothCallFormsWithDefaultsFilled) {
  ToolRegistry registry = all_tools_echoing();
  struct Case {
    const char* call;
    const char* answer;
  } cases[] = {
      {R"({"id":"c1","type":"function","function":{"name":"find_file","arguments":"{\"pattern\":\"*.json\",\"start_dir\":\"~\"}"}})",
       R"({"got":{"pattern":"*.json","start_dir":"~","max_depth":5}})"},
      {R"({"id":"c1","type":"function","function":{"name":"cli_which","arguments":{"name":"git"}}})",
       R"({"got":{"name":"git"}})"},
      {R"({"id":"t1","name":"test_endpoint","input":{"url":"http://127.0.0.1/","timeout":3}})",
       R"({"got":{"url":"http://127.0.0.1/","timeout":3,"method":"GET"}})"},
      {R"({"id":"t1","name":"os_info"})", R"({"got":{}})"},
      {R"({"name":"x"})", R"({"error":"未知工具: x"})"},
      {R"({"id":"c1","function":{"name":"nope","arguments":"{}"}})", R"({"error":"未知工具: nope"})"},
      {R"({})", R"({"error":"未知工具: "})"},
      // Unparsable or non-map arguments count as none.
      {R"({"function":{"name":"cli_which","arguments":"{not json"}})", R"({"error":"工具执行失败: 缺少参数 name"})"},
      {R"({"function":{"name":"cli_which","arguments":"[\"git\"]"}})", R"({"error":"工具执行失败: 缺少参数 name"})"},
      {R"({"name":"cli_which","input":{"name":"git","extra":1}})", R"({"error":"工具执行失败: 未知参数 extra"})"},
      {R"({"name":"cli_exec","input":{"command":"ls","timeout":"30"}})",
       R"({"error":"工具执行失败: 参数 timeout 应为 integer"})"},
      {R"({"name":"snapshot_create","input":{"paths":["a",1]}})",
       R"({"error":"工具执行失败: 参数 paths 的元素应为 string"})"},
      {R"({"name":"write_json","input":{"path":"a","updates":"x"}})",
       R"({"error":"工具执行失败: 参数 updates 应为 object"})"},
  };
  for (const Case& c : cases) {
    const auto call = base::json::parse_object(c.call);
    ASSERT_TRUE(call) << c.call;
    // run_coro drives the awaitable to completion, and the answer is compared as compact text, so
    // key order in the returned map matters too.
    EXPECT_EQ(base::json::dump(base::run_coro(registry.execute(*call))), c.answer) << c.call;
  }
}

// A tool answer that is not a map comes back inside "result" (42 becomes {"result":42}), and an
// exception's message is appended to the failure text instead of propagating out of execute.
TEST(ToolRegistry, WrapsPlainAnswersAndTurnsToolErrorsIntoMaps) {
  ToolRegistry registry;
  registry.register_tool(
      "plain", [](bj::object) -> boost::asio::awaitable<bj::value> { co_return bj::value(42); }, "", bj::object{});
  registry.register_tool(
      "boom",
      [](bj::object) -> boost::asio::awaitable<bj::value> {
        throw std::runtime_error("disk full");
        // The unreachable co_return makes this lambda a coroutine, so the exception is thrown when
        // the awaitable runs inside execute, not when the registry first calls the lambda.
        co_return nullptr;
      },
      "", bj::object{});
  EXPECT_EQ(base::json::dump(base::run_coro(registry.execute(bj::object{{"name", "plain"}}))), R"({"result":42})");
  EXPECT_EQ(base::json::dump(base::run_coro(registry.execute(bj::object{{"name", "boom"}}))),
            R"({"error":"工具执行失败: disk full"})");
}

}  // namespace
}  // namespace lumaro::agent_config::tools
