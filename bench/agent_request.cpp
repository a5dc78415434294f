/*
 * Builds a deterministic, realistic Messages-style request body for benchmarks out of seeded
 * pseudo-random pieces. prose draws sentences from a fixed word list with a seeded integer
 * recurrence, file_listing emits numbered code lines, and tool_definition wraps prose into a tool
 * with a JSON Schema input. agent_request assembles a two-block system prompt, twenty tools and a
 * turn sequence that cycles user text, assistant text with a tool_use, and a tool_result. Nothing
 * is kept between calls, so the same number of turns always rebuilds the same value.
 */
#include "agent_request.h"

#include "base/json.h"

#include <boost/json.hpp>

#include <string>

namespace lumaro::bench {
namespace bj = boost::json;
namespace {

// A paragraph of prompt prose, varied by `seed` so that no two are equal.
std::string prose(int seed, int sentences) {
  static const char* const vocabulary[] = {
      "the",   "agent",  "reads",  "files", "before", "editing", "them",  "and",        "keeps",
      "tests", "green;", "prefer", "small", "diffs",  "explain", "why",   "\"quoted\"", "paths",
      "under", "src/",   "never",  "guess", "run",    "ctest",   "after", "changes",    "岚舟",
      "caché", "config", "schema", "tool",  "result", "output",  "error", "retry",      "budget"};
  // N is the element count, 36 words, and serves as the modulus when a word is picked.
  constexpr int N = sizeof vocabulary / sizeof vocabulary[0];
  std::string out;
  // Unsigned arithmetic wraps modulo 2^32, so the multiplications cannot overflow into undefined
  // behaviour; seed 0 starts with x = 1.
  unsigned x = static_cast<unsigned>(seed) * 2654435761u + 1;
  for (int s = 0; s < sentences; ++s) {
    // Each sentence has 8 to 16 words, and with x = 1 the first has 9. Later lengths read x as the
    // previous sentence's last word left it.
    int words = 8 + static_cast<int>(x % 9);
    for (int w = 0; w < words; ++w) {
      x = x * 1103515245u + 12345u;
      if (w) out += ' ';
      // The index uses the bits above the lowest 16, reduced into 0..N-1.
      out += vocabulary[(x >> 16) % N];
    }
    out += ". ";
  }
  return out;
}

// A file listing as a tool returns it: code lines with indentation, quotes,
// backslashes and the odd tab.
std::string file_listing(int seed, int lines) {
  std::string out;
  for (int i = 1; i <= lines; ++i) {
    out += std::to_string(i);
    out += "\t";
    switch ((seed + i) % 6) {
      case 0: out += "#include \"base/json.h\""; break;
      case 1: out += "  auto path = root / \"data\" / name;  // " + std::to_string(seed); break;
      case 2: out += "    if (!ok) return fail(\"bad input: \\n\" + text);"; break;
      case 3: out += "  for (const auto& item : items) total += item.size();"; break;
      case 4: out += "}"; break;
      default: out += "  log->info(\"step {} of {}\", i, n);"; break;
    }
    out += "\n";
  }
  return out;
}

bj::object tool_definition(int i) {
  bj::object props;
  props["path"] = bj::object{{"type", "string"}, {"description", "Absolute path of the file " + prose(i, 1)}};
  props["offset"] = bj::object{{"type", "integer"}, {"description", "Line to start from"}, {"minimum", 0}};
  props["limit"] = bj::object{{"type", "integer"}, {"description", "How many lines to read"}, {"default", 2000}};
  props["mode"] = bj::object{{"type", "string"}, {"enum", bj::array{"read", "write", "append"}}};
  bj::object schema{{"type", "object"},
                    {"properties", std::move(props)},
                    {"required", bj::array{"path"}},
                    {"additionalProperties", false}};
  return bj::object{
      {"name", "tool_" + std::to_string(i)}, {"description", prose(100 + i, 4)}, {"input_schema", std::move(schema)}};
}

bj::object text_block(std::string text) { return bj::object{{"type", "text"}, {"text", std::move(text)}}; }

}  // namespace

bj::value agent_request(int turns) {
  bj::array system;
  system.push_back(text_block("You are an interactive coding agent. " + prose(1, 300)));
  bj::object cached = text_block(prose(2, 40));
  // Only the second system block carries a cache_control marker.
  cached["cache_control"] = bj::object{{"type", "ephemeral"}};
  system.push_back(std::move(cached));

  bj::array tools;
  for (int i = 0; i < 20; ++i) tools.push_back(tool_definition(i));

  bj::array messages;
  for (int turn = 0; turn < turns; ++turn) {
    const std::string id = "toolu_01" + std::to_string(100000 + turn * 7919);
    // Turns cycle with period 3: user text, then assistant text plus a tool_use, then a user
    // tool_result. The default 60 turns make 20 of each.
    switch (turn % 3) {
      case 0: messages.push_back(bj::object{{"role", "user"}, {"content", prose(1000 + turn, 6)}}); break;
      case 1: {
        bj::array content;
        content.push_back(text_block(prose(2000 + turn, 4)));
        // The tool name wraps with turn % 20, so it always names one of the twenty tools built
        // above. The offset grows by 10 per turn.
        content.push_back(
            bj::object{{"type", "tool_use"},
                       {"id", id},
                       {"name", "tool_" + std::to_string(turn % 20)},
                       {"input", bj::object{{"path", "/home/user/project/src/file_" + std::to_string(turn) + ".cpp"},
                                            {"offset", turn * 10},
                                            {"limit", 200}}}});
        messages.push_back(bj::object{{"role", "assistant"}, {"content", std::move(content)}});
        break;
      }
      default: {
        bj::array content;
        // Each result is an 80-line listing seeded by its turn, so no two results repeat the same
        // line rotation at the same start.
        content.push_back(bj::object{
            {"type", "tool_result"}, {"tool_use_id", id}, {"content", file_listing(turn, 80)}, {"is_error", false}});
        messages.push_back(bj::object{{"role", "user"}, {"content", std::move(content)}});
        break;
      }
    }
  }

  return bj::object{{"model", "claude-sonnet-4-5"},
                    {"max_tokens", 32000},
                    {"temperature", 0.7},
                    {"stream", true},
                    {"system", std::move(system)},
                    {"tools", std::move(tools)},
                    {"messages", std::move(messages)},
                    {"metadata", bj::object{{"user_id", "user_0123456789abcdef"}}}};
}

// Uses the default of 60 turns.
std::string agent_request_text() { return base::json::dump(agent_request()); }

}  // namespace lumaro::bench
