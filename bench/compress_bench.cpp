// Compression of a ~130 KB agent request: time on the engine's pool
// (decision, library, result-cache key) and the tokens it saves, per
// profile. Prints one table row per profile.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "compress/adapter.h"
#include "compress/capabilities.h"
#include "compress/engine.h"
#include "stats/connection.h"

namespace bj = boost::json;
using namespace lumaro;

namespace {

// An agent session: system-sized first user turn, tool calls with pretty
// JSON results, a long build log, file reads, and a recent question.
bj::array agent_messages() {
  bj::array m;
  std::string intro(6000, ' ');
  for (std::size_t i = 0; i < intro.size(); i += 60) intro.replace(i, 40, "You are working in a C++ repository.    ");
  m.push_back(bj::object{{"role", "user"}, {"content", intro}});
  int id = 0;
  auto tool_round = [&](std::string name, std::string output) {
    std::string tid = "toolu_" + std::to_string(++id);
    m.push_back(bj::object{{"role", "assistant"},
                           {"content", bj::array{bj::object{{"type", "text"}, {"text", "Running " + name + "."}},
                                                 bj::object{{"type", "tool_use"}, {"id", tid}, {"name", name},
                                                            {"input", bj::object{{"arg", id}}}}}}});
    m.push_back(bj::object{{"role", "user"},
                           {"content", bj::array{bj::object{{"type", "tool_result"}, {"tool_use_id", tid},
                                                            {"content", std::move(output)}}}}});
  };
  bj::array files;
  for (int i = 0; i < 220; ++i)
    files.push_back(bj::object{{"path", fmt::format("src/module_{}/file_{}.cpp", i % 17, i)},
                               {"size", 1000 + i * 37},
                               {"modified", "2026-03-01T09:00:00Z"},
                               {"tags", bj::array{"cpp", "source"}}});
  tool_round("list_files", base::json::dump_indented(files, 4));
  std::string log;
  for (int i = 0; i < 700; ++i)
    log += fmt::format("[{:4}/700] Building CXX object src/module_{}/CMakeFiles/lib.dir/file_{}.cpp.o    \n", i,
                       i % 17, i);
  tool_round("build", log);
  std::string source;
  for (int i = 0; i < 500; ++i) source += fmt::format("  int value_{} = compute({}, {});  // step {}\n", i, i, i * 2, i);
  tool_round("read_file", "```cpp\n" + source + "```\n");
  std::string tests;
  for (int i = 0; i < 300; ++i) tests += "[ RUN      ] Suite.Case\n[       OK ] Suite.Case (0 ms)\n";
  tool_round("run_tests", tests);
  m.push_back(bj::object{{"role", "assistant"}, {"content", "The build passes; the tests pass."}});
  m.push_back(bj::object{{"role", "user"}, {"content", "Now implement the cache eviction and explain it."}});
  return m;
}

}  // namespace

int main() {
  base::set_level(spdlog::level::warn);
  auto dir = std::filesystem::temp_directory_path() / "lumaro_compress_bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto db = std::make_shared<stats::Connection>(dir / "stats.db", stats::open_database(dir / "stats.db"));
  auto store = std::make_shared<compress::CompressStore>(db);
  store->init(true);
  compress::Capabilities caps;
  caps.text_compression = caps.length_prediction = caps.kompress_ready = true;
  compress::set_capabilities(caps);
  compress::HeadroomClient::initialize(compress::get_capabilities());
  compress::LengthPredictor::initialize(compress::get_capabilities());
  compress::CompressEngine engine(store, base::system_clock(),
                                  [](std::string_view id) -> std::optional<std::string> { return std::string(id); });

  bj::array messages = agent_messages();
  stats::Entry entry;
  entry.id = "bench";
  entry.protocol = "anthropic";
  fmt::print("request: {} bytes, {} messages\n", base::json::dump(messages).size(), messages.size());
  fmt::print("{:<14} {:>12} {:>12} {:>10} {:>8}  {}\n", "profile", "median ms", "tokens in", "saved", "ratio",
             "transforms");
  for (const char* profile : {"conservative", "standard", "aggressive"}) {
    std::vector<double> ms;
    compress::CompressResult last;
    for (int i = 0; i < 30; ++i) {
      // A new last turn each time: the result cache misses, the settings stay cached.
      messages.back().as_object()["content"] = fmt::format("Now implement the cache eviction ({}).", i);
      boost::asio::io_context io;
      auto start = std::chrono::steady_clock::now();
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            last = co_await engine.compress(entry, std::string("cat_") + profile, messages, "claude-sonnet-4-5");
          },
          [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
          });
      io.run();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::string names;
    for (const auto& t : last.transforms_applied) names += (names.empty() ? "" : ",") + t;
    fmt::print("{:<14} {:>12.3f} {:>12} {:>10} {:>7.1f}%  {}\n", profile, ms[ms.size() / 2], last.tokens_before,
               last.tokens_saved, last.compression_ratio * 100.0, last.skipped ? last.skip_reason : names);
  }
  engine.shutdown();
  base::shutdown_worker_pool();
  std::filesystem::remove_all(dir);
  return 0;
}
