#include "bench/agent_request.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <string>

namespace lumaro::bench {
namespace {

namespace bj = boost::json;

// Source-like text of about `bytes` bytes, mixed ASCII and CJK as agents send.
std::string code_listing(int seed, std::size_t bytes) {
  std::string out;
  for (int line = 0; out.size() < bytes; ++line)
    out += fmt::format("{:4}  fn handle_{}_{}(req: &Request) -> Result<Response> {{ // 处理请求 \"{}\"\n", line, seed,
                       line, line * 31 % 97);
  return out;
}

bj::object tool(int i) {
  return bj::object{
      {"name", fmt::format("tool_{}", i)},
      {"description", fmt::format("Runs step {} of the workflow. {}", i, code_listing(i, 600))},
      {"input_schema",
       bj::object{{"type", "object"},
                  {"properties", bj::object{{"path", bj::object{{"type", "string"}}},
                                            {"limit", bj::object{{"type", "integer"}, {"minimum", 1}}}}},
                  {"required", bj::array{"path"}}}}};
}

}  // namespace

bj::value make_agent_request() {
  bj::array tools;
  for (int i = 0; i < 12; ++i) tools.push_back(tool(i));

  bj::array messages;
  messages.push_back(bj::object{{"role", "user"}, {"content", "Fix the failing request handler tests in src/http."}});
  for (int turn = 0; turn < 14; ++turn) {
    const std::string id = fmt::format("toolu_{:04}", turn);
    messages.push_back(bj::object{
        {"role", "assistant"},
        {"content", bj::array{bj::object{{"type", "text"}, {"text", fmt::format("Reading file {} next.", turn)}},
                              bj::object{{"type", "tool_use"},
                                         {"id", id},
                                         {"name", "read_file"},
                                         {"input", bj::object{{"path", fmt::format("src/http/f{}.rs", turn)},
                                                              {"limit", 400}}}}}}});
    messages.push_back(bj::object{
        {"role", "user"},
        {"content", bj::array{bj::object{{"type", "tool_result"},
                                         {"tool_use_id", id},
                                         {"content", code_listing(turn, 6000)},
                                         {"cache_control", bj::object{{"type", "ephemeral"}}}}}}});
  }
  // The newest user turn pastes a log before asking.
  messages.push_back(bj::object{
      {"role", "user"},
      {"content", bj::array{bj::object{{"type", "text"}, {"text", code_listing(99, 24000)}},
                            bj::object{{"type", "text"}, {"text", "The tests above still fail; why? 请分析原因。"}}}}});

  return bj::object{{"model", "ondova-auto"},
                    {"max_tokens", 8192},
                    {"system", code_listing(7, 9000)},
                    {"tools", std::move(tools)},
                    {"messages", std::move(messages)}};
}

}  // namespace lumaro::bench
