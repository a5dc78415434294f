// The program's own application-configuration services: the registry seam
// without the platform (the built-in tables serve), and the services not
// provided yet.
#include <gtest/gtest.h>

#include "auto_config/builtin_app_services.h"
#include "base/run_coro.h"
#include "base/temp_dir.h"
#include "stats/entry.h"

namespace lumaro::auto_config::services {
namespace {

// A registry client on an empty home without a signed-in account: it sends
// nothing and serves the built-in tables.
RegistryOptions offline(const base::TempDir& home) {
  // Home and session folder both sit inside the temporary folder, so no earlier sync cache or
  // sign-in is found, and the registry address uses the reserved .invalid domain, which never
  // resolves.
  RegistryOptions o;
  o.registry_url = "https://registry.invalid";
  o.platform.home = home.path();
  o.session_dir = home / "data";
  return o;
}

// With nothing ever synced the status reads "never" and the listing is the built-in catalogue; its
// size and its first and last ids are pinned, so adding or reordering a built-in app means
// updating this test.
TEST(BuiltinAppServices, RegistryServesTheBuiltInTables) {
  base::TempDir home;
  PlatformRegistryClient registry(offline(home));
  EXPECT_EQ(registry.sync_status_blocking().at("status"), "never");
  const auto apps = registry.list_apps_blocking();
  ASSERT_EQ(apps.size(), 21u);
  EXPECT_EQ(apps.front().id, "claude-code");
  EXPECT_EQ(apps.back().id, "codebuddy");

  EXPECT_EQ(registry.builtin_config_method("hermes-agent"), "cli");
  EXPECT_EQ(registry.builtin_config_method("no-such-app"), std::nullopt);

  auto script = registry.get_script_blocking("claude-code", "cli");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->app_id, "claude-code");
  EXPECT_NE(script->override_for("openai"), nullptr);
  // An app present in the catalogue yet without a built-in script answers empty from both
  // get_script_blocking and builtin_script.
  EXPECT_FALSE(registry.get_script_blocking("cherry-studio", "file"));

  auto raw = registry.builtin_script("copilot-chat");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->at("protocol_overrides").as_object().contains("anthropic"));
  EXPECT_FALSE(registry.builtin_script("cherry-studio"));
}

// An empty fallback method still finds the built-in script; the override rewrites the first config
// file's template, and a protocol the script has no variant for yields std::nullopt instead of the
// unchanged script.
TEST(BuiltinAppServices, ProtocolVariantAppliedOnlyWhenTheScriptHasOne) {
  base::TempDir home;
  PlatformRegistryClient registry(offline(home));
  DeclarativeConfigExecutor executor;
  auto script = registry.get_script_blocking("claude-code", "");
  ASSERT_TRUE(script);
  auto varied = executor.apply_protocol_override(*script, "openai");
  ASSERT_TRUE(varied);
  ASSERT_FALSE(varied->config_files.empty());
  EXPECT_TRUE(varied->config_files.at(0).template_.contains("env.ANTHROPIC_AUTH_TOKEN"));
  EXPECT_NE(varied->config_files.at(0).template_, script->config_files.at(0).template_);
  EXPECT_FALSE(executor.apply_protocol_override(*script, "responses"));
}

// The router's failure result echoes the app id and entry id it was given, lists NOT_PROVIDED as
// its first error, and its config mode reads "none".
TEST(BuiltinAppServices, MissingServicesSaySoAndNeverSucceed) {
  stats::Entry entry;
  entry.id = "e1";
  UnavailableStrategyRouter router;
  auto result = base::run_coro(router.route("claude-code", entry, false, "auto"));
  EXPECT_EQ(result.at("success"), false);
  EXPECT_EQ(result.at("app_id"), "claude-code");
  EXPECT_EQ(result.at("entry_id"), "e1");
  EXPECT_EQ(result.at("errors").as_array().at(0), NOT_PROVIDED);
  EXPECT_EQ(base::run_coro(router.get_config_mode("claude-code")).at("mode"), "none");

  EmptyPromptStore prompts;
  EXPECT_TRUE(prompts.list_prompts_blocking().empty());
  EXPECT_FALSE(prompts.get_prompt_blocking("claude-code"));
}

}  // namespace
}  // namespace lumaro::auto_config::services
