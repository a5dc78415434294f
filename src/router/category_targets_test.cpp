/*
 * Tests CategoryTargets against a small configuration, a fake clock and a table-driven slot load.
 * Table cases cover fail-over and load-balance choice; further tests cover address filtering of
 * backups and how the failure counter turns into cooldowns. Each fail-over case builds its own
 * cooldown registry, so no cooldown leaks from one case to the next. Load-balance cases rewrite
 * the fixture's free-slot and queue tables in place. Time moves only through clock_.advance, which
 * is how cooldown expiry is shown.
 */
#include "router/category_targets.h"

#include "router/router_testing.h"

#include <gtest/gtest.h>

#include <functional>

namespace lumaro::router {
namespace {

using testing::make_config;
using testing::TableSlotLoad;

// Category "fin": main "cm", backups "b1", "b2", "b3". "b1" is served only by
// a provider that is never open.
class CategoryTargetsTest : public ::testing::Test {
 protected:
  CategoryTargetsTest() {
    // p1 serves cm and both open backups, while p2 serves only cm, so provider-scoped cooldowns of
    // cm can differ between them.
    cfg_ = make_config(R"({
      "p1": {"models": ["cm", "b2", "b3"]},
      "p2": {"models": ["cm"]},
      "closed": {"models": ["b1"], "time_control": {"hours": []}}
    })");
    cat_.id = "fin";
    cat_.model_main = "cm";
    cat_.model_backups = boost::json::array{"b1", "b2", "b3"};
  }
  // Uses the fixture's own cooldown registry, unlike the table cases.
  std::string resolve() {
    return targets_.resolve_category_model(EndpointChecks(cfg_, cooldowns_, clock_, none_), cat_);
  }
  // Each call counts one failure of `model` with a 600 s cooldown.
  void fail(int times, const char* model = "cm") {
    for (int i = 0; i < times; ++i) targets_.activate_category_failover(cat_, "HTTP 502", model, 600);
  }

  config::AppConfig cfg_;
  stats::Category cat_;
  base::FakeClock clock_;
  CooldownRegistry cooldowns_{clock_};
  std::recursive_mutex lock_;
  TableSlotLoad load_;
  CategoryTargets targets_{cooldowns_, lock_, load_};
  Modalities none_;
};

TEST_F(CategoryTargetsTest, FailoverModeTable) {
  using Setup = std::function<void(stats::Category&, CooldownRegistry&)>;
  struct Case {
    const char* name;
    Setup setup;
    const char* model;
  };
  const Case cases[] = {
      {"healthy main", [](auto&, auto&) {}, "cm"},
      {"main cooled: first backup inside its hours and not cooled",
       [](auto&, auto& c) { c.activate_model_cooldown("cm", 60); }, "b2"},
      {"second backup cooled too",
       [](auto&, auto& c) {
         c.activate_model_cooldown("cm", 60);
         // p1 is b2's only provider, so this cooldown makes b2 unusable.
         c.activate_provider_cooldown("p1", "b2", 60);
       },
       "b3"},
      {"no usable backup: the cooled main",
       [](auto&, auto& c) {
         // With every backup cooled, fail-over falls back to the main even though it is cooled.
         for (auto m : {"cm", "b2", "b3"}) c.activate_model_cooldown(m, 60);
       },
       "cm"},
      {"main bound to a provider, cooled elsewhere",
       [](auto& cat, auto& c) {
         cat.model_main_provider = "p1";
         c.activate_provider_cooldown("p2", "cm", 60);
       },
       "cm"},
      {"main bound to a provider, cooled there",
       [](auto& cat, auto& c) {
         // The upper-case name is lower-cased before the lookup, so it meets this lower-case
         // cooldown.
         cat.model_main_provider = "P1";
         c.activate_provider_cooldown("p1", "cm", 60);
       },
       "b2"},
      {"main's provider outside its hours", [](auto& cat, auto&) { cat.model_main_provider = "closed"; }, "b2"},
      {"legacy single backup",
       [](auto& cat, auto& c) {
         // An empty backup list with model_backup set still gives one backup, b3.
         cat.model_backups = boost::json::array{};
         cat.model_backup = "b3";
         c.activate_model_cooldown("cm", 60);
       },
       "b3"},
      {"no main model", [](auto& cat, auto&) { cat.model_main = ""; }, ""},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case keep one setup from carrying into the next.
    stats::Category cat = cat_;
    CooldownRegistry cooldowns(clock_);
    c.setup(cat, cooldowns);
    EXPECT_EQ(targets_.resolve_category_model(EndpointChecks(cfg_, cooldowns, clock_, none_), cat), c.model) << c.name;
  }
}

TEST_F(CategoryTargetsTest, LoadBalanceTable) {
  struct Case {
    const char* name;
    int main_free, b2_free, b3_free;
    int main_queue, b2_queue, b3_queue;
    const char* model;
  };
  const Case cases[] = {
      {"main has a free slot", 1, 0, 0, 0, 0, 0, "cm"},
      {"first backup with a free slot, not the one with most", 0, 1, 4, 0, 0, 0, "b2"},
      {"all full: strictly shorter queue", 0, 0, 0, 3, 2, 1, "b3"},
      {"all full: main wins ties", 0, 0, 0, 1, 1, 1, "cm"},
  };
  cat_.scheduling_mode = "load_balance";
  for (const auto& c : cases) {
    // Category slots are counted in the category's context, any provider.
    load_.free = {{{"cm", "fin", ""}, c.main_free},
                  {{"b1", "fin", ""}, 9},
                  {{"b2", "fin", ""}, c.b2_free},
                  {{"b3", "fin", ""}, c.b3_free}};
    // b1's empty queue would beat every other in the "all full" cases if b1 were usable.
    load_.queues = {{{"cm", "fin", ""}, c.main_queue},
                    {{"b1", "fin", ""}, 0},
                    {{"b2", "fin", ""}, c.b2_queue},
                    {{"b3", "fin", ""}, c.b3_queue}};
    EXPECT_EQ(resolve(), c.model) << c.name;  // b1 is outside its hours throughout
  }
}

// A backup without an address for the request's protocol is never chosen,
// by fail-over nor by load balancing.
TEST_F(CategoryTargetsTest, BackupsWithoutAnAddressAreNeverChosen) {
  // Only b2 has no address.
  const AddressCheck addresses = [](const config::AppConfig&, std::string_view model, std::string_view) {
    return model != "b2";
  };
  auto resolve_here = [&] {
    return targets_.resolve_category_model(EndpointChecks(cfg_, cooldowns_, clock_, none_, &addresses), cat_);
  };
  cat_.scheduling_mode = "load_balance";
  load_.free = {{{"cm", "fin", ""}, 0}, {{"b2", "fin", ""}, 5}, {{"b3", "fin", ""}, 1}};
  // b2 has more free slots but no address, so the overflow goes to b3.
  EXPECT_EQ(resolve_here(), "b3");  // overflow
  load_.free = {{{"cm", "fin", ""}, 0}, {{"b2", "fin", ""}, 0}, {{"b3", "fin", ""}, 0}};
  load_.queues = {{{"cm", "fin", ""}, 5}, {{"b2", "fin", ""}, 0}, {{"b3", "fin", ""}, 2}};
  // b2's queue of 0 is skipped; b3 at 2 beats the main at 5.
  EXPECT_EQ(resolve_here(), "b3");  // shortest queue
  cat_.scheduling_mode = "failover";
  cooldowns_.activate_model_cooldown("cm", 60);
  EXPECT_EQ(resolve_here(), "b3");  // fail-over
}

TEST_F(CategoryTargetsTest, ThirdFailureCoolsTheMainUnderItsBoundProviderToo) {
  cat_.model_main_provider = "P1";
  // Two failures leave the main in use.
  fail(2);
  EXPECT_EQ(targets_.state("fin").fail_count, 2);
  EXPECT_FALSE(targets_.state("fin").active);
  EXPECT_EQ(resolve(), "cm");

  fail(1);
  EXPECT_TRUE(targets_.state("fin").active);
  // Cooled under "__default__" and under the lower-cased bound provider.
  EXPECT_EQ(cooldowns_.get_cooldown_remaining("cm", "__default__"), 600);
  EXPECT_EQ(cooldowns_.get_cooldown_remaining("cm", "p1"), 600);
  EXPECT_EQ(resolve(), "b2");  // the bound main no longer stays in use

  targets_.reset_category_failover("fin");
  EXPECT_EQ(targets_.state("fin").fail_count, 0);
  EXPECT_FALSE(targets_.state("fin").active);
  EXPECT_EQ(resolve(), "b2");  // a reset does not lift the cooldown
  // After 600 s both cooldowns have run out and the main is chosen again.
  clock_.advance(600);
  EXPECT_EQ(resolve(), "cm");
}

TEST_F(CategoryTargetsTest, BackupFailuresAreCooledWithoutProvider) {
  cat_.model_main_provider = "p1";
  fail(3, "b2");
  EXPECT_TRUE(cooldowns_.is_model_in_cooldown("b2", "__default__"));
  // A single entry shows that a backup's failure is not cooled under the main's provider.
  EXPECT_EQ(cooldowns_.size(), 1u);
  // Failures count even for a category without backups.
  cat_.id = "solo";
  cat_.model_backups = boost::json::array{};
  // The count starts at one for this new category id.
  fail(1);
  EXPECT_EQ(targets_.state("solo").fail_count, 1);
}

}  // namespace
}  // namespace lumaro::router
