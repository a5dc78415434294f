// What compression saves on real agent traffic, counted in real tokens.
//
// The corpus (bench/compress_corpus: corpus.json, the tool outputs in raw/,
// made by make_corpus.sh) holds agent conversations; each is sent in the
// Messages and in the Chat Completions form. Per profile this prints the
// o200k tokens before and after (counted by the npm package gpt-tokenizer,
// pinned in the corpus's package.json, through count_tokens.mjs), the
// library's time per request, two checks (every diagnostic line kept, every
// JSON tool result still JSON) and the replay's cost with caching below. It
// then replays each conversation turn by turn, the whole history each turn
// as agents send it, and prices the input under two prompt-caching models
// against sending it uncompressed:
//   write/read: cached prefix read at 0.1x, the rest written at 1.25x;
//   half: cached prefix at 0.5x, the rest at 1x.
// The cached prefix of a turn is the longest common byte prefix of its
// messages with the turn before's, as a provider's prompt cache matches it:
// the leading messages sent exactly as before and the common start of the
// first one that differs. Standard must cost at most 1.0x under write/read on
// every conversation; a line says whether it does. Each lossless step is also
// measured alone on every tool output. Not a Google Benchmark binary:
// `./dev bench` passes its arguments to every benchmark, and this one ignores
// them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/blocking.h"
#include "base/log.h"
#include "compress/engine.h"
#include "compress/headroom.h"
#include "compress/runtime.h"
#include "stats/connection.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace hr = lumaro::compress::headroom;
using namespace lumaro;

const fs::path CORPUS = LUMARO_CORPUS_DIR;
const char* const PROFILES[] = {"none", "conservative", "standard", "aggressive"};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Call {
  std::string command;
  std::string output;
};
struct Conversation {
  std::string name, heavy, task;
  std::vector<Call> calls;
};

std::vector<Conversation> load_corpus() {
  std::vector<Conversation> out;
  bj::value doc = bj::parse(read_file(CORPUS / "corpus.json"));
  for (const auto& c : doc.at("conversations").as_array()) {
    Conversation conv{std::string(c.at("name").as_string()),
                      std::string(c.at("heavy").as_string()),
                      std::string(c.at("task").as_string()),
                      {}};
    for (const auto& call : c.at("calls").as_array())
      conv.calls.push_back({std::string(call.at("command").as_string()),
                            read_file(CORPUS / "raw" / std::string(call.at("output").as_string()))});
    out.push_back(std::move(conv));
  }
  return out;
}

// The whole conversation in one protocol's form; a turn is the history up to
// and including a tool result.
bj::array build_messages(const Conversation& c, bool messages_form) {
  bj::array out;
  if (!messages_form)
    out.push_back(bj::object{{"role", "system"}, {"content", "You are a coding agent working in a C++ repository."}});
  out.push_back(bj::object{{"role", "user"}, {"content", c.task}});
  int n = 0;
  for (const auto& call : c.calls) {
    std::string id = fmt::format("call_{}_{}", c.name, ++n);
    bj::object input{{"command", call.command}};
    std::string say = fmt::format("I'll run `{}`.", call.command);
    if (messages_form) {
      out.push_back(bj::object{
          {"role", "assistant"},
          {"content", bj::array{bj::object{{"type", "text"}, {"text", say}},
                                bj::object{{"type", "tool_use"}, {"id", id}, {"name", "bash"}, {"input", input}}}}});
      out.push_back(bj::object{
          {"role", "user"},
          {"content", bj::array{bj::object{{"type", "tool_result"}, {"tool_use_id", id}, {"content", call.output}}}}});
    } else {
      out.push_back(bj::object{
          {"role", "assistant"},
          {"content", say},
          {"tool_calls",
           bj::array{bj::object{{"id", id},
                                {"type", "function"},
                                {"function", bj::object{{"name", "bash"}, {"arguments", bj::serialize(input)}}}}}}});
      out.push_back(bj::object{{"role", "tool"}, {"tool_call_id", id}, {"content", call.output}});
    }
  }
  return out;
}

// The text a provider tokenizes for a message: role, texts, tool calls and
// tool results.
std::string render(const bj::value& message) {
  const auto& m = message.as_object();
  std::string out(m.at("role").as_string());
  out += ": ";
  auto add_content = [&](const bj::value& content, auto& self) -> void {
    if (content.is_string()) {
      out += content.get_string();
      out += '\n';
      return;
    }
    if (!content.is_array()) return;
    for (const auto& part : content.get_array()) {
      const auto& b = part.as_object();
      std::string_view type = b.at("type").as_string();
      if (type == "text") out.append(b.at("text").as_string()).append("\n");
      else if (type == "tool_use")
        out.append(b.at("name").as_string()).append(bj::serialize(b.at("input"))).append("\n");
      else if (type == "tool_result") self(b.at("content"), self);
    }
  };
  if (const auto* content = m.if_contains("content")) add_content(*content, add_content);
  if (const auto* calls = m.if_contains("tool_calls"))
    for (const auto& call : calls->as_array())
      out.append(call.at("function").at("name").as_string()).append(call.at("function").at("arguments").as_string());
  return out;
}

// The tool outputs of a message list, in order.
std::vector<std::string> tool_outputs(const bj::array& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    const auto& m = message.as_object();
    if (m.at("role") == "tool") {
      out.emplace_back(m.at("content").as_string());
      continue;
    }
    const auto* content = m.if_contains("content");
    if (!content || !content->is_array()) continue;
    for (const auto& part : content->get_array())
      if (part.at("type") == "tool_result") out.emplace_back(part.at("content").as_string());
  }
  return out;
}

// o200k counts of many texts at once, from one run of the pinned tokenizer.
class TokenCounter {
 public:
  void want(const std::string& text) { counts_.emplace(text, -1); }
  void count_all() {
    bj::array texts;
    for (const auto& [text, n] : counts_) texts.emplace_back(text);
    fs::path in = fs::temp_directory_path() / "lumaro_corpus_texts.json";
    fs::path out = fs::temp_directory_path() / "lumaro_corpus_counts.json";
    std::ofstream(in, std::ios::binary) << bj::serialize(texts);
    std::string command =
        fmt::format("cd '{}' && node count_tokens.mjs < '{}' > '{}'", CORPUS.string(), in.string(), out.string());
    if (std::system(command.c_str()) != 0)
      throw std::runtime_error("token counting failed: run `npm ci` in bench/compress_corpus (./dev bench does)");
    bj::value counts = bj::parse(read_file(out));
    std::size_t i = 0;
    for (auto& [text, n] : counts_) n = counts.as_array()[i++].to_number<std::int64_t>();
    fs::remove(in);
    fs::remove(out);
  }
  std::int64_t operator()(const std::string& text) const { return counts_.at(text); }

 private:
  std::map<std::string, std::int64_t> counts_;
};

// The engine over a throw-away statistics file, compression on; a category
// label names its profile.
struct World {
  fs::path dir = fs::temp_directory_path() / "lumaro_compress_corpus_bench";
  compress::CompressRuntime runtime{compress::HubEnvironment{}};
  std::shared_ptr<compress::CompressStore> store;
  std::unique_ptr<compress::CompressEngine> engine;
  stats::Entry entry;

  World() {
    base::set_level(spdlog::level::warn);
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto db = std::make_shared<stats::Connection>(dir / "stats.db", stats::open_database_blocking(dir / "stats.db"));
    store = std::make_shared<compress::CompressStore>(db);
    store->init_blocking(true);
    compress::Capabilities caps;
    caps.text_compression = caps.length_prediction = caps.kompress_ready = true;
    runtime.set_capabilities(caps);
    runtime.initialize_subsystems();
    engine = std::make_unique<compress::CompressEngine>(
        store, runtime, base::system_clock(),
        [](std::string_view id) -> std::optional<std::string> { return std::string(id); });
    entry.id = "bench";
    entry.protocol = "anthropic";
  }
  ~World() {
    engine->shutdown_blocking();
    base::shutdown_worker_pool_blocking();
    fs::remove_all(dir);
  }

  // What goes out for `messages` under `profile`, as the front ends decide.
  bj::array send(const bj::array& messages, const std::string& profile) {
    if (profile == "none") return messages;
    compress::CompressResult result;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          result = co_await engine->compress(entry, "cat_" + profile, messages, "claude-sonnet-4-5");
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    if (result.skipped) return messages;
    return std::move(result.messages);
  }

  // The library's time for one request, as the engine's pool spends it.
  double library_ms(const bj::array& messages, const std::string& profile) {
    auto settings = engine->get_settings_blocking();
    auto p = store->get_profile_blocking(profile);
    std::vector<double> runs;
    for (int i = 0; i < 15; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto r = engine->execute(messages, "claude-sonnet-4-5", *settings, *p);
      runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (r.messages.empty() && !r.skipped) std::abort();
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }
};

std::string squash(std::string_view line) {
  std::string out;
  bool blank = false;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Lines that look like diagnostics, squashed: error, warning, fail,
// Traceback, or a file:line: position. LUMARO_CORPUS_VERBOSE=1 prints the
// ones a profile lost.
std::vector<std::string> diagnostics(const std::string& text) {
  static const std::regex pattern("error|warning|fail|traceback|[A-Za-z_)]:[0-9]+:", std::regex::icase);
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, pattern)) out.push_back(squash(line));
  return out;
}

bool parses(const std::string& text) {
  boost::system::error_code ec;
  (void)bj::parse(text, ec);
  return !ec;
}

// The part of a turn a provider's cache holds from the turn before: its
// first `whole` messages, then the start of the next one.
struct CachedPrefix {
  std::size_t whole = 0;
  std::string partial;
};

CachedPrefix cached_prefix(const std::vector<std::string>& previous, const std::vector<std::string>& turn) {
  CachedPrefix p;
  while (p.whole < previous.size() && p.whole < turn.size() && previous[p.whole] == turn[p.whole]) ++p.whole;
  if (p.whole < previous.size() && p.whole < turn.size()) {
    const std::string& a = previous[p.whole];
    const std::string& b = turn[p.whole];
    auto diverge = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    p.partial.assign(b.begin(), diverge.second);
  }
  return p;
}

struct Replay {
  std::vector<std::vector<std::string>> turns;  // rendered messages sent per turn
  std::vector<CachedPrefix> cached;             // per turn; the first caches nothing

  void add(std::vector<std::string> turn) {
    cached.push_back(turns.empty() ? CachedPrefix{} : cached_prefix(turns.back(), turn));
    turns.push_back(std::move(turn));
  }
};

struct Costs {
  double plain = 0, write_read = 0, half = 0;
};

Costs price(const Replay& r, const TokenCounter& tokens) {
  Costs c;
  for (std::size_t t = 0; t < r.turns.size(); ++t) {
    const auto& turn = r.turns[t];
    const CachedPrefix& prefix = r.cached[t];
    double total = 0, cached = 0;
    for (std::size_t i = 0; i < turn.size(); ++i) {
      const double n = static_cast<double>(tokens(turn[i]));
      total += n;
      if (i < prefix.whole) cached += n;
    }
    if (!prefix.partial.empty()) cached += static_cast<double>(tokens(prefix.partial));
    c.plain += total;
    c.write_read += 0.1 * cached + 1.25 * (total - cached);
    c.half += 0.5 * cached + (total - cached);
  }
  return c;
}

}  // namespace

int main() {
  try {
    const auto corpus = load_corpus();
    World world;
    TokenCounter tokens;

    struct Run {
      std::string conversation, heavy, profile;
      bool messages_form;
      Replay replay;
      std::vector<std::string> outputs_before, outputs_after;
      std::size_t request_bytes = 0;
      double ms = 0;
    };
    std::vector<Run> runs;
    for (const auto& conv : corpus)
      for (bool messages_form : {true, false}) {
        const bj::array whole = build_messages(conv, messages_form);
        for (const std::string profile : PROFILES) {
          Run run{conv.name, conv.heavy, profile, messages_form, {}, tool_outputs(whole), {}, 0, 0};
          bj::array last;
          for (std::size_t end = messages_form ? 3 : 4; end <= whole.size(); end += 2) {
            bj::array turn(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(end));
            bj::array sent = world.send(turn, profile);
            std::vector<std::string> rendered;
            for (const auto& m : sent) rendered.push_back(render(m));
            for (const auto& r : rendered) tokens.want(r);
            run.replay.add(std::move(rendered));
            tokens.want(run.replay.cached.back().partial);
            last = std::move(sent);
          }
          run.outputs_after = tool_outputs(last);
          run.request_bytes = bj::serialize(whole).size();
          if (profile != "none") run.ms = world.library_ms(whole, profile);
          for (const auto& o : run.outputs_before) tokens.want(o);
          for (const auto& o : run.outputs_after) tokens.want(o);
          runs.push_back(std::move(run));
        }
      }

    // Each lossless step alone on every distinct tool output.
    struct Step {
      const char* name;
      std::string (*apply)(std::string_view);
    } steps[] = {
        {"json_compaction", [](std::string_view t) { return hr::compact_json(t).value_or(std::string(t)); }},
        {"whitespace_normalization", hr::normalize_whitespace},
        {"line_number_padding", hr::unpad_line_numbers},
        {"column_padding", hr::unpad_columns},
    };
    std::map<std::string, std::string> distinct_outputs;  // output -> first command
    for (const auto& conv : corpus)
      for (const auto& call : conv.calls) distinct_outputs.emplace(call.output, call.command);
    std::map<std::string, std::vector<std::string>> stepped;
    for (const auto& [output, command] : distinct_outputs)
      for (const auto& step : steps) {
        stepped[output].push_back(step.apply(output));
        tokens.want(stepped[output].back());
      }

    tokens.count_all();

    fmt::print("Compression on the agent corpus ({} conversations x 2 forms), o200k tokens (gpt-tokenizer)\n\n",
               corpus.size());
    fmt::print("Lossless steps, each alone on the {} distinct tool outputs:\n", distinct_outputs.size());
    std::int64_t all_outputs = 0;
    for (const auto& [output, command] : distinct_outputs) all_outputs += tokens(output);
    for (std::size_t s = 0; s < std::size(steps); ++s) {
      std::int64_t saved = 0;
      std::vector<std::string> where;
      for (const auto& [output, command] : distinct_outputs) {
        std::int64_t d = tokens(output) - tokens(stepped[output][s]);
        saved += d;
        if (d > 0) where.push_back(fmt::format("{} {}", command.substr(0, 24), d));
      }
      fmt::print("  {:<26} {:>7} tokens  {:5.1f} %   ({})\n", steps[s].name, saved,
                 100.0 * static_cast<double>(saved) / static_cast<double>(all_outputs), fmt::join(where, "; "));
    }
    fmt::print("  (tool outputs: {} tokens)\n\n", all_outputs);

    auto uncompressed = [&](const Run& run) -> const Run& {
      for (const auto& other : runs)
        if (other.profile == "none" && other.conversation == run.conversation &&
            other.messages_form == run.messages_form)
          return other;
      throw std::logic_error("no uncompressed run");
    };
    // The whole replay's input cost under the write/read cache, relative to
    // compression off: over all conversations, and the worst one.
    std::map<std::string, double> cached_all, cached_worst;
    std::vector<std::string> standard_above;
    {
      std::map<std::string, double> cost, base_cost;
      for (const auto& run : runs) {
        if (run.profile == "none") continue;
        const double c = price(run.replay, tokens).write_read, b = price(uncompressed(run).replay, tokens).write_read;
        cost[run.profile] += c;
        base_cost[run.profile] += b;
        cached_worst[run.profile] = std::max(cached_worst[run.profile], c / b);
        if (run.profile == "standard" && c / b > 1.0)
          standard_above.push_back(
              fmt::format("{} ({}) {:.3f}x", run.conversation, run.messages_form ? "messages" : "chat", c / b));
      }
      for (const auto& [profile, c] : cost) cached_all[profile] = c / base_cost[profile];
    }

    fmt::print("Per profile, the last turn of every conversation, both forms; the replay's cost with caching:\n");
    fmt::print("  {:<13} {:>10} {:>10} {:>7} {:>10} {:>10} {:>7} {:>9} {:>9} {:>13} {:>11} {:>10} {:>10}\n", "profile",
               "tools in", "tools out", "saved", "request in", "req. out", "saved", "ms mean", "ms max", "diagnostics",
               "JSON valid", "cached", "worst");
    for (const std::string profile : PROFILES) {
      if (profile == "none") continue;
      std::int64_t tin = 0, tout = 0, rin = 0, rout = 0;
      std::size_t diag_total = 0, diag_kept = 0, json_total = 0, json_valid = 0, n = 0;
      double ms_sum = 0, ms_max = 0;
      for (const auto& run : runs) {
        if (run.profile != profile) continue;
        const Run* none = &uncompressed(run);
        for (const auto& m : none->replay.turns.back()) rin += tokens(m);
        for (const auto& m : run.replay.turns.back()) rout += tokens(m);
        for (std::size_t i = 0; i < run.outputs_before.size(); ++i) {
          const auto& before = run.outputs_before[i];
          const auto& after = run.outputs_after[i];
          tin += tokens(before);
          tout += tokens(after);
          std::string squashed_after;
          std::istringstream in(after);
          for (std::string line; std::getline(in, line);) squashed_after += squash(line) + "\n";
          // JSON outputs are checked for staying JSON; their lines are not
          // lines once compacted.
          if (parses(before)) {
            ++json_total;
            if (parses(after)) ++json_valid;
            continue;
          }
          for (const auto& d : diagnostics(before)) {
            ++diag_total;
            if (squashed_after.find(d) != std::string::npos) ++diag_kept;
            else if (std::getenv("LUMARO_CORPUS_VERBOSE")) fmt::print("  lost by {}: {}\n", profile, d);
          }
        }
        ms_sum += run.ms;
        ms_max = std::max(ms_max, run.ms);
        ++n;
      }
      auto pct = [](std::int64_t a, std::int64_t b) {
        return 100.0 * static_cast<double>(a - b) / static_cast<double>(a);
      };
      fmt::print(
          "  {:<13} {:>10} {:>10} {:>6.1f}% {:>10} {:>10} {:>6.1f}% {:>9.3f} {:>9.3f} {:>13} {:>11} {:>9.3f}x "
          "{:>9.3f}x\n",
          profile, tin, tout, pct(tin, tout), rin, rout, pct(rin, rout), ms_sum / static_cast<double>(n), ms_max,
          fmt::format("{}/{}", diag_kept, diag_total), fmt::format("{}/{}", json_valid, json_total),
          cached_all[profile], cached_worst[profile]);
    }
    std::size_t largest = 0;
    for (const auto& run : runs) largest = std::max(largest, run.request_bytes);
    fmt::print(
        "  (ms: the library's median time for a conversation's last request, up to {} KB; cached: the\n"
        "  replay's input cost with a provider's prompt cache, write 1.25x, read 0.1x, the cached prefix the\n"
        "  longest common byte prefix of the messages with the turn before, relative to compression off,\n"
        "  over all conversations and the worst one)\n\n",
        largest / 1024);

    fmt::print("Multi-turn replay, input cost relative to no compression (whole history each turn):\n");
    fmt::print("  {:<8} {:<9} {:<13} {:>9} {:>12} {:>9}\n", "conv.", "form", "profile", "no cache", "write/read",
               "half");
    std::map<std::string, Costs> totals, base_totals;
    for (const auto& run : runs) {
      if (run.profile == "none") continue;
      const Run* none = &uncompressed(run);
      Costs c = price(run.replay, tokens), b = price(none->replay, tokens);
      fmt::print("  {:<8} {:<9} {:<13} {:>8.3f}x {:>11.3f}x {:>8.3f}x\n", run.conversation,
                 run.messages_form ? "messages" : "chat", run.profile, c.plain / b.plain, c.write_read / b.write_read,
                 c.half / b.half);
      Costs& t = totals[run.profile];
      Costs& tb = base_totals[run.profile];
      t.plain += c.plain, t.write_read += c.write_read, t.half += c.half;
      tb.plain += b.plain, tb.write_read += b.write_read, tb.half += b.half;
    }
    for (const std::string profile : PROFILES) {
      if (profile == "none") continue;
      const Costs& t = totals[profile];
      const Costs& b = base_totals[profile];
      fmt::print("  {:<8} {:<9} {:<13} {:>8.3f}x {:>11.3f}x {:>8.3f}x\n", "all", "both", profile, t.plain / b.plain,
                 t.write_read / b.write_read, t.half / b.half);
    }
    fmt::print("  standard <= 1.0x with caching on every conversation: {}\n",
               standard_above.empty() ? std::string("met")
                                      : "ABOVE TARGET: " + fmt::format("{}", fmt::join(standard_above, ", ")));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "compress_corpus_bench: %s\n", e.what());
    return 1;
  }
}
