#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "stats/category_store.h"
#include "stats/schema.h"
#include "stats/stats_store.h"
#include "stats/test_support.h"

namespace lumaro::stats {
namespace {

namespace bj = boost::json;
using testing_support::TempDir;
using testing_support::UtcClock;

// One "process": its own connection, store and cache on the shared file.
struct Process {
  Process(const std::filesystem::path& path, UtcClock& clock) : stats(path, true, clock) {
    stats.init_blocking();
    store = std::make_shared<CategoryStore>(stats.db(), clock);
    store->init_table_blocking();
    cache = std::make_shared<CategoryCache>(store, clock);
    cache->load_blocking();
  }
  StatsStore stats;
  std::shared_ptr<CategoryStore> store;
  std::shared_ptr<CategoryCache> cache;
};

Category custom(const std::string& id) {
  Category c;
  c.id = id;
  c.display_name = id;
  return c;
}

class CategoryTest : public ::testing::Test {
 protected:
  TempDir dir_;
  UtcClock clock_;
};

TEST_F(CategoryTest, NewFileHoldsTheElevenBuiltInsDisabled) {
  Process p(dir_ / "stats.db", clock_);
  auto all = p.store->list_all_blocking();
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all.front().id, "medical");          // priority 8
  EXPECT_EQ(all.back().id, "content_creation");  // priority 45
  for (const auto& c : all) {
    EXPECT_TRUE(c.is_builtin) << c.id;
    EXPECT_FALSE(c.enabled) << c.id;
    EXPECT_EQ(c.cooldown, 600);
  }
  auto finance = p.store->get_blocking("finance");
  EXPECT_EQ(finance->display_name, "金融分析");
  EXPECT_EQ(finance->priority, 10);
  EXPECT_EQ(finance->to_dict().size(), 20u);
  p.stats.db()->run_blocking(
      [](SQLite::Database& db) { EXPECT_EQ(table_columns_blocking(db, "categories").size(), 20u); });
  EXPECT_TRUE(p.cache->enabled_categories()->empty());

  clock_.advance(100);
  CategoryStore again(p.stats.db(), clock_);
  again.init_table_blocking();
  EXPECT_EQ(again.count_blocking(), 11);
  EXPECT_EQ(again.get_blocking("finance")->created_at, finance->created_at);
}

TEST_F(CategoryTest, RunawayBuiltInsAreRepairedAtTheNextStart) {
  {
    Process p(dir_ / "stats.db", clock_);
    p.stats.db()->run_blocking([](SQLite::Database& db) {
      db.exec("UPDATE categories SET priority = 5000, cooldown = 86400 WHERE id = 'finance'");
      db.exec("UPDATE categories SET priority = 100 WHERE id = 'legal'");
    });
  }
  clock_.advance(60);
  Process p(dir_ / "stats.db", clock_);
  auto finance = p.store->get_blocking("finance");
  EXPECT_EQ(finance->priority, 10);
  EXPECT_EQ(finance->cooldown, 600);
  EXPECT_EQ(finance->updated_at, clock_.now());
  EXPECT_EQ(p.store->get_blocking("legal")->priority, 100);
}

TEST_F(CategoryTest, IdsFromDisplayNames) {
  struct Case {
    std::string name;
    std::string id;
  };
  for (const auto& [name, id] :
       {Case{"  Legal Review  ", "legal_review"}, Case{"法律", "cat_c47d7a21"}, Case{"3D Design", "cat_aecad8f1"},
        Case{"C++ / Rust!!", "c_rust"}, Case{"__x__y", "x_y"}})
    EXPECT_EQ(generate_category_id(name, clock_), id) << name;
  EXPECT_EQ(generate_category_id("", clock_), "cat_" + md5_hex8(base::json::format_double(clock_.now())));
}

TEST_F(CategoryTest, SingleBackupFillsAnEmptyBackupList) {
  Process p(dir_ / "stats.db", clock_);
  Category c = custom("c1");
  c.model_backup = "b1";
  EXPECT_EQ(p.store->create_blocking(c).model_backups, (bj::array{"b1"}));
  EXPECT_EQ(p.store->get_blocking("c1")->model_backups, (bj::array{"b1"}));

  p.store->create_blocking(custom("c2"));
  EXPECT_EQ(p.store->update_blocking("c2", bj::object{{"model_backup", "b2"}})->model_backups, (bj::array{"b2"}));
  // A list that holds something stays as it is.
  EXPECT_EQ(p.store->update_blocking("c2", bj::object{{"model_backup", "b3"}})->model_backups, (bj::array{"b2"}));
}

TEST_F(CategoryTest, UpdateWritesOnlyWritableFields) {
  Process p(dir_ / "stats.db", clock_);
  const Category created = p.store->create_blocking(custom("c1"));
  clock_.advance(5);
  auto updated = p.store->update_blocking("c1", bj::object{{"is_builtin", true},
                                                           {"created_at", 1.0},
                                                           {"id", "other"},
                                                           {"priority", "7"},
                                                           {"enabled", 1},
                                                           {"cooldown", "soon"},
                                                           {"model_main", "m"}});
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated->is_builtin);
  EXPECT_EQ(updated->created_at, created.created_at);
  EXPECT_EQ(updated->id, "c1");
  EXPECT_EQ(updated->priority, 7);
  EXPECT_TRUE(updated->enabled);
  EXPECT_EQ(updated->cooldown, 600);
  EXPECT_EQ(updated->model_main, "m");
  EXPECT_EQ(updated->updated_at, clock_.now());
  EXPECT_FALSE(p.store->update_blocking("absent", bj::object{{"model_main", "m"}}));
}

TEST_F(CategoryTest, IntegerFieldsReadTheirDefaultForZeroAndJunk) {
  Process p(dir_ / "stats.db", clock_);
  p.store->create_blocking(custom("c1"));
  p.stats.db()->run_blocking([](SQLite::Database& db) {
    db.exec(R"(UPDATE categories SET queue_timeout = 0, priority = 0, main_max_concurrent = 2.7,
               backup_max_concurrent = 'lots', cooldown = NULL, scheduling_mode = '', model_backups = 'x'
               WHERE id = 'c1')");
  });
  auto c = p.store->get_blocking("c1");
  EXPECT_EQ(c->queue_timeout, 300);
  EXPECT_EQ(c->priority, 50);
  EXPECT_EQ(c->main_max_concurrent, 2);
  EXPECT_EQ(c->backup_max_concurrent, 2);
  EXPECT_EQ(c->cooldown, 600);
  EXPECT_EQ(c->scheduling_mode, "failover");
  EXPECT_TRUE(c->model_backups.empty());
}

TEST_F(CategoryTest, NullResetsAFieldToItsDefault) {
  Process p(dir_ / "stats.db", clock_);
  Category c = custom("c1");
  c.description = "d";
  c.model_main = "m";
  c.model_backups = bj::array{"b1", "b2"};
  c.queue_timeout = 45;
  c.priority = 7;
  c.cooldown = 60;
  c.main_max_concurrent = 5;
  c.scheduling_mode = "load_balance";
  c.enabled = true;
  c.compress_profile = "aggressive";
  p.store->create_blocking(c);

  bj::object nulls;
  for (const char* name : {"description", "model_main", "model_backups", "queue_timeout", "priority", "cooldown",
                           "main_max_concurrent", "scheduling_mode", "enabled", "compress_profile", "display_name"})
    nulls[name] = nullptr;
  auto updated = p.store->update_blocking("c1", nulls);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->description, "");
  EXPECT_EQ(updated->model_main, "");
  EXPECT_TRUE(updated->model_backups.empty());
  EXPECT_EQ(updated->queue_timeout, 300);
  EXPECT_EQ(updated->priority, 50);
  EXPECT_EQ(updated->cooldown, 600);
  EXPECT_EQ(updated->main_max_concurrent, 2);
  EXPECT_EQ(updated->scheduling_mode, "failover");
  EXPECT_FALSE(updated->enabled);
  EXPECT_EQ(updated->compress_profile, "");
  EXPECT_EQ(updated->display_name, "c1");
}

// Lists sort by the priority a category shows: a stored 0 shows (and sorts) as 50.
TEST_F(CategoryTest, ListsSortByThePriorityShown) {
  Process p(dir_ / "stats.db", clock_);
  for (const auto& [id, priority] :
       std::vector<std::pair<std::string, int>>{{"a_zero", 0}, {"b_49", 49}, {"c_51", 51}, {"d_50", 50}}) {
    Category c = custom(id);
    c.priority = priority;
    c.enabled = true;
    c.model_main = "m";
    p.store->create_blocking(c);
  }
  std::vector<std::string> ids;
  for (const auto& c : p.store->list_enabled_blocking()) ids.push_back(c.id + "@" + std::to_string(c.priority));
  EXPECT_EQ(ids, (std::vector<std::string>{"b_49@49", "a_zero@50", "d_50@50", "c_51@51"}));

  std::vector<std::int64_t> all;
  for (const auto& c : p.store->list_all_blocking()) all.push_back(c.priority);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST_F(CategoryTest, BuiltInsCannotBeDeleted) {
  Process p(dir_ / "stats.db", clock_);
  p.store->create_blocking(custom("mine"));
  EXPECT_FALSE(p.store->delete_category_blocking("finance"));
  EXPECT_TRUE(p.store->get_blocking("finance"));
  EXPECT_FALSE(p.store->delete_category_blocking("absent"));
  EXPECT_TRUE(p.store->delete_category_blocking("mine"));
  EXPECT_FALSE(p.store->get_blocking("mine"));
}

TEST_F(CategoryTest, ToggledCategoryReachesTheCacheOnReload) {
  Process p(dir_ / "stats.db", clock_);
  auto toggled = p.store->toggle_blocking("finance");
  ASSERT_TRUE(toggled);
  EXPECT_TRUE(toggled->enabled);
  const auto version = p.cache->version();
  EXPECT_FALSE(p.cache->get_category("finance"));
  p.cache->reload_blocking();
  EXPECT_EQ(p.cache->version(), version + 1);
  EXPECT_EQ(p.cache->get_category("finance")->id, "finance");
  EXPECT_FALSE(p.cache->get_category("legal"));  // disabled
  EXPECT_FALSE(p.store->toggle_blocking("absent"));
}

// Dashboard edits and pulled categories reach the gateway's cache at its
// next change check (the change-check thread runs one every 3 s), without a
// restart; readers only ever read the snapshot.
TEST_F(CategoryTest, EditsElsewhereReachTheCacheAtTheNextChangeCheck) {
  Process gateway(dir_ / "stats.db", clock_);
  Process dashboard(dir_ / "stats.db", clock_);
  int reloads = 0;
  gateway.cache->add_reload_listener([&] { ++reloads; });

  EXPECT_FALSE(gateway.cache->check_for_changes_blocking());  // nothing changed
  clock_.advance(10);
  dashboard.store->update_blocking("legal", bj::object{{"enabled", true}, {"model_main", "law-model"}});
  EXPECT_FALSE(gateway.cache->get_category("legal"));  // a read never checks
  EXPECT_TRUE(gateway.cache->check_for_changes_blocking());
  ASSERT_TRUE(gateway.cache->get_category("legal"));
  EXPECT_EQ(gateway.cache->get_category("legal")->model_main, "law-model");

  Category pulled = custom("web_cat");
  pulled.enabled = true;
  clock_.advance(1);
  dashboard.store->create_blocking(pulled);
  gateway.cache->check_for_changes_blocking();
  EXPECT_EQ(gateway.cache->enabled_categories()->size(), 2u);

  dashboard.store->delete_category_blocking("web_cat");
  gateway.cache->check_for_changes_blocking();
  EXPECT_EQ(gateway.cache->enabled_categories()->size(), 1u);
  EXPECT_FALSE(gateway.cache->check_for_changes_blocking());
  EXPECT_EQ(reloads, 3);
}

// Readers on the event loop never touch the database: with the connection
// closed, reads still answer from the snapshot, and the failed check keeps it.
TEST_F(CategoryTest, ReadsComeFromTheSnapshotAndAFailedCheckKeepsIt) {
  Process gateway(dir_ / "stats.db", clock_);
  gateway.store->update_blocking("legal", bj::object{{"enabled", true}});
  gateway.cache->reload_blocking();
  gateway.stats.close_blocking();
  ASSERT_TRUE(gateway.cache->get_category("legal"));
  EXPECT_FALSE(gateway.cache->check_for_changes_blocking());
  EXPECT_TRUE(gateway.cache->get_category("legal"));
}

// A listener that names its loop runs there, never on the reloading thread,
// and not at all once its handle is gone.
TEST_F(CategoryTest, LoopListenersRunOnTheirLoopUntilTheirHandleIsGone) {
  Process p(dir_ / "stats.db", clock_);
  boost::asio::io_context loop;
  std::vector<std::thread::id> ran_on;
  auto handle = p.cache->add_reload_listener(loop.get_executor(), [&] {
    ran_on.push_back(std::this_thread::get_id());
    throw std::runtime_error("listener failure stays on the loop");
  });
  std::thread reloader([&] { p.cache->reload_blocking(); });
  reloader.join();
  EXPECT_TRUE(ran_on.empty());  // posted, not run by the reloading thread
  EXPECT_EQ(loop.poll(), 1u);
  EXPECT_EQ(ran_on, std::vector<std::thread::id>{std::this_thread::get_id()});

  handle.close();
  p.cache->reload_blocking();
  loop.restart();
  EXPECT_EQ(loop.poll(), 0u);
}

TEST_F(CategoryTest, OldTableMovesItsSingleBackupIntoTheList) {
  {
    SQLite::Database db(dir_ / "stats.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(R"(CREATE TABLE categories (id TEXT PRIMARY KEY, display_name TEXT NOT NULL,
        description TEXT DEFAULT '', compact_prompt TEXT DEFAULT '', classification_prompt TEXT DEFAULT '',
        model_main TEXT DEFAULT '', model_backup TEXT DEFAULT '', scheduling_mode TEXT DEFAULT 'failover',
        enabled INTEGER DEFAULT 0, is_builtin INTEGER DEFAULT 0, priority INTEGER DEFAULT 50,
        cooldown INTEGER DEFAULT 600, created_at REAL NOT NULL, updated_at REAL NOT NULL))");
    db.exec(R"(INSERT INTO categories (id, display_name, model_backup, enabled, created_at, updated_at)
               VALUES ('old', 'Old', 'backup-model', 1, 1, 1))");
  }
  Process p(dir_ / "stats.db", clock_);
  auto old = p.store->get_blocking("old");
  EXPECT_EQ(old->model_backups, (bj::array{"backup-model"}));
  EXPECT_EQ(old->queue_timeout, 300);
  EXPECT_EQ(old->model_main_provider, "");
  EXPECT_EQ(p.store->count_blocking(), 12);
}

TEST(CategoryInstancesTest, GetterNamesTheMissingCacheUntilInstalled) {
  auto failure = [] {
    try {
      get_category_cache();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  EXPECT_EQ(failure(), "CategoryCache not initialized");
  TempDir dir;
  StatsStore stats(dir / "stats.db");
  stats.init_blocking();
  auto store = std::make_shared<CategoryStore>(stats.db());
  store->init_table_blocking();
  auto cache = std::make_shared<CategoryCache>(store);
  cache->load_blocking();
  install_category_cache(cache.get());
  EXPECT_EQ(&get_category_cache(), cache.get());
  install_category_cache(nullptr);
  EXPECT_EQ(failure(), "CategoryCache not initialized");
}

}  // namespace
}  // namespace lumaro::stats
