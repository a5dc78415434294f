// Another process edits categories and entries in stats.db while the gateway
// serves: the gateway notices within its 3 s change check, whether or not
// requests come, and applies category limits on its own loop.

#include "fakes/eventually.h"
#include "proxy_process.h"
#include "stats/category_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lumaro::proxytest {
namespace {

class CacheChangeProcess : public ProxyProcess {
 protected:
  // The dashboard's view of the same file: a connection of its own.
  std::shared_ptr<stats::Connection> second_connection() {
    const fs::path path = gw_->data_dir() / "stats.db";
    return std::make_shared<stats::Connection>(path, stats::open_database_blocking(path));
  }

  // Polls the live metrics until the slot's cap is `cap`; false after 10 s.
  bool eventually_cap(const std::string& slot, int cap) {
    return fakes::eventually([&] {
      auto figures = live(slot);
      return figures.contains("max_concurrent") && figures["max_concurrent"] == cap;
    });
  }
};

// The category cache reloads off the loop and its listener resizes the
// category's limiter slot, which only the loop may touch; requests keep the
// loop reading those slots meanwhile. A resize on the wrong thread is a loop
// assertion (debug builds) or a ThreadSanitizer report; either ends the
// gateway and fails the requests and the clean stop below.
TEST_F(CacheChangeProcess, CategoryAndEntryEditsElsewhereWhileRequestsRun) {
  start();
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  std::thread traffic([&] {
    while (!done) (messages(KEY_ANTH, ask()).status == 200 ? served : failed)++;
  });

  auto db = second_connection();
  stats::CategoryStore categories(db);
  stats::EntryStore entries(db);
  for (int cap : {3, 5, 1}) {
    ASSERT_TRUE(categories.update_blocking("legal", bj::object{{"enabled", true},
                                                               {"model_main", "m-anth"},
                                                               {"model_main_provider", "anth"},
                                                               {"main_max_concurrent", cap}}));
    entries.update_blocking("e-chat", bj::object{{"name", "renamed-" + std::to_string(cap)}});
    EXPECT_TRUE(eventually_cap("anth:legal:m-anth", cap)) << cap;
  }
  done = true;
  traffic.join();
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(failed.load(), 0);

  EXPECT_TRUE(gw_->stop());
  const std::string output = gw_->stderr_text();
  EXPECT_EQ(output.find("ThreadSanitizer"), std::string::npos) << output;
  EXPECT_EQ(output.find("loop-only"), std::string::npos) << output;
}

// The check runs on its own every 3 s: the first request 3.5 s after an
// entry was paused elsewhere is refused, with no request in between to
// prompt a check.
TEST_F(CacheChangeProcess, EntryPausedElsewhereIsRefusedAtTheFirstRequestAfterTheCheck) {
  start();
  ASSERT_EQ(messages(KEY_DS, ask()).status, 200);
  stats::EntryStore entries(second_connection());
  entries.update_blocking("e-ds", bj::object{{"status", "paused"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(messages(KEY_DS, ask()).status, 403);
}

}  // namespace
}  // namespace lumaro::proxytest
