#include "stats/entry_auth_cache.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/entry_rows.h"
#include "stats/quota.h"
#include "stats/stats_store.h"
#include "stats/test_support.h"

namespace lumaro::stats {
namespace {

namespace bj = boost::json;
using testing_support::TempDir;
using testing_support::UtcClock;

Entry make_entry(const std::string& id, const std::string& status = "active") {
  Entry e = fakes::entry_row(id);
  e.status = status;
  return e;
}

// One "process": its own connection, store and cache on the shared file.
struct Process {
  Process(const std::filesystem::path& path, UtcClock& clock) : stats(path, true, clock) {
    stats.init_blocking();
    store = std::make_shared<EntryStore>(stats.db(), clock);
    store->init_table_blocking();
    cache = std::make_shared<EntryAuthCache>(store, clock);
    cache->load_all_blocking();
  }
  StatsStore stats;
  std::shared_ptr<EntryStore> store;
  std::shared_ptr<EntryAuthCache> cache;
};

class EntryAuthCacheTest : public ::testing::Test {
 protected:
  TempDir dir_;
  UtcClock clock_;
  Process gateway_{dir_ / "stats.db", clock_};
  Process dashboard_{dir_ / "stats.db", clock_};
};

TEST_F(EntryAuthCacheTest, EmptyKeyIsRefusedWithoutTouchingTheDatabase) {
  gateway_.stats.close_blocking();  // any query would now throw
  EXPECT_EQ(gateway_.cache->authenticate_blocking(""), nullptr);
  EXPECT_EQ(gateway_.cache->lookup_blocking(""), nullptr);
}

TEST_F(EntryAuthCacheTest, PausedKeyIsLookedUpButNotAuthenticated) {
  const Entry active = gateway_.store->create_blocking(make_entry("a"));
  const Entry paused = gateway_.store->create_blocking(make_entry("p", "paused"));
  gateway_.cache->reload_blocking();
  EXPECT_EQ(gateway_.cache->size(), 1u);

  ASSERT_NE(gateway_.cache->authenticate_blocking(active.api_key), nullptr);
  EXPECT_EQ(gateway_.cache->authenticate_blocking(active.api_key)->id, "a");
  EXPECT_EQ(gateway_.cache->authenticate_blocking(paused.api_key), nullptr);
  auto found = gateway_.cache->lookup_blocking(paused.api_key);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, "paused");
  EXPECT_EQ(gateway_.cache->lookup_blocking("lu-nobody-000000000000"), nullptr);
}

TEST_F(EntryAuthCacheTest, EntryCreatedElsewhereAuthenticatesOnFirstUse) {
  const Entry e = dashboard_.store->create_blocking(make_entry("new"));
  auto hit = gateway_.cache->authenticate_blocking(e.api_key);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->id, "new");
  EXPECT_EQ(gateway_.cache->size(), 1u);  // added to the map
}

// What a change made in another process does to this process's answers,
// before and after the 3 s check interval.
TEST_F(EntryAuthCacheTest, ChangesElsewhereAreSeenAfterTheCheckInterval) {
  struct Case {
    const char* what;
    std::function<void(EntryStore&, const std::string& id)> change;
  };
  const Case cases[] = {
      {"pause",
       [](EntryStore& s, const std::string& id) {
         s.update_blocking(id, bj::object{{"status", "paused"}});
       }},
      {"delete", [](EntryStore& s, const std::string& id) { s.delete_entry_blocking(id); }},
      {"re-key", [](EntryStore& s, const std::string& id) { s.regenerate_key_blocking(id); }},
  };
  for (const auto& c : cases) {
    const std::string id = std::string("e-") + c.what;
    const Entry e = gateway_.store->create_blocking(make_entry(id));
    gateway_.cache->reload_blocking();
    ASSERT_NE(gateway_.cache->authenticate_blocking(e.api_key), nullptr) << c.what;

    clock_.advance(1);
    c.change(*dashboard_.store, id);
    EXPECT_NE(gateway_.cache->authenticate_blocking(e.api_key), nullptr) << c.what << ": checked within 3 s";
    clock_.advance(1);
    EXPECT_NE(gateway_.cache->authenticate_blocking(e.api_key), nullptr) << c.what << ": still within 3 s";
    clock_.advance(1);
    EXPECT_EQ(gateway_.cache->authenticate_blocking(e.api_key), nullptr) << c.what << ": 3 s after the last check";
  }
}

std::shared_ptr<const Entry> on_loop(boost::asio::awaitable<std::shared_ptr<const Entry>> task) {
  boost::asio::io_context io;
  std::shared_ptr<const Entry> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, std::shared_ptr<const Entry> r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return out;
}

// The loop's calls: a key that matched nothing is refused from memory for a
// short while (a flood of bad keys does not reach SQLite), and an entry
// created elsewhere meanwhile is found once the change check reloads.
TEST_F(EntryAuthCacheTest, UnknownKeysAreRefusedFromMemoryUntilTheNextReload) {
  Entry later = make_entry("later");
  EXPECT_EQ(on_loop(gateway_.cache->authenticate(later.api_key)), nullptr);  // asks the table once
  dashboard_.store->create_blocking(later);
  EXPECT_EQ(on_loop(gateway_.cache->authenticate(later.api_key)), nullptr);  // refused from memory

  clock_.advance(EntryAuthCache::CHECK_INTERVAL);
  EXPECT_TRUE(gateway_.cache->refresh_if_changed_blocking());
  auto found = on_loop(gateway_.cache->authenticate(later.api_key));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, "later");

  // Paused entries are answered from the snapshot too: no query at all.
  const Entry paused = gateway_.store->create_blocking(make_entry("p", "paused"));
  gateway_.cache->reload_blocking();
  gateway_.stats.close_blocking();
  EXPECT_EQ(on_loop(gateway_.cache->authenticate(paused.api_key)), nullptr);
  EXPECT_EQ(on_loop(gateway_.cache->lookup(paused.api_key))->status, "paused");
  EXPECT_EQ(on_loop(gateway_.cache->authenticate(later.api_key))->id, "later");
}

TEST_F(EntryAuthCacheTest, ReloadListenersSeeEveryEntry) {
  gateway_.store->create_blocking(make_entry("a"));
  gateway_.store->create_blocking(make_entry("p", "paused"));
  std::vector<std::string> seen;
  gateway_.cache->add_reload_listener([&](const std::vector<Entry>& entries) {
    seen.clear();
    for (const auto& e : entries) seen.push_back(e.id);
  });
  gateway_.cache->reload_blocking();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "p"}));
}

// Readers never see the map emptied while a reload runs beside them.
TEST_F(EntryAuthCacheTest, ReloadNeverLeavesReadersWithoutTheEntries) {
  const Entry e = gateway_.store->create_blocking(make_entry("a"));
  gateway_.cache->reload_blocking();
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!done.load())
      if (gateway_.cache->size() != 1) ++misses;
  });
  for (int i = 0; i < 200; ++i) gateway_.cache->reload_blocking();
  done = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_NE(gateway_.cache->authenticate_blocking(e.api_key), nullptr);
}

TEST(EntryActivityTrackerTest, CountsNeverGoBelowZero) {
  EntryActivityTracker t;
  t.dec_active("e1");
  EXPECT_TRUE(t.get_all_active().empty());
  t.inc_active("e1");
  t.inc_active("e1");
  t.inc_active("e2");
  t.inc_active("");
  t.dec_active("e1");
  t.dec_active("e2");
  EXPECT_EQ(t.get_all_active(), (std::map<std::string, int>{{"e1", 1}}));
  EXPECT_EQ(t.to_json(), (bj::object{{"e1", 1}}));
}

}  // namespace
}  // namespace lumaro::stats
