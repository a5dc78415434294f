#include "router/provider_choice.h"

#include "router/router_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace lumaro::router {
namespace {

using testing::make_config;

TEST(RoleForModel, LookupTable) {
  auto cfg = make_config();
  cfg.models.flash = "shared";
  cfg.models.flash_provider = "fp";
  cfg.models.pro = "shared";
  cfg.models.pro_provider = "pp";
  cfg.models.classifier = "cls";
  cfg.models.medium = "";
  cfg.models.flash_backups = {{"x", "bk"}};
  cfg.models.pro_backups = {{"y", "bk"}, {"", "pro-only"}};
  cfg.models.medium_backup = "legacy";

  struct Case {
    const char* model;
    const char* provider;
    std::optional<std::string> role;
  };
  const Case cases[] = {
      {"shared", "", "pro"},                                   // pro is asked before flash
      {"shared", "FP", "flash"},                               // a provider prefers the role bound to it
      {"shared", "other", "pro"},                              // an unmatched provider falls back to the first
      {"cls", "", "classifier"},    {"bk", "", "pro"},         // backup lists, pro first
      {"BK", "x", "flash"},                                    // backup names compare lower-cased
      {"pro-only", "", "pro"},      {"legacy", "", "medium"},  // legacy single backups last
      {"nobody", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_role_for_model(cfg, c.model, c.provider), c.role) << c.model << "@" << c.provider;
}

// "fm" is the flash main at "home"; home, alt1 and alt2 list it in that order,
// "closed" is never open, only alt1 declares images for it.
struct ChoiceWorld {
  ChoiceWorld() {
    cfg = make_config(R"({
      "home": {"models": ["fm", "bm"]},
      "alt1": {"models": ["fm", "free"], "model_capabilities": {"fm": {"image": true}}},
      "alt2": {"models": ["fm", "bm", "free"]},
      "closed": {"models": ["fm", "free"], "time_control": {"hours": []}}
    })");
    cfg.models.flash = "fm";
    cfg.models.flash_provider = "home";
    cfg.models.pro_backups = {{"alt2", "bm"}};
  }
  virtual ~ChoiceWorld() = default;
  std::string choose(std::string_view model, std::string_view preferred = {}, const Modalities& m = {}) {
    return select_healthy_provider(EndpointChecks(cfg, cooldowns, clock, m, &addresses), model, preferred);
  }
  void cool(std::initializer_list<const char*> providers, const char* model = "fm") {
    for (auto p : providers) cooldowns.activate_provider_cooldown(p, model, 60);
  }

  // Providers without an address for the request's protocol.
  void without_address(std::initializer_list<const char*> providers) {
    addresses = [none = std::vector<std::string>(providers.begin(), providers.end())](
                    const config::AppConfig&, std::string_view, std::string_view provider) {
      return std::find(none.begin(), none.end(), provider) == none.end();
    };
  }

  config::AppConfig cfg;
  base::FakeClock clock;
  CooldownRegistry cooldowns{clock};
  AddressCheck addresses;  // unset: every provider has an address
};

class ProviderChoiceTest : public ::testing::Test, public ChoiceWorld {};

TEST_F(ProviderChoiceTest, SelectionTable) {
  struct Case {
    const char* name;
    std::function<void(ChoiceWorld&)> setup;
    const char* model;
    const char* preferred;
    Modalities modalities;
    const char* expected;
  };
  const Case cases[] = {
      {"home provider", [](auto&) {}, "fm", "", {}, "home"},
      {"usable preferred provider", [](auto&) {}, "fm", "alt2", {}, "alt2"},
      {"preferred is returned as configured", [](auto&) {}, "fm", "ALT2", {}, "alt2"},
      {"preferred that does not list the model", [](auto&) {}, "bm", "alt1", {}, "alt2"},
      {"cooled preferred", [](auto& t) { t.cool({"alt2"}); }, "fm", "alt2", {}, "home"},
      {"home cooled: next in configuration order", [](auto& t) { t.cool({"home"}); }, "fm", "", {}, "alt1"},
      {"home and alt1 cooled",
       [](auto& t) {
         t.cool({"home", "alt1"});
       },
       "fm",
       "",
       {},
       "alt2"},
      {"all cooled: the home provider",
       [](auto& t) {
         t.cool({"home", "alt1", "alt2", "closed"});
       },
       "fm",
       "",
       {},
       "home"},
      {"all cooled, no home: first listing provider",
       [](auto& t) {
         t.cool({"alt1", "alt2", "closed"}, "free");
       },
       "free",
       "",
       {},
       "alt1"},
      {"home from a backup item", [](auto&) {}, "bm", "", {}, "alt2"},
      {"home outside its hours, others cooled",
       [](auto& t) {
         t.cfg.models.flash_provider = "closed";
         t.cool({"home", "alt1", "alt2"});
       },
       "fm",
       "",
       {},
       "home"},
      {"media: the provider that declares them", [](auto&) {}, "fm", "", {"image"}, "alt1"},
      {"media, capable provider cooled: the first open one",
       [](auto& t) { t.cool({"alt1"}); },
       "fm",
       "",
       {"image"},
       "home"},
      {"unknown model", [](auto&) {}, "nothing", "", {}, ""},
      {"preferred without an address", [](auto& t) { t.without_address({"alt2"}); }, "fm", "alt2", {}, "home"},
      {"home cooled, the next without an address",
       [](auto& t) {
         t.cool({"home"});
         t.without_address({"alt1"});
       },
       "fm",
       "",
       {},
       "alt2"},
  };
  for (const auto& c : cases) {
    ChoiceWorld t;
    c.setup(t);
    EXPECT_EQ(t.choose(c.model, c.preferred, c.modalities), c.expected) << c.name;
  }
}

TEST_F(ProviderChoiceTest, EveryProviderOutsideItsHoursGivesNone) {
  cfg = make_config(R"({"n1": {"models": ["fm"], "time_control": {"hours": []}},
                         "n2": {"models": ["fm"], "time_control": {"hours": []}}})");
  cfg.models.flash_provider = "n1";
  EXPECT_EQ(choose("fm"), "");
  EXPECT_EQ(choose("fm", "n2"), "");
}

TEST(PreferredProviderForLabel, LabelTable) {
  auto cfg = make_config();
  cfg.models.pro_provider = "pp";
  cfg.models.flash_provider = "fp";
  cfg.models.medium_provider = "mp";
  struct Case {
    const char* label;
    const char* provider;
  };
  const Case cases[] = {
      {"complex", "pp"},
      {"manual_pro", "pp"},
      {"entry_pro_only", "pp"},
      {"cache_complex", "pp"},
      {"auto_pro", "pp"},
      {"multimodal_pro", "pp"},
      {"simple", "fp"},
      {"manual_lite", "fp"},
      {"entry_flash_only", "fp"},
      {"cache_simple", "fp"},
      {"auto_flash", "fp"},
      {"multimodal_flash", "fp"},
      {"medium", "mp"},
      {"entry_mid_only", "mp"},
      {"cache_medium", "mp"},
      {"auto_medium", "mp"},
      {"multimodal_medium", "mp"},
      {"cat_finance", ""},
      {"cache_cat_legal", ""},
      {"entry_specific", ""},
      {"semcache_simple", ""},
      {"", ""},
      {"multimodal_no_model", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(preferred_provider_for_label(cfg, c.label), c.provider) << c.label;
}

struct BackupWorld : ChoiceWorld {
  BackupWorld() { cfg.models.pro_backups.clear(); }
  BackupChoice retry(std::string_view target, std::string_view category, std::string_view failed = {}) {
    return get_backup_entry_for_request(EndpointChecks(cfg, cooldowns, clock, modalities, &addresses), categories,
                                        target, category, failed);
  }
  Modalities modalities;
  CategoryLookup categories = [this](std::string_view id) -> std::optional<stats::Category> {
    if (id == "broken") throw std::runtime_error("cache not initialized");
    for (const auto& c : known)
      if (c.id == id) return c;
    return std::nullopt;
  };
  std::vector<stats::Category> known;
};

TEST(BackupEntry, RolePathTable) {
  struct Case {
    const char* name;
    std::vector<config::BackupEntry> backups;
    std::function<void(BackupWorld&)> setup;
    const char* target;
    const char* failed;
    BackupChoice expected;
  };
  const Case cases[] = {
      {"same model at another provider", {{"alt1", "fm"}}, [](auto&) {}, "fm", "home", {"fm", "alt1"}},
      {"the main itself is no backup", {{"", "fm"}}, [](auto&) {}, "fm", "home", {}},
      {"the main at its own provider is no backup", {{"home", "fm"}}, [](auto&) {}, "fm", "home", {}},
      {"uncooled first",
       {{"", "bm"}, {"alt1", "fm"}},
       [](auto& t) { t.cooldowns.activate_model_cooldown("bm", 60); },
       "fm",
       "home",
       {"fm", "alt1"}},
      {"cooled when nothing else",
       {{"", "bm"}},
       [](auto& t) { t.cooldowns.activate_model_cooldown("bm", 60); },
       "fm",
       "home",
       {"bm", ""}},
      {"never the failed endpoint", {{"alt2", "bm"}, {"alt1", "fm"}}, [](auto&) {}, "bm", "ALT2", {"fm", "alt1"}},
      {"outside its hours is never taken", {{"closed", "free"}}, [](auto&) {}, "fm", "home", {}},
      {"media the backup cannot take", {{"alt2", "bm"}}, [](auto& t) { t.modalities = {"image"}; }, "fm", "home", {}},
      {"a backup without an address is passed over",
       {{"alt1", "fm"}, {"alt2", "bm"}},
       [](auto& t) { t.without_address({"alt1"}); },
       "fm",
       "home",
       {"bm", "alt2"}},
      {"even when cooled ones are taken",
       {{"alt1", "fm"}},
       [](auto& t) {
         t.without_address({"alt1"});
         t.cooldowns.activate_model_cooldown("fm", 60, "alt1");
       },
       "fm",
       "home",
       {}},
  };
  for (const auto& c : cases) {
    BackupWorld t;
    t.cfg.models.flash_backups = c.backups;
    c.setup(t);
    EXPECT_EQ(t.retry(c.target, "finance", c.failed), c.expected) << c.name;
  }
}

TEST(BackupEntry, CategoryPathTable) {
  stats::Category cat;
  cat.id = "finance";
  cat.model_main = "cm";
  cat.model_backups = boost::json::array{"cb1", boost::json::object{{"model", "cb2"}, {"provider", "Alt2"}}};
  stats::Category legacy;
  legacy.id = "legal";
  legacy.model_main = "lm";
  legacy.model_backup = "lb";
  stats::Category self;
  self.id = "self";
  self.model_main = "sm";
  self.model_backups = boost::json::array{"sm", "sb"};

  struct Case {
    const char* name;
    std::function<void(BackupWorld&)> setup;
    const char* target;
    const char* category;
    const char* failed;
    BackupChoice expected;
  };
  const Case cases[] = {
      {"first backup", [](auto&) {}, "cm", "finance", "", {"cb1", ""}},
      {"cooled first is passed over",
       [](auto& t) { t.cooldowns.activate_provider_cooldown("x", "cb1", 60); },
       "cm",
       "finance",
       "",
       {"cb2", "alt2"}},
      {"all cooled: first again",
       [](auto& t) {
         t.cooldowns.activate_model_cooldown("cb1", 60);
         t.cooldowns.activate_model_cooldown("cb2", 60);
       },
       "cm",
       "finance",
       "",
       {"cb1", ""}},
      {"legacy single backup", [](auto&) {}, "lm", "legal", "", {"lb", ""}},
      {"the failed model itself is skipped", [](auto&) {}, "sm", "self", "", {"sb", ""}},
      {"the same model after a call to a named provider", [](auto&) {}, "sm", "self", "p9", {"sm", ""}},
      {"unknown category", [](auto&) {}, "cm", "nothing", "", {}},
      {"failing lookup", [](auto&) {}, "cm", "broken", "", {}},
      {"no category", [](auto&) {}, "cm", "", "", {}},
      {"a backup without an address is passed over",
       [](auto& t) { t.without_address({""}); },
       "cm",
       "finance",
       "",
       {"cb2", "alt2"}},
  };
  for (const auto& c : cases) {
    BackupWorld t;
    t.known = {cat, legacy, self};
    c.setup(t);
    EXPECT_EQ(t.retry(c.target, c.category, c.failed), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace lumaro::router
