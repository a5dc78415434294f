/*
 * Exercises RoleTargets through the flash role: failover-mode selection under cooldowns, provider
 * hours, media and legacy backups; failure counting, activation at the third failure and fail-back
 * once the cooldown length has run; load-balance overflow and shortest-queue choice; and the
 * status report. One RoleTargets borrows a fake clock, a cooldown registry on that clock and a
 * table slot load, so tests can move time and set cooldowns and load directly. The select and
 * balance helpers each run one selection.
 */
#include "router/role_targets.h"

#include "router/router_testing.h"

#include <gtest/gtest.h>

#include <functional>

namespace lumaro::router {
namespace {

using testing::make_config;
using testing::TableSlotLoad;

// flash: main "fm" at p1, backups "b1" (any provider) and "b2" at p2.
// Only b2 at p2 and "fm" at p1 declare images. "closed" is never open.
class RoleTargetsTest : public ::testing::Test {
 protected:
  RoleTargetsTest() {
    cfg_ = make_config(R"({
      "p1": {"models": ["fm", "b1"], "model_capabilities": {"fm": {"image": true}}},
      "p2": {"models": ["b1", "b2", "fm"], "model_capabilities": {"b2": {"image": true}}},
      "closed": {"models": ["fm", "b1", "b2"], "time_control": {"hours": []}}
    })");
    cfg_.models.flash = "fm";
    cfg_.models.flash_provider = "p1";
    cfg_.models.flash_backups = {{"", "b1"}, {"p2", "b2"}};
    cfg_.concurrency.flash_backup_cooldowns = {300, 900};
  }

  std::string select(const Modalities& modalities = {}) {
    RoutingContext ctx;
    // Preset so that an expected empty provider proves the selection overwrites it when it returns
    // the main.
    ctx.set_selected_backup_provider("stale");
    ctx.set_request_modalities(modalities);
    ctx.set_address_check(addresses_);
    std::string model = roles_.get_target_model(cfg_, "flash", ctx);
    provider_ = ctx.get_selected_backup_provider();
    return model;
  }
  std::string balance(const Modalities& modalities = {}) {
    RoutingContext ctx;
    ctx.set_selected_backup_provider("stale");
    ctx.set_request_modalities(modalities);
    ctx.set_address_check(addresses_);
    std::string model = roles_.resolve_lb_target(cfg_, "flash", ctx);
    provider_ = ctx.get_selected_backup_provider();
    return model;
  }
  // Seconds 0 leaves the cooldown at the role's length, which is the first flash cooldown entry,
  // 300.
  void fail(int times, std::string_view model = "fm", std::string_view provider = "p1", int seconds = 0) {
    for (int i = 0; i < times; ++i) roles_.activate_failover(cfg_, "flash", "HTTP 500", model, seconds, provider);
  }

  config::AppConfig cfg_;
  base::FakeClock clock_;
  CooldownRegistry cooldowns_{clock_};
  std::recursive_mutex lock_;
  TableSlotLoad load_;
  RoleTargets roles_{cooldowns_, clock_, lock_, load_};
  AddressCheck addresses_;  // the request's; unset: every provider has one
  std::string provider_;
};

TEST_F(RoleTargetsTest, FailoverModeSelectionTable) {
  const Modalities image{"image"};
  using Setup = std::function<void(config::AppConfig&, CooldownRegistry&)>;
  struct Case {
    const char* name;
    Setup setup;
    Modalities modalities;
    const char* model;
    const char* provider;
  };
  auto cool_all = [](config::AppConfig&, CooldownRegistry& c) {
    for (auto m : {"fm", "b1", "b2"}) c.activate_model_cooldown(m, 60);
  };
  // With nothing usable, a text request still gets the cooled main while an image request gets an
  // empty model; a main outside its provider's hours is not kept that way, even for text.
  const Case cases[] = {
      {"healthy main", [](auto&, auto&) {}, {}, "fm", ""},
      {"main cooled under any provider", [](auto&, auto& c) { c.activate_model_cooldown("fm", 60); }, {}, "b1", ""},
      {"main and first backup cooled",
       [](auto&, auto& c) {
         // Cooling the main only under its own provider is enough to skip it; with b1 cooled too,
         // b2 is chosen and its provider p2 is reported.
         c.activate_provider_cooldown("p1", "fm", 60);
         c.activate_model_cooldown("b1", 60);
       },
       {},
       "b2",
       "p2"},
      {"everything cooled, text: the cooled main", cool_all, {}, "fm", ""},
      {"everything cooled, image: nothing", cool_all, image, "", ""},
      {"main provider outside its hours", [](auto& cfg, auto&) { cfg.models.flash_provider = "closed"; }, {}, "b1", ""},
      {"main provider closed, backups cooled",
       [](auto& cfg, auto& c) {
         cfg.models.flash_provider = "closed";
         c.activate_model_cooldown("b1", 60);
         c.activate_model_cooldown("b2", 60);
       },
       {},
       "",
       ""},
      {"main provider closed, no backups",
       [](auto& cfg, auto&) {
         cfg.models.flash_provider = "closed";
         cfg.models.flash_backups.clear();
       },
       {},
       "",
       ""},
      {"image-capable main", [](auto&, auto&) {}, image, "fm", ""},
      {"main blocked by media: first capable backup", [](auto& cfg, auto&) { cfg.models.flash_provider = "p2"; }, image,
       "b2", "p2"},
      {"main blocked, capable backup cooled",
       [](auto& cfg, auto& c) {
         // At p2 the main declares no image support, b1 never does, and the capable b2 is cooled
         // at p2, so nothing is left.
         cfg.models.flash_provider = "p2";
         c.activate_model_cooldown("b2", 60, "p2");
       },
       image, "", ""},
      {"cooled main without backups still serves text",
       [](auto& cfg, auto& c) {
         cfg.models.flash_backups.clear();
         c.activate_model_cooldown("fm", 60);
       },
       {},
       "fm",
       ""},
      {"legacy single backup stands in for an empty list",
       [](auto& cfg, auto& c) {
         // This backup is used only because the list is empty; its upper-case name comes back
         // lower-cased.
         cfg.models.flash_backups.clear();
         cfg.models.flash_backup = "B1";
         c.activate_model_cooldown("fm", 60);
       },
       {},
       "b1",
       ""},
  };
  // Each case copies the config and builds its own registry and RoleTargets, so no cooldown,
  // override or failure count leaks into the next case.
  for (const auto& c : cases) {
    config::AppConfig cfg = cfg_;
    CooldownRegistry cooldowns(clock_);
    RoleTargets roles(cooldowns, clock_, lock_, load_);
    c.setup(cfg, cooldowns);
    RoutingContext ctx;
    ctx.set_selected_backup_provider("stale");
    ctx.set_request_modalities(c.modalities);
    EXPECT_EQ(roles.get_target_model(cfg, "flash", ctx), c.model) << c.name;
    EXPECT_EQ(ctx.get_selected_backup_provider(), c.provider) << c.name;
  }
}

TEST_F(RoleTargetsTest, CountingResetsOnSuccessAndActivatesAtThree) {
  // A success between failures restarts the count: two failures, a reset and one more leave 1,
  // below three, with nothing cooled.
  fail(2);
  roles_.reset_failover("flash");
  fail(1);
  EXPECT_EQ(roles_.state("flash").fail_count, 1);
  EXPECT_FALSE(roles_.state("flash").active);
  EXPECT_FALSE(cooldowns_.is_model_in_cooldown("fm"));

  fail(2);
  FailoverState st = roles_.state("flash");
  EXPECT_TRUE(st.active);
  EXPECT_EQ(st.fail_count, 3);
  EXPECT_EQ(st.failover_at, clock_.now());
  EXPECT_EQ(st.total_failover_count, 1);
  // The errored endpoint is cooled for the role's first cooldown length.
  EXPECT_EQ(cooldowns_.get_cooldown_remaining("fm", "p1"), 300);
  // The cooldown sits under the errored provider p1 only.
  EXPECT_FALSE(cooldowns_.is_model_in_cooldown("fm", "__default__"));

  // Reset leaves total_failover_count at 1.
  roles_.reset_failover("flash");
  EXPECT_FALSE(roles_.state("flash").active);
  EXPECT_EQ(roles_.state("flash").fail_count, 0);
  EXPECT_EQ(roles_.state("flash").total_failover_count, 1);
}

TEST_F(RoleTargetsTest, CallersCooldownAndRenewalFromTheThirdFailure) {
  // A non-zero seconds argument replaces the 300-second length.
  fail(3, "fm", "p1", 45);
  EXPECT_EQ(cooldowns_.get_cooldown_remaining("fm", "p1"), 45);
  clock_.advance(40);
  fail(1, "fm", "p1", 45);  // still active: renews the cooldown, keeps counting
  // Five seconds were left; the fourth failure restores the full 45 without a second activation.
  EXPECT_EQ(cooldowns_.get_cooldown_remaining("fm", "p1"), 45);
  EXPECT_EQ(roles_.state("flash").fail_count, 4);
  EXPECT_EQ(roles_.state("flash").total_failover_count, 1);
}

TEST_F(RoleTargetsTest, FailoverRoutesToBackupUntilTheCooldownLengthThenFailsBack) {
  fail(3);
  // The main's cooldown is under p1; the fail-over flag alone moves traffic.
  EXPECT_EQ(select(), "b1");
  // Fail-back comes exactly at the length: fail-over holds at 299 s and ends at 300 s.
  clock_.advance(299);
  EXPECT_EQ(select(), "b1");
  clock_.advance(1);
  // The selection itself ends the expired fail-over, clearing the flag and the count.
  EXPECT_EQ(select(), "fm");
  EXPECT_EQ(provider_, "");
  EXPECT_FALSE(roles_.state("flash").active);
  EXPECT_EQ(roles_.state("flash").fail_count, 0);
}

TEST_F(RoleTargetsTest, FractionalCooldownLengthsAreKept) {
  for (double length : {1.5, 0.5, 2.25}) {
    SCOPED_TRACE(length);
    // The clock keeps running across passes; each pass measures from its own third failure.
    cfg_.concurrency.flash_backup_cooldowns = {length, 900};
    roles_.reset_failover("flash");
    fail(3);
    EXPECT_TRUE(cooldowns_.is_model_in_cooldown("fm", "p1"));
    // At 0.1 s short of the length, both the cooldown and the fail-over hold; at 0.1 s past it,
    // both end, so fractions are not rounded.
    clock_.advance(length - 0.1);
    EXPECT_TRUE(cooldowns_.is_model_in_cooldown("fm", "p1"));
    EXPECT_EQ(select(), "b1");  // fail-over still in force
    clock_.advance(0.2);
    EXPECT_FALSE(cooldowns_.is_model_in_cooldown("fm", "p1"));
    EXPECT_EQ(select(), "fm");
    EXPECT_EQ(roles_.get_failover_status(cfg_).at("flash").at("cooldown_seconds"), length);
  }
}

TEST_F(RoleTargetsTest, RolesWithoutARealBackupNeverCount) {
  struct Case {
    const char* name;
    std::vector<config::BackupEntry> backups;
    std::string single;
  };
  const Case cases[] = {
      {"no backups", {}, ""},
      {"backup is the main without provider", {{"", "fm"}}, ""},
      {"backup is the main at the main's provider", {{"p1", "fm"}}, ""},
      {"legacy single backup equal to the main", {}, "fm"},
  };
  // Each case names only the main as backup, or no backup, so first_backup is empty and five
  // failures neither count nor cool fm; the count stays 0, so the cases need no reset.
  for (const auto& c : cases) {
    cfg_.models.flash_backups = c.backups;
    cfg_.models.flash_backup = c.single;
    EXPECT_EQ(first_backup(cfg_, "flash"), "") << c.name;
    fail(5);
    EXPECT_EQ(roles_.state("flash").fail_count, 0) << c.name;
    EXPECT_FALSE(cooldowns_.is_model_in_cooldown("fm")) << c.name;
  }
  // The same model at another provider is a real backup.
  cfg_.models.flash_backups = {{"", "fm"}, {"p2", "fm"}};
  // The first entry is skipped as the main itself, so the p2 entry becomes the first backup.
  EXPECT_EQ(first_backup(cfg_, "flash"), "fm");
}

class LoadBalanceTest : public RoleTargetsTest {
 protected:
  LoadBalanceTest() {
    cfg_.concurrency.scheduling_mode.set("flash", "load_balance");
    cfg_.models.flash_backups = {{"p1", "b1"}, {"p2", "b2"}};
  }
};

TEST_F(LoadBalanceTest, OverflowAndShortestQueueTable) {
  struct Case {
    const char* name;
    int main_free, b1_free, b2_free;
    int main_queue, b1_queue, b2_queue;
    const char* model;
    const char* provider;
  };
  // A main with a free slot wins. Otherwise the backup with most free slots wins, with ties going
  // to the shorter queue, then to list order. With nothing free, the shortest queue over main and
  // backups wins, with ties going to the main, then to the earlier backup. Example: all full with
  // queues 2, 2, 1 picks b2.
  const Case cases[] = {
      {"main has a free slot", 1, 5, 5, 0, 0, 0, "fm", ""},
      {"most free slots wins", 0, 1, 3, 0, 0, 0, "b2", "p2"},
      {"equal free slots: shorter queue", 0, 2, 2, 0, 4, 1, "b2", "p2"},
      {"equal free and queues: earlier", 0, 2, 2, 0, 1, 1, "b1", "p1"},
      {"all full: shortest queue", 0, 0, 0, 2, 2, 1, "b2", "p2"},
      {"all full: main wins ties", 0, 0, 0, 1, 1, 5, "fm", ""},
      {"all full: earlier backup wins ties", 0, 0, 0, 3, 1, 1, "b1", "p1"},
  };
  for (const auto& c : cases) {
    // Every key is listed because a missing one answers 2 free and 0 queued.
    load_.free = {{{"fm", "", "p1"}, c.main_free}, {{"b1", "", "p1"}, c.b1_free}, {{"b2", "", "p2"}, c.b2_free}};
    load_.queues = {{{"fm", "", "p1"}, c.main_queue}, {{"b1", "", "p1"}, c.b1_queue}, {{"b2", "", "p2"}, c.b2_queue}};
    EXPECT_EQ(balance(), c.model) << c.name;
    EXPECT_EQ(provider_, c.provider) << c.name;
  }
}

TEST_F(LoadBalanceTest, UnusableBackupsAreNeverChosen) {
  load_.free = {{{"fm", "", "p1"}, 0}, {{"b1", "", "p1"}, 1}, {{"b2", "", "p2"}, 5}};
  load_.queues = {{{"fm", "", "p1"}, 9}, {{"b1", "", "p1"}, 3}, {{"b2", "", "p2"}, 0}};
  // b2 has 5 free slots to b1's 1; only its cooldown hands the overflow to b1.
  cooldowns_.activate_provider_cooldown("p2", "b2", 60);
  EXPECT_EQ(balance(), "b1");  // overflow skips the cooled one

  // With b1 full too, the cooled b2 is skipped for both overflow and its queue of 0, leaving b1's
  // 3 ahead of the main's 9.
  load_.free[{"b1", "", "p1"}] = 0;
  EXPECT_EQ(balance(), "b1");  // so does the shortest queue
  cfg_.models.flash_backups = {{"closed", "b1"}, {"p2", "b2"}};
  // b1 at closed has no free entry, so it answers 2 free, yet its provider's hours keep it out.
  load_.queues[{"b1", "", "closed"}] = 0;
  EXPECT_EQ(balance(), "fm");  // b1 is outside its hours, b2 cooled
}

// A backup without an address for the request's protocol is never chosen,
// by fail-over nor by load balancing.
TEST_F(LoadBalanceTest, BackupsWithoutAnAddressAreNeverChosen) {
  // Only providers other than p1 have an address, which rules out b1 at p1 despite its 5 free
  // slots.
  addresses_ = [](const config::AppConfig&, std::string_view, std::string_view provider) { return provider != "p1"; };
  load_.free = {{{"fm", "", "p1"}, 0}, {{"b1", "", "p1"}, 5}, {{"b2", "", "p2"}, 1}};
  EXPECT_EQ(balance(), "b2");  // overflow
  load_.free = {{{"fm", "", "p1"}, 0}, {{"b1", "", "p1"}, 0}, {{"b2", "", "p2"}, 0}};
  load_.queues = {{{"fm", "", "p1"}, 9}, {{"b1", "", "p1"}, 0}, {{"b2", "", "p2"}, 3}};
  EXPECT_EQ(balance(), "b2");  // shortest queue
  cooldowns_.activate_provider_cooldown("p1", "fm", 60);
  EXPECT_EQ(balance(), "b2");  // the main cooled
  EXPECT_EQ(provider_, "p2");
  // Failover mode sends the request through get_target_model, whose backup walk also skips b1.
  cfg_.concurrency.scheduling_mode.set("flash", "failover");
  EXPECT_EQ(select(), "b2");  // fail-over
  EXPECT_EQ(provider_, "p2");
}

TEST_F(LoadBalanceTest, UnfitMainFallsToFirstUsableBackup) {
  // With no load table every slot answers 2 free; the cooled main gives way to the first backup,
  // b1 at p1.
  cooldowns_.activate_provider_cooldown("p1", "fm", 60);
  EXPECT_EQ(balance(), "b1");
  EXPECT_EQ(provider_, "p1");
  cooldowns_.activate_provider_cooldown("p1", "b1", 60);
  cooldowns_.activate_provider_cooldown("p2", "b2", 60);
  EXPECT_EQ(balance(), "fm");  // a text request keeps the cooled main
  EXPECT_EQ(balance({"image"}), "");
  // The main cooled under another provider than its own is not cooled here.
  clock_.advance(61);
  cooldowns_.activate_provider_cooldown("p2", "fm", 60);
  EXPECT_EQ(balance(), "fm");
}

TEST_F(LoadBalanceTest, RoleWithoutBackupsUsesFailoverSelection) {
  cfg_.models.flash_backups.clear();
  // A role without backups takes failover-mode selection, so the full main is still returned.
  load_.free = {{{"fm", "", "p1"}, 0}};
  EXPECT_EQ(balance(), "fm");
  EXPECT_EQ(provider_, "");
}

TEST_F(RoleTargetsTest, StatusReportsEveryRoleInOrder) {
  // The third failure cools fm at p1 for 300 s; 100 s later 200 remain, and b1's 50-second
  // cooldown makes b2 the current model.
  fail(3);
  clock_.advance(100);
  cooldowns_.activate_model_cooldown("b1", 50);
  auto status = roles_.get_failover_status(cfg_);
  ASSERT_EQ(status.size(), 4u);
  const char* order[] = {"classifier", "flash", "medium", "pro"};
  std::size_t i = 0;
  // Keys come in insertion order, which boost::json::object keeps.
  for (const auto& kv : status) EXPECT_EQ(kv.key(), order[i++]);

  const auto& flash = status.at("flash").as_object();
  const char* members[] = {"active",
                           "main_model",
                           "backup_model",
                           "current_model",
                           "scheduling_mode",
                           "fail_count",
                           "failover_at",
                           "cooldown_seconds",
                           "cooldown_remaining",
                           "total_failover_count",
                           "main_cooldown_remaining",
                           "backup_cooldown_remaining"};
  i = 0;
  for (const auto& kv : flash) EXPECT_EQ(kv.key(), members[i++]);
  EXPECT_EQ(flash.at("active"), true);
  EXPECT_EQ(flash.at("main_model"), "fm");
  EXPECT_EQ(flash.at("backup_model"), "b1");
  EXPECT_EQ(flash.at("current_model"), "b2");  // b1 cooled, so the next backup
  EXPECT_EQ(flash.at("scheduling_mode"), "failover");
  EXPECT_EQ(flash.at("fail_count"), 3);
  EXPECT_EQ(flash.at("cooldown_seconds"), 300);
  EXPECT_EQ(flash.at("cooldown_remaining"), 200);
  EXPECT_EQ(flash.at("main_cooldown_remaining"), 200);
  EXPECT_EQ(flash.at("backup_cooldown_remaining"), 50);

  const auto& medium = status.at("medium").as_object();
  // medium's main and backup come out empty in this config, and its cooldown length reads 600.
  EXPECT_EQ(medium.at("main_model"), "");
  EXPECT_EQ(medium.at("backup_model"), "");
  EXPECT_EQ(medium.at("cooldown_seconds"), 600);
  EXPECT_EQ(medium.at("backup_cooldown_remaining"), 0);

  // Reading the status after the cooldown length ends the fail-over.
  clock_.advance(200);
  // At 300 s the length has passed, so this read clears the flag and flash is back on fm, with
  // b1's cooldown also ended.
  status = roles_.get_failover_status(cfg_);
  EXPECT_EQ(status.at("flash").at("active"), false);
  EXPECT_EQ(status.at("flash").at("current_model"), "fm");
}

}  // namespace
}  // namespace lumaro::router
