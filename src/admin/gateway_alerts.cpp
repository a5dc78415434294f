/*
 * Turns live gateway figures and saved port state into dashboard alerts. failing_main_models
 * matches each role's main model against the live per-model figures and counts failures newer than
 * the model's latest success. It names the newest failure's cause through failure_cause, and
 * add_failing_model_alerts turns each result into an error alert. port_move_blocking reads the
 * saved port record and reports a move only when the gateway is on the configured port it moved
 * to; add_port_move_alert turns that into a warning. The functions share no state and append to
 * arrays their callers own.
 */
#include "admin/gateway_alerts.h"

#include "base/json.h"
#include "base/text.h"
#include "config/port_state.h"

#include <fmt/format.h>

#include <algorithm>

namespace lumaro::admin {
namespace {

namespace bj = boost::json;

// Calls since the last success that make a model that once worked count as
// failing: fewer may be a passing fault.
constexpr std::int64_t FAILURES_AFTER_A_SUCCESS = 3;

double number_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  // A missing or non-numeric member reads as 0, so an absent last_success_at counts as no success.
  return v && v->is_number() ? v->to_number<double>() : 0.0;
}

std::string text_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string role_name(std::string_view role) {
  if (role == "classifier") return "分类器";
  if (role == "flash") return "Flash";
  if (role == "medium") return "Medium";
  if (role == "pro") return "Pro";
  return std::string(role);
}

}  // namespace

std::string failure_cause(const bj::object& failure) {
  const std::string type = text_of(failure, "type");
  const std::string address = text_of(failure, "address");
  const std::string message = text_of(failure, "message");
  const std::string at = address.empty() ? std::string() : " " + address;
  // The "refused" match ignores case: a ConnectError whose message contains "Connection refused"
  // gives the refusal text and the address.
  if (type == "ConnectError" && base::text::lower(message).find("refused") != std::string::npos)
    return "连接被拒绝" + at;
  if (type == "ConnectError") return "无法连接" + at + (message.empty() ? "" : "（" + message + "）");
  if (type == "ConnectTimeout") return "连接超时" + at;
  if (type == "ReadTimeout" || type == "WriteTimeout") return "等待回答超时" + at;
  if (type == "http_401") return "Provider 拒绝了 API Key (401)";
  // "http_503" gives "Provider 返回 HTTP 503"; http_401 is caught by the line above.
  if (type.starts_with("http_")) return "Provider 返回 HTTP " + type.substr(5);
  // Unknown types are shown as the raw type followed by the address and message.
  return type + at + (message.empty() ? "" : "：" + message);
}

std::vector<FailingMainModel> failing_main_models(const config::AppConfig& cfg, const bj::object& live_models) {
  std::vector<FailingMainModel> out;
  const auto unserved = cfg.unserved_main_models();
  for (const char* role : config::ROLES) {
    const std::string main = base::text::lower(cfg.models.main_model(role));
    // Roles without a main model, or listed as unserved, are skipped.
    if (main.empty()) continue;
    if (std::any_of(unserved.begin(), unserved.end(), [&](const auto& u) { return u.role == role; })) continue;
    const std::string pinned = base::text::lower(cfg.models.role_provider(role));
    // The model's figures under every provider that served it (only the
    // role's own provider when it names one), in every routing category.
    std::vector<const bj::object*> figures;
    double last_success = 0.0;
    for (const auto& [key, value] : live_models) {
      if (!value.is_object()) continue;
      const bj::object& m = value.get_object();
      if (base::text::lower(text_of(m, "model")) != main) continue;
      if (!pinned.empty() && base::text::lower(text_of(m, "provider")) != pinned) continue;
      figures.push_back(&m);
      // The latest success is the maximum over all matching figures, so a success under any
      // matched provider hides older failures under the others.
      last_success = std::max(last_success, number_of(m, "last_success_at"));
    }
    std::int64_t failures = 0;
    const bj::object* newest = nullptr;
    const bj::object* newest_figures = nullptr;
    for (const bj::object* m : figures) {
      const bj::value* failure = m->if_contains("last_failure");
      if (!failure || !failure->is_object()) continue;
      const double at = number_of(failure->get_object(), "timestamp");
      // Failures at or before the latest success are ignored.
      if (at <= last_success) continue;
      failures += static_cast<std::int64_t>(number_of(*m, "failures_since_success"));
      if (!newest || at > number_of(*newest, "timestamp")) {
        newest = &failure->get_object();
        newest_figures = m;
      }
    }
    if (!newest || failures < 1) continue;
    // A model that never succeeded is reported after one counted failure. Once it has succeeded, 3
    // are needed, so 2 failures since a success give no alert.
    if (last_success > 0 && failures < FAILURES_AFTER_A_SUCCESS) continue;
    // The provider is taken from the figures that hold the newest failure, and the model name is
    // the configured one, not lowered.
    out.push_back({role, cfg.models.main_model(role), text_of(*newest_figures, "provider"), failure_cause(*newest)});
  }
  return out;
}

void add_failing_model_alerts(const std::vector<FailingMainModel>& failing, bj::array& alerts) {
  for (const auto& f : failing)
    alerts.push_back(bj::object{{"type", "main_model_failing"},
                                {"role", f.role},
                                {"model", f.model},
                                {"provider", f.provider},
                                {"cause", f.cause},
                                {"message", fmt::format("{} 主模型 {}（Provider {}）最近的调用全部失败：{}",
                                                        role_name(f.role), f.model, f.provider, f.cause)},
                                {"severity", "error"}});
}

std::optional<PortMove> port_move_blocking(const std::filesystem::path& data_dir, int configured_port) {
  // The record is read from the port-state file in the data directory, on the calling thread.
  const auto record = config::read_port_state_blocking(data_dir / config::PORT_STATE_FILE);
  // A record the gateway no longer runs on says nothing about its port.
  if (!record || !record->moved_from || record->allocated_port != configured_port ||
      *record->moved_from == configured_port)
    return std::nullopt;
  // For example, moved_from 8000 with allocated and configured both 8001 gives a move from 8000 to
  // 8001. If the configured port is 8000, nothing is reported.
  return PortMove{*record->moved_from, configured_port};
}

void add_port_move_alert(const PortMove& move, bj::array& alerts) {
  alerts.push_back(bj::object{
      {"type", "port_moved"},
      {"from", move.from},
      {"port", move.to},
      {"message",
       fmt::format("端口 {} 被其他程序占用，网关已改用端口 {}：在 {} 上配置的应用需要在 应用配置 中重新“应用”",
                   move.from, move.to, move.from)},
      {"severity", "warning"}});
}

}  // namespace lumaro::admin
