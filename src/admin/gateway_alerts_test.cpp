// The overview's warnings from the gateway's state: which main models count
// as failing from the gateway's live figures, the cause each names, and the
// port move recorded in port.state.
#include "admin/gateway_alerts.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/temp_dir.h"

namespace lumaro::admin {
namespace {

namespace bj = boost::json;

// Two providers of one model (flash's) and one of the classifier's.
config::AppConfig alert_config() {
  // Flash and pro share m-ref, which both the refused and spare providers serve. The classifier's
  // m-den comes only from denied. Medium is left empty.
  config::AppConfig cfg;
  cfg.models.classifier = "m-den";
  cfg.models.flash = "m-ref";
  cfg.models.pro = "m-ref";
  cfg.models.medium = "";
  cfg.providers.set("refused", bj::object{{"openai_url", "http://127.0.0.1:9"}, {"models", bj::array{"m-ref"}}});
  cfg.providers.set("spare", bj::object{{"openai_url", "http://127.0.0.1:10"}, {"models", bj::array{"m-ref"}}});
  cfg.providers.set("denied", bj::object{{"openai_url", "http://127.0.0.1:11"}, {"models", bj::array{"m-den"}}});
  return cfg;
}

// One model's live figures as /_service/stats gives them.
bj::object figures(const char* provider, const char* model, std::int64_t failures, double last_success,
                   const char* type = "", double failed_at = 0) {
  // A last_success of 0 stands for no success since the gateway started. The failure record, with
  // its fixed address and refused-connection message, is added only when a type is given. With the
  // default empty type, last_failure stays null and failed_at is unused.
  bj::object m{{"model", model},
               {"provider", provider},
               {"failures_since_success", failures},
               {"last_success_at", last_success},
               {"last_failure", nullptr}};
  if (*type)
    m["last_failure"] = bj::object{
        {"timestamp", failed_at}, {"type", type}, {"address", "http://127.0.0.1:9"}, {"message", "Connection refused"}};
  return m;
}

// The cases run against one config, so every expectation below assumes flash and pro both use
// m-ref and the classifier uses m-den.
TEST(GatewayAlerts, AMainModelFailsWhenItsCallsSinceItsLastSuccessAllFailed) {
  const config::AppConfig cfg = alert_config();
  struct Case {
    const char* name;
    bj::object live;
    std::vector<FailingMainModel> failing;
  };
  // A ConnectError with the refused-connection message yields the refused form, with the address
  // that figures() writes.
  const std::string refused = "连接被拒绝 http://127.0.0.1:9";
  // The cases trace the rule. 1 failure with last_success 0 counts at once; 2 failures after a
  // success at 100 do not, and 3 do. A failure count of 0 clears it. A success on spare for the
  // same model clears refused's 4 failures. The model other is ignored even with 5 failures,
  // because no role uses it.
  const Case cases[] = {
      {"one failure, never a success: flash and pro share the model",
       {{"refused:m-ref", figures("refused", "m-ref", 1, 0, "ConnectError", 50)}},
       {{"flash", "m-ref", "refused", refused}, {"pro", "m-ref", "refused", refused}}},
      {"two failures after a success: a passing fault",
       {{"refused:m-ref", figures("refused", "m-ref", 2, 100, "ConnectError", 200)}},
       {}},
      {"three failures after a success",
       {{"refused:m-ref", figures("refused", "m-ref", 3, 100, "ConnectError", 200)}},
       {{"flash", "m-ref", "refused", refused}, {"pro", "m-ref", "refused", refused}}},
      {"the newest call succeeded", {{"refused:m-ref", figures("refused", "m-ref", 0, 300, "ConnectError", 200)}}, {}},
      {"another provider of the model served it since",
       {{"refused:m-ref", figures("refused", "m-ref", 4, 0, "ConnectError", 200)},
        {"spare:m-ref", figures("spare", "m-ref", 0, 300)}},
       {}},
      {"the classifier's key refused; a model nobody calls is not judged",
       {{"denied:m-den", figures("denied", "m-den", 2, 0, "http_401", 60)},
        {"x:other", figures("x", "other", 5, 0, "ConnectError", 1)}},
       {{"classifier", "m-den", "denied", "Provider 拒绝了 API Key (401)"}}},
      {"no calls yet", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is compared element by element with the defaulted operator==, so the roles must
    // come out in role order.
    EXPECT_EQ(failing_main_models(cfg, c.live), c.failing);
  }
  // A role whose main model no provider serves has its own alert.
  config::AppConfig unserved = cfg;
  // Pointing pro at a model no provider lists drops pro from this list. Flash still appears, on
  // the same failing figures.
  unserved.models.pro = "m-gone";
  const bj::object live{{"refused:m-ref", figures("refused", "m-ref", 1, 0, "ConnectError", 50)}};
  EXPECT_EQ(failing_main_models(unserved, live),
            (std::vector<FailingMainModel>{{"flash", "m-ref", "refused", refused}}));
}

TEST(GatewayAlerts, EachFailureNamesItsCause) {
  struct Case {
    const char* type;
    const char* message;
    const char* cause;
  };
  const Case cases[] = {
      {"ConnectError", "Connection refused", "连接被拒绝 http://127.0.0.1:9"},
      {"ConnectError", "Host not found (authoritative)",
       "无法连接 http://127.0.0.1:9（Host not found (authoritative)）"},
      {"ConnectTimeout", "", "连接超时 http://127.0.0.1:9"},
      {"ReadTimeout", "", "等待回答超时 http://127.0.0.1:9"},
      {"http_401", "", "Provider 拒绝了 API Key (401)"},
      {"http_503", "", "Provider 返回 HTTP 503"},
      {"RemoteProtocolError", "Server disconnected", "RemoteProtocolError http://127.0.0.1:9：Server disconnected"},
  };
  // Each case builds the failure object directly with the same address, so only type and message
  // decide the cause. The two ConnectError rows show the message choosing between the refused form
  // and the generic one.
  for (const Case& c : cases)
    EXPECT_EQ(failure_cause(bj::object{{"type", c.type}, {"address", "http://127.0.0.1:9"}, {"message", c.message}}),
              c.cause)
        << c.type;
}

TEST(GatewayAlerts, APortMoveCountsWhileTheGatewayIsConfiguredWhereItMoved) {
  struct Case {
    const char* record;  // nullptr: no port.state
    int configured;
    std::optional<int> from;
  };
  // A moved_from yields the move when the configured port equals allocated_port. Each of these
  // yields nothing: the same record with another configured port, a record without moved_from,
  // unparsable text, and a missing file.
  const Case cases[] = {
      {"allocated_port: 8789\nmoved_from: 8788\nstatus: active\n", 8789, 8788},
      {"allocated_port: 8789\nmoved_from: 8788\nstatus: active\n", 8790, std::nullopt},
      {"allocated_port: 8789\nstatus: active\n", 8789, std::nullopt},
      {"allocated_port: [\n", 8789, std::nullopt},
      {nullptr, 8789, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record ? c.record : "(none)");
    // A fresh directory per case keeps one case's port.state from reaching the next.
    base::TempDir dir;
    if (c.record) base::files::atomic_write_blocking(dir / "port.state", c.record);
    auto move = port_move_blocking(dir.path(), c.configured);
    // ASSERT ends the case before move is dereferenced when its presence differs from the
    // expectation. The to field must equal the configured port.
    ASSERT_EQ(move.has_value(), c.from.has_value());
    if (move) {
      EXPECT_EQ(move->from, *c.from);
      EXPECT_EQ(move->to, c.configured);
    }
  }
}

}  // namespace
}  // namespace lumaro::admin
