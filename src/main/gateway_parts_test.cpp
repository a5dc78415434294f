#include "main/gateway_parts.h"

#include "base/temp_dir.h"
#include "compress/engine.h"
#include "compress/runtime.h"
#include "config/config.h"
#include "fakes/entry_rows.h"
#include "fakes/run_coro.h"
#include "stats/connection.h"
#include "stats/entry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace lumaro::main {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// The gateway's parts built the way its root builds them, over a fresh
// statistics file, with the agent protocols' services and the service
// endpoints' hooks over them.
class GatewayPartsTest : public ::testing::Test {
 protected:
  GatewayPartsTest() {
    auto c = std::make_shared<config::AppConfig>();
    c->providers = config::Providers::from_json(bj::object{{"p", bj::object{{"models", bj::array{"fm", "bk"}}}}});
    c->models.flash = "fm";
    c->models.flash_backups = {{"p", "bk"}};
    c->concurrency.per_model = {{"fm", 4}};
    cfg_ = c;
    config::set_config_blocking(cfg_);
    // Started on a loop of the test's own, to which category reloads post.
    asio::co_spawn(loop_, parts_.start(cfg_, CommonStores::open_blocking(dir_ / "stats.db")), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    loop_.run();
  }
  ~GatewayPartsTest() override { parts_.stop(); }

  base::TempDir dir_{"lumaro-parts"};
  std::shared_ptr<const config::AppConfig> cfg_;
  asio::io_context loop_{1};
  GatewayParts parts_{base::system_clock(), [](std::string, double) -> asio::awaitable<control::PropsAnswer> {
                        co_return control::PropsAnswer{};
                      }};
  PartsServices proxy_{parts_};
  PartsStatus status_{parts_};
};

// A quota used up by a request pauses the entry in the root's own store, and
// the root's cache refuses its key from then on.
TEST_F(GatewayPartsTest, QuotaCountedByTheFrontEndsPausesThroughTheRootsStores) {
  stats::Entry limited = fakes::entry_row("limited");
  limited.quota_type = "calls";
  limited.quota_call_limit = 1;
  parts_.stores->entry_store().create_blocking(limited);
  parts_.stores->entry_cache().reload_blocking();
  ASSERT_NE(fakes::run_coro(proxy_.authenticate(limited.api_key)), nullptr);

  fakes::run_coro(proxy_.record_quota("limited", 10));
  EXPECT_TRUE(parts_.stores->entry_store().get_blocking("limited")->is_quota_paused());
  EXPECT_EQ(fakes::run_coro(proxy_.authenticate(limited.api_key)), nullptr);
  EXPECT_NE(fakes::run_coro(proxy_.lookup(limited.api_key)), nullptr);
}

// A category enabled elsewhere reaches routing when the cache reloads: the
// routing caches start a new version, the category's slot is registered with
// the root's limiter, and its queue time-out reaches the scheduler.
TEST_F(GatewayPartsTest, CategoryReloadReachesRoutingLimiterAndScheduler) {
  const auto version = parts_.dispatcher->cache_version();
  stats::Category fin;
  fin.id = "fin";
  fin.display_name = "Finance";
  fin.model_main = "fm";
  fin.main_max_concurrent = 3;
  fin.queue_timeout = 45;
  fin.enabled = true;
  parts_.stores->category_store().create_blocking(fin);
  parts_.stores->category_cache().reload_blocking();
  loop_.restart();
  loop_.run();  // the reload's posted invalidation

  EXPECT_EQ(parts_.dispatcher->cache_version(), version + 1);
  auto* slot = parts_.limiter.find(control::make_slot_key("fm", "fin"));
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->max_concurrent(), 3);
  EXPECT_EQ(control::RequestScheduler::get_timeout("cat_fin", proxy_.settings(cfg_)), 45);
}

// The scheduler's limits are built once per configuration snapshot.
TEST_F(GatewayPartsTest, SchedulerLimitsAreSharedWithinASnapshotOnly) {
  auto first = proxy_.settings(cfg_).limits;
  EXPECT_EQ(proxy_.settings(cfg_).limits, first);
  auto changed = std::make_shared<config::AppConfig>(*cfg_);
  changed->concurrency.per_model = {{"fm", 9}};
  auto next = proxy_.settings(changed).limits;
  EXPECT_NE(next, first);
  EXPECT_EQ(next->per_model, (control::PerModelLimits{{"fm", 9}}));
}

// Fail-over recorded through the front ends' routing is what the service
// endpoint reports, and requests in flight per entry are the root's.
TEST_F(GatewayPartsTest, ServiceEndpointsSeeWhatTheFrontEndsRecorded) {
  proxy_.handle_failover(*cfg_, "fm", "", "HTTP 503", 0, "p");
  auto status = status_.failover_status();
  EXPECT_EQ(status.at("flash").at("fail_count"), 1);
  EXPECT_EQ(status.at("flash").at("backup_model"), "bk");

  proxy_.inc_active("e1");
  EXPECT_EQ(status_.activity(), (bj::object{{"e1", 1}}));
  proxy_.dec_active("e1");
  EXPECT_TRUE(status_.activity().empty());
  EXPECT_EQ(status_.context_window("qwen3-8b", ""), 32768);
}

// The front ends reach only the engine the root installed: before it, and
// once the root takes it back, a call throws and the request goes on
// uncompressed.
TEST(EngineCompressorTest, ReachesOnlyAnInstalledEngine) {
  EngineCompressor compressor;
  stats::Entry entry;
  const bj::array messages;
  auto call = [&] { return fakes::run_coro(compressor.compress(entry, "", messages, "m")); };
  try {
    call();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CompressEngine not initialized");
  }
  base::TempDir dir{"lumaro-compressor"};
  auto db = std::make_shared<stats::Connection>(dir / "stats.db", stats::open_database_blocking(dir / "stats.db"));
  auto store = std::make_shared<compress::CompressStore>(db);
  store->init_blocking(true);
  compress::CompressRuntime runtime;
  compress::CompressEngine engine(store, runtime);
  compressor.install(&engine);
  EXPECT_TRUE(call().skipped);  // an entry without compression
  compressor.install(nullptr);
  EXPECT_THROW(call(), std::runtime_error);
  engine.shutdown_blocking();
}

}  // namespace
}  // namespace lumaro::main
