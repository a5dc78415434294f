#include "router/dispatcher.h"

#include "router/router_testing.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace lumaro::router {
namespace {

using testing::make_config;
using testing::TableSlotLoad;

stats::Category category(std::string id, std::string main, std::string provider = "", std::string backup = "") {
  stats::Category c;
  c.id = std::move(id);
  c.model_main = std::move(main);
  c.model_main_provider = std::move(provider);
  c.model_backup = std::move(backup);
  c.enabled = true;
  c.main_max_concurrent = 3;
  c.backup_max_concurrent = 1;
  return c;
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    auto load = std::make_unique<TableSlotLoad>();
    load_ = load.get();
    CategorySource source{
        [this](std::string_view id) -> std::optional<stats::Category> {
          for (const auto& c : enabled_)
            if (c.id == id) return c;
          return std::nullopt;
        },
        [this] {
          if (broken_) throw std::runtime_error("database is locked");
          return std::make_shared<const std::vector<stats::Category>>(enabled_);
        },
        {},
    };
    dispatcher_ = std::make_unique<Dispatcher>(clock_, std::move(load), std::move(source));
    dispatcher_->semantic_cache().initialize();
  }

  base::FakeClock clock_;
  TableSlotLoad* load_ = nullptr;
  std::vector<stats::Category> enabled_;
  bool broken_ = false;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(DispatcherTest, InvalidationRaisesTheVersionEmptiesCachesAndSyncsSlots) {
  int exact_clears = 0;
  dispatcher_->set_exact_cache_clear([&] {
    // Runs under the state lock, which is re-entrant for its owner.
    std::lock_guard again(dispatcher_->state_lock());
    ++exact_clears;
  });
  auto with_backups = category("code", "cm");
  with_backups.model_backups = boost::json::array{"extra"};
  auto disabled = category("off", "om");
  disabled.enabled = false;
  enabled_ = {category("fin", "fm", "OpenRouter", "fb"), category("law", ""), with_backups, disabled};
  dispatcher_->semantic_cache().store("Write a sorting function", "simple");

  dispatcher_->invalidate_category_cache();
  dispatcher_->invalidate_category_cache();

  EXPECT_EQ(dispatcher_->cache_version(), 2u);
  EXPECT_EQ(exact_clears, 2);
  EXPECT_EQ(dispatcher_->semantic_cache().size(), 0u);
  using R = TableSlotLoad::Registered;
  const std::vector<R> once = {{"fm", "fin", 3, "openrouter"}, {"fb", "fin", 1, ""}, {"cm", "code", 3, ""}};
  std::vector<R> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(load_->registered, twice);
}

TEST_F(DispatcherTest, FailedSlotSyncStillInvalidates) {
  broken_ = true;
  dispatcher_->semantic_cache().store("Write a sorting function", "simple");
  dispatcher_->invalidate_category_cache();
  EXPECT_EQ(dispatcher_->cache_version(), 1u);
  EXPECT_EQ(dispatcher_->semantic_cache().size(), 0u);
  EXPECT_TRUE(load_->registered.empty());
}

TEST_F(DispatcherTest, RetryChoiceUsesTheCategorySource) {
  auto cfg = make_config();
  enabled_ = {category("fin", "fm", "", "fb")};
  RoutingContext ctx;
  EXPECT_EQ(dispatcher_->get_backup_entry_for_request(cfg, "fm", "fin", "", ctx), (BackupChoice{"fb", ""}));
  EXPECT_EQ(dispatcher_->get_backup_entry_for_request(cfg, "fm", "other", "", ctx), BackupChoice{});
}

// A process without categories (no source, or one that has none loaded)
// still empties its caches.
TEST(DispatcherWithoutCategories, InvalidationEmptiesOnlyTheCaches) {
  base::FakeClock clock;
  for (CategorySource source : {CategorySource{}, CategorySource{{}, [] { return CategorySnapshot(); }, {}}}) {
    auto load = std::make_unique<TableSlotLoad>();
    TableSlotLoad* registered = load.get();
    Dispatcher dispatcher(clock, std::move(load), std::move(source));
    dispatcher.invalidate_category_cache();
    EXPECT_EQ(dispatcher.cache_version(), 1u);
    EXPECT_TRUE(registered->registered.empty());
  }
}

TEST(ModalityFilter, DeclaredModalitiesOnly) {
  auto cfg = make_config(R"({
    "p": {"models": ["vision", "omni", "bare"],
          "model_capabilities": {"vision": {"image": true, "audio": false}, "omni": {"image": true, "audio": true}}},
    "q": {"models": ["vision"], "model_capabilities": {"vision": {"image": true, "audio": true}}}
  })");
  struct Case {
    const char* model;
    const char* provider;
    Modalities modalities;
    bool passes;
  };
  const Case cases[] = {
      {"vision", "", {"image"}, true},
      {"vision", "", {"image", "audio"}, false},  // one missing modality fails the set
      {"vision", "q", {"image", "audio"}, true},  // the preferred provider's declaration decides
      {"omni", "", {"image", "audio"}, true},
      {"bare", "", {"image"}, false},  // no capability entry: unknown fails
      {"nowhere", "", {"document"}, false},
      {"nowhere", "", {}, true},  // every model passes a text request
  };
  for (const auto& c : cases)
    EXPECT_EQ(supports_request_modalities(cfg, c.model, c.provider, c.modalities), c.passes)
        << c.model << "@" << c.provider;
}

}  // namespace
}  // namespace lumaro::router
