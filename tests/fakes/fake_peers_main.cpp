// The outside peers of a whole installation, for tests that drive the real
// programs from another language: a FakeUpstream and a FakeWebPlatform in one
// process, and a statistics file seeded with a few tokens, requests and
// hours of compression.
//
//   lumaro_fake_peers <data dir>
//
// Prints one line of JSON, {"upstream": <url>, "platform": <url>}, then
// answers commands read from standard input, one per line:
//   auth             the Authorization header of the newest upstream request ("" if none)
//   count            the number of upstream requests so far
//   feedback refuse  the platform refuses feedback from now on (401), answers "ok"
//   feedback accept  it takes feedback again, answers "ok"
// and exits when standard input closes.
#include "compress/compress_store.h"
#include "fakes/fake_upstream.h"
#include "fakes/fake_web_platform.h"
#include "integration/proxy_seed.h"
#include "stats/entry.h"
#include "stats/entry_store.h"
#include "stats/stats_store.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace lumaro;

stats::Entry seeded(std::string id, std::string key, std::string type) {
  stats::Entry e = proxytest::seed_entry(std::move(id), std::move(key), "chat", "m-chat", "active", "openai");
  e.type = std::move(type);
  return e;
}

// Two tokens (one of them a system token), a handful of requests of the
// last hours and the compression of two of them.
void seed(const fs::path& dir) {
  stats::StatsStore store(dir / "stats.db");
  store.init_blocking();
  stats::EntryStore entries(store.db());
  entries.init_table_blocking();
  entries.create_blocking(seeded("seeded-token", "lu-seeded-token-0123456789ab", "custom"));
  entries.create_blocking(seeded("seeded-system", "lu-seeded-system-0123456789ab", "system"));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  store.db()->run_blocking([&](SQLite::Database& db) {
    SQLite::Statement insert(db, R"(INSERT INTO request_log (timestamp, client, target_model, classification, status,
        latency_ms, input_tokens, output_tokens, total_tokens, provider, entry_id, protocol)
        VALUES (?, 'seed', 'm-chat', 'simple', ?, ?, ?, ?, ?, 'chat', 'seeded-token', 'openai'))");
    for (int i = 0; i < 6; ++i) {
      insert.reset();
      insert.bind(1, now - 600.0 - i * 3600.0);
      insert.bind(2, i == 5 ? "error" : "success");
      insert.bind(3, 120.0 + i);
      insert.bind(4, 100 + i);
      insert.bind(5, 50);
      insert.bind(6, 150 + i);
      insert.exec();
    }
  });
  compress::CompressStore compression(store.db());
  compression.init_blocking(false);
  compression.record_stats_blocking(compress::utc_hour_key(now - 2 * 3600.0), "seeded-token", "balanced",
                                    {.requests_compressed = 3, .tokens_before = 900, .tokens_after = 300});
  compression.record_stats_blocking(compress::utc_hour_key(now - 5 * 3600.0), "seeded-token", "balanced",
                                    {.requests_compressed = 1, .tokens_before = 400, .tokens_after = 300});
  store.close_blocking();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lumaro_fake_peers <data dir>\n");
    return 2;
  }
  try {
    seed(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake peers: seeding failed: %s\n", e.what());
    return 1;
  }
  fakes::FakeUpstream upstream;
  upstream.set_models({"m-chat"});
  fakes::FakeWebPlatform platform;
  std::cout << R"({"upstream": ")" << upstream.url() << R"(", "platform": ")" << platform.url() << "\"}" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "auth") {
      std::string header;
      if (upstream.request_count() > 0)
        header = std::string(upstream.last_request().header("Authorization").value_or(""));
      std::cout << header << std::endl;
    } else if (line == "count") {
      std::cout << upstream.request_count() << std::endl;
    } else if (line == "feedback refuse" || line == "feedback accept") {
      platform.set_feedback_mode({line == "feedback refuse" ? fakes::IntakeMode::unauthorized : fakes::IntakeMode::ok});
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  return 0;
}
