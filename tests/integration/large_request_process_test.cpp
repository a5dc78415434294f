// A large request does not hold the gateway's loop: while one client sends
// a long conversation, small requests on other connections are answered at
// once, on every front end and whether the large one streams or not.
#include "proxy_process.h"

#include "base/files.h"
#include "http/connection_pool.h"
#include "stats/entry_store.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

namespace lumaro {
namespace {

// The longest a small request may wait while the large one is served, with
// a processor for each of the run's busy threads (the two clients, the
// gateway's loop and worker, the fake provider): a loop that moves bytes
// answers within it, one held by the body's work takes seconds. Under
// ThreadSanitizer every step of the gateway runs several times slower; there
// the bound still tells tens of milliseconds from seconds.
#if defined(__SANITIZE_THREAD__)
constexpr double WORST_MS = 1000.0;
#else
constexpr double WORST_MS = 100.0;
#endif

// On fewer processors (a two-core machine, or a run pinned to two) the busy
// threads take turns, and the bound grows in proportion.
double worst_ms_allowed() {
  constexpr int BUSY_THREADS = 4;
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : BUSY_THREADS;
  return WORST_MS * std::max(1.0, static_cast<double>(BUSY_THREADS) / std::max(cpus, 1));
}

using namespace lumaro::proxytest;
using Clock = std::chrono::steady_clock;

// About `bytes` of conversation as an agent sends it: long turns of text
// with quotes, line ends and non-ASCII text that the JSON escapes, the shape
// `turn` gives each turn.
bj::array long_conversation(std::size_t bytes, const std::function<bj::object(const char* role, std::string)>& turn) {
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += "line \"quoted\"\tand 岚舟 text\n";
  bj::array list;
  for (std::size_t sent = 0, i = 0; sent < bytes; sent += chunk.size(), ++i)
    list.push_back(turn(i % 2 ? "assistant" : "user", chunk + std::to_string(i)));
  list.push_back(turn("user", "Summarise."));
  return list;
}

bj::object text_turn(const char* role, std::string text) { return {{"role", role}, {"content", std::move(text)}}; }

bj::object input_turn(const char* role, std::string text) {
  return {{"type", "message"}, {"role", role}, {"content", std::move(text)}};
}

// The large request goes to a provider of its own: the fake provider reads
// each body it receives on its one thread, and must not make the small
// requests wait itself.
struct Road {
  const char* name;
  const char* path;
  const char* key;
  const char* model;
  bool stream;
  const char* list;  // "messages" or "input"
  const char* upstream_path;
};

const Road ROADS[] = {
    {"MessagesInOnePiece", "/v1/messages", "lu-big-anth-000000000101", "m-big-anth", false, "messages", "/v1/messages"},
    {"MessagesStreamed", "/v1/messages", "lu-big-anth-000000000101", "m-big-anth", true, "messages", "/v1/messages"},
    {"ChatStreamed", "/v1/chat/completions", "lu-big-chat-000000000102", "m-big-chat", true, "messages",
     "/chat/completions"},
    {"ResponsesInOnePiece", "/v1/responses", "lu-big-resp-000000000103", "m-big-resp", false, "input", "/v1/responses"},
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

class LargeRequestProcess : public ProxyProcess, public ::testing::WithParamInterface<Road> {
 protected:
  void seed(const fs::path& data, const std::string& extra_yaml) override {
    ProxyProcess::seed(data, extra_yaml);
    const fs::path file = data / "user_config.yaml";
    std::string yaml = base::files::read_text_blocking(file).value_or("");
    const std::string u = big_.url();
    yaml.replace(yaml.find("providers:\n"), 11,
                 "providers:\n  big-anth: {anthropic_url: '" + u + "', api_key: 'k-big', models: [m-big-anth]}\n" +
                     "  big-chat: {openai_url: '" + u + "', api_key: 'k-big', models: [m-big-chat]}\n" +
                     "  big-resp: {openai_url: '" + u + "', responses_url: '" + u +
                     "', api_key: 'k-big', models: [m-big-resp]}\n");
    std::ofstream(file) << yaml;
    fs::path db_path = data / "stats.db";
    stats::EntryStore store(std::make_shared<stats::Connection>(db_path, stats::open_database_blocking(db_path)));
    store.create_blocking(seed_entry("e-big-anth", ROADS[0].key, "big-anth", "m-big-anth"));
    store.create_blocking(seed_entry("e-big-chat", ROADS[2].key, "big-chat", "m-big-chat", "active", "openai"));
    store.create_blocking(seed_entry("e-big-resp", ROADS[3].key, "big-resp", "m-big-resp", "active", "responses"));
  }

  FakeUpstream big_;
};

TEST_P(LargeRequestProcess, SmallRequestsAreAnsweredWhileALargeOneIsServed) {
  const Road& road = GetParam();
  start();
  const bool input = std::string_view(road.list) == "input";
  bj::object large{{"model", road.model}, {"max_tokens", 64}, {"stream", road.stream}};
  large[road.list] = long_conversation(20 * 1024 * 1024, input ? input_turn : text_turn);
  const std::string large_text = base::json::dump(large);
  const http::Headers auth = {{"x-api-key", road.key}, {"Authorization", std::string("Bearer ") + road.key}};

  std::atomic<bool> large_done = false;
  auto large_answer = std::async(std::launch::async, [&] {
    auto answer = post(gw_->base_url() + road.path, large_text, auth);
    large_done = true;
    return answer;
  });

  // Small requests one after another on a kept-alive connection of their
  // own, from before the large body has arrived until after it was answered.
  const std::string small = base::json::dump(ask("m-anth"));
  const std::string url = gw_->base_url() + "/v1/messages";
  std::vector<double> waits_ms;
  fakes::run_coro([&]() -> boost::asio::awaitable<void> {
    http::ConnectionPool pool;
    http::Client client(co_await boost::asio::this_coro::executor, &pool);
    while (waits_ms.size() < 50 || !large_done) {
      const http::Headers headers{{"Content-Type", "application/json"}, {"x-api-key", KEY_ANTH}};
      auto sent_at = Clock::now();
      auto answer = co_await client.request(http::ClientRequest("POST", url, headers, small, http::Timeouts{5, 30, 5}));
      waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count());
      EXPECT_TRUE(answer && answer.value().status == 200);
      if (!answer) co_return;
    }
  }());

  auto answered = large_answer.get();
  EXPECT_EQ(answered.status, 200) << answered.body.substr(0, 500);
  double worst = *std::max_element(waits_ms.begin(), waits_ms.end());
  EXPECT_LE(worst, worst_ms_allowed()) << waits_ms.size() << " small requests";
  std::cerr << road.name << ": worst of " << waits_ms.size() << " small requests " << worst << " ms\n";

  // The large body reached the provider whole.
  bool forwarded = false;
  for (const auto& sent : big_.requests()) {
    if (sent.path != road.upstream_path) continue;
    forwarded = true;
    auto body = sent.json();
    EXPECT_EQ(body["model"], road.model);
    EXPECT_EQ(body[road.list], large[road.list]);
  }
  EXPECT_TRUE(forwarded);
}

INSTANTIATE_TEST_SUITE_P(Roads, LargeRequestProcess, ::testing::ValuesIn(ROADS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaro
