// What the overview warns about from the gateway's own state: main models
// whose recent calls all failed (from the gateway's live figures), with the
// cause a user can act on, and a service port that moved because another
// program held the recorded one. Stateless functions; any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace lumaro::admin {

// A main model's provider failed its recent calls: the role, the model, the
// provider of the newest failure and that failure's cause as a user reads it.
struct FailingMainModel {
  std::string role;
  std::string model;
  std::string provider;
  std::string cause;
  bool operator==(const FailingMainModel&) const = default;
};

// The cause of a failure as the live figures give it (`type`, `address`,
// `message`): "连接被拒绝 <address>", "Provider 拒绝了 API Key (401)", a
// time-out, or the kind and text for anything else.
std::string failure_cause(const boost::json::object& failure);

// Each role whose main model (served by a configured provider) has calls in
// `live_models` (the `models` of /_service/stats) and whose calls since its
// last success all failed: every one when it has not succeeded since the
// gateway started, else at least the last three. In role order.
std::vector<FailingMainModel> failing_main_models(const config::AppConfig& cfg, const boost::json::object& live_models);

// One "main_model_failing" alert per failing main model.
void add_failing_model_alerts(const std::vector<FailingMainModel>& failing, boost::json::array& alerts);

// The gateway's port moved away from one another program held: the record
// of port.state in `data_dir` names the port it moved from, and the gateway
// is configured on the port it moved to.
struct PortMove {
  int from = 0;
  int to = 0;
};
std::optional<PortMove> port_move_blocking(const std::filesystem::path& data_dir, int configured_port);
void add_port_move_alert(const PortMove& move, boost::json::array& alerts);

}  // namespace lumaro::admin
