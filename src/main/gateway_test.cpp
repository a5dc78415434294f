/*
 * Tests the gateway's entry points: run_gateway when the agreement callback declines, and the
 * start-up banner that format_banner builds from a configuration, along with bind_host's choice of
 * address. The decline test points the data directory at a temporary folder and installs a
 * configuration loaded from a file there before it calls run_gateway. The banner tests build an
 * AppConfig in memory and search the returned text for exact lines, so spacing and line breaks are
 * part of what they check.
 */
#include "main/gateway.h"

#include "base/temp_dir.h"
#include "config/config.h"

#include <gtest/gtest.h>

#include <fstream>

namespace lumaro::main {
namespace {

namespace fs = std::filesystem;

TEST(Gateway, DeclinedAgreementServesNothing) {
  base::TempDir temp{"lumaro-decline"};
  const fs::path& dir = temp.path();
  ::setenv("ONDOVA_SERVER_DATA_DIR", dir.c_str(), 1);
  // Port 0 leaves the choice of port to the system, should the gateway get as far as binding.
  std::ofstream(dir / "main.yaml") << "server: {host: 127.0.0.1, port: 0}\n";
  config::set_config_blocking(config::load_config_blocking(dir / "main.yaml"));
  int asked = 0;
  // The callback counts how often the agreement is asked for and declines it; the test then
  // requires exactly one question, a non-zero exit status and no stop token on disk.
  int status = run_gateway({.ensure_eula_accepted_blocking = [&] {
    ++asked;
    return false;
  }});
  EXPECT_EQ(asked, 1);
  EXPECT_NE(status, 0);
  EXPECT_FALSE(fs::exists(dir / ".stop_token"));
}

TEST(Gateway, BannerShowsLanAndLimits) {
  config::AppConfig cfg;
  cfg.server.host = "0.0.0.0";
  cfg.server.port = 8788;
  cfg.models.flash_backup = "fb";
  cfg.concurrency.queue_timeout = {{"simple", 60}};
  cfg.providers.set("p", boost::json::object{{"models", boost::json::array{"a", "b"}}});
  std::string banner = format_banner(cfg, "/data/user_config.yaml");
  EXPECT_NE(banner.find("  Listen:   http://127.0.0.1:8788 (LAN: 0.0.0.0)\n"), std::string::npos) << banner;
  EXPECT_NE(banner.find("  Claude:   POST /v1/messages\n  Hermes:   POST /v1/chat/completions\n"
                        "  Codex:    POST /v1/responses\n"),
            std::string::npos)
      << banner;
  EXPECT_NE(banner.find("    - p: 2 models\n"), std::string::npos);
  EXPECT_EQ(banner.find("user_config.yaml"), std::string::npos);  // no hint while a provider exists
  for (const char* role : {"  Classifier: ", "  Flash:      ", "  Pro:        "}) {
    EXPECT_NE(banner.find(role), std::string::npos) << role;
  }
  // This test sets only the backup's name; the concurrency limit of 2 and the 600 s cooldown in
  // this line are not set here.
  EXPECT_NE(banner.find("  Flash Backup: fb (max 2 concurrent, cooldown=600s)\n"), std::string::npos);
  // No classifier backup is configured, so its line must be absent.
  EXPECT_EQ(banner.find("Classifier Backup"), std::string::npos);
  // simple shows the 60 s set above; medium's 600 s and classification's 120 s are not set by this
  // test.
  EXPECT_NE(banner.find("    simple:          60s\n    medium:          600s\n"), std::string::npos);
  EXPECT_NE(banner.find("    classification: 120s\n"), std::string::npos);
}

TEST(Gateway, BannerShowsTheAddressBound) {
  struct Case {
    const char* host;
    const char* bound;
    const char* listen;
  };
  const Case cases[] = {
      {"", "127.0.0.1", "  Listen:   http://127.0.0.1:8788\n"},  // LU_HOST set but empty
      {"0.0.0.0", "0.0.0.0", "  Listen:   http://127.0.0.1:8788 (LAN: 0.0.0.0)\n"},
      {"192.168.1.20", "192.168.1.20", "  Listen:   http://192.168.1.20:8788\n"},
  };
  for (const auto& c : cases) {
    config::AppConfig cfg;
    cfg.server.host = c.host;
    cfg.server.port = 8788;
    EXPECT_EQ(bind_host(cfg), c.bound);
    std::string banner = format_banner(cfg, "/data/user_config.yaml");
    EXPECT_NE(banner.find(c.listen), std::string::npos) << banner;
  }
}

TEST(Gateway, BannerWithoutAProviderSaysWhereToAddOne) {
  config::AppConfig cfg;
  cfg.server.port = 8788;
  // With no provider, the banner names in full the configuration path passed here.
  const std::string banner = format_banner(cfg, "/home/u/.local/share/Lumaro/user_config.yaml");
  EXPECT_NE(banner.find("  Providers:   0 configured\n"
                        "    Add one on the dashboard's 设置 page (Ondova-Pro prints its address,\n"
                        "    by default http://127.0.0.1:8799/admin/dashboard) or under providers: in\n"
                        "    /home/u/.local/share/Lumaro/user_config.yaml\n"),
            std::string::npos)
      << banner;
}

}  // namespace
}  // namespace lumaro::main
