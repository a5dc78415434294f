// A token the configuration agent makes on its own connection to the
// gateway's stats.db is accepted by the running gateway within its 3 s
// change check.

#include "agent_config/tools/ondova_tools.h"
#include "config/config.h"
#include "fakes/eventually.h"
#include "proxy_process.h"

#include <gtest/gtest.h>

namespace lumaro::proxytest {
namespace {

class AgentTokenProcess : public ProxyProcess {};

TEST_F(AgentTokenProcess, ARunningGatewayAcceptsAMadeTokenWithinThreeSeconds) {
  start();
  auto cfg = std::make_shared<config::AppConfig>();
  cfg->stats.db_path = (gw_->data_dir() / "stats.db").string();
  cfg->server.port = gw_->port();
  config::set_config_blocking(cfg);
  ASSERT_EQ(messages("lu-unknown-000000000099", ask()).status, 401);

  agent_config::tools::OndovaTools tools(std::make_shared<agent_config::tools::ToolContext>());
  const bj::object made = tools.token_create_blocking("anthropic", "");
  ASSERT_FALSE(made.contains("error")) << base::json::dump(made);
  EXPECT_EQ(base::json::get_string(made, "base_url"), gw_->base_url() + "/v1/");
  const std::string key = base::json::get_string(made, "api_key");

  int status = 0;
  EXPECT_TRUE(fakes::eventually([&] { return (status = messages(key.c_str(), ask()).status) == 200; }, 3)) << status;
}

}  // namespace
}  // namespace lumaro::proxytest
