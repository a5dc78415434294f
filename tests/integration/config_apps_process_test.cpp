// Applying an app's configuration from the dashboard, the way the page does
// it: the dashboard served in this process over a home folder of the test's
// own, the script registry unreachable (the built-in scripts serve).

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/search_path.h"
#include "base/temp_dir.h"
#include "fakes/dashboard_under_test.h"
#include "fakes/entry_rows.h"
#include "fakes/pool_teardown.h"
#include "fakes/test_client.h"
#include "stats/entry_store.h"
#include "stats/stats_store.h"

namespace lumaro {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr const char* TOKEN = "svc-token";

class ConfigAppsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::DashboardUnderTestOptions options;
    options.service_token = TOKEN;
    options.web_url = "http://127.0.0.1:9";  // nothing listens: the built-in scripts serve
    options.home = home_.path();
    options.start = false;
    dash_ = std::make_unique<fakes::DashboardUnderTest>(options);
    {
      stats::StatsStore stats(dash_->data_dir() / "stats.db");
      stats.init_blocking();
      stats::EntryStore store(stats.db());
      store.init_table_blocking();
      store.create_blocking(fakes::entry_row("e-agents", "lu-agents-000000000001", "openai"));
      stats.close_blocking();
    }
    auto [ok, message] = dash_->server().start_blocking();
    ASSERT_TRUE(ok) << message;
  }

  bj::object apply(const std::string& app, bool dry_run) {
    auto r = fakes::call_local(dash_->port(), "POST", "/admin/config-apps/" + app + "/apply",
                               {{"X-Service-Token", TOKEN}, {"Content-Type", "application/json"}},
                               base::json::dump(bj::object{{"entry_id", "e-agents"}, {"dry_run", dry_run}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return base::json::parse_object(r.body).value_or(bj::object{});
  }

  base::TempDir home_;
  std::unique_ptr<fakes::DashboardUnderTest> dash_;
};

// An app whose program is not installed cannot be verified, whatever its
// script would check: every such app gets the same answer, and the
// configuration is written.
TEST_F(ConfigAppsProcess, AnAppWhoseProgramIsNotFoundIsNotVerified) {
  struct Case {
    const char* app;
    const char* program;
    const char* file;
  } cases[] = {
      {"claude-code", "claude", ".claude/settings.json"},
      {"codex-cli", "codex", ".codex/config.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    if (base::search_path::which_blocking(c.program)) GTEST_SKIP() << c.program << " is installed on this machine";
    const bj::object dry = apply(c.app, true);
    EXPECT_EQ(dry.at("success"), true) << base::json::dump(dry);
    EXPECT_EQ(base::json::dump(dry).find("未找到"), std::string::npos) << "a dry run verifies nothing";

    const bj::object applied = apply(c.app, false);
    EXPECT_EQ(applied.at("success"), true) << base::json::dump(applied);
    EXPECT_EQ(applied.at("warnings"),
              (bj::array{bj::string("未找到 " + std::string(c.program) + "，无法验证；配置已写入")}))
        << base::json::dump(applied);
    EXPECT_TRUE(!applied.contains("verification") || applied.at("verification").is_null()) << base::json::dump(applied);
    const std::string written = base::files::read_text_blocking(home_.path() / c.file).value_or("");
    EXPECT_NE(written.find("127.0.0.1"), std::string::npos) << written;
  }
}

}  // namespace
}  // namespace lumaro
