#include "cli/config_commands.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "agent_config/tools/context.h"
#include "auto_config/apps/token_check.h"
#include "auto_config/port_move.h"
#include "base/json.h"
#include "base/shell.h"
#include "base/text.h"
#include "cli/columns.h"
#include "cli/signal_stop.h"
#include "config/config.h"
#include "stats/entry_store.h"
#include "stats/stats_store.h"

namespace lumaro::cli {
namespace {

namespace bj = boost::json;
namespace services = auto_config::services;

const std::string CONFIG_RULE(60, '=');
// Below `list`'s table: the apps that only the dashboard configures.
constexpr const char* DASHBOARD_ONLY = "以下 App 不能用 config setup 配置，请在 Dashboard 的 应用配置 中配置: ";

// An app applied again at the gateway's port: once no app is left at
// another port, the port move is done with (the dashboard's overview stops
// asking for it).
void end_port_move(const services::AppServiceFactories& apps, const std::filesystem::path& data_dir, int port) {
  try {
    services::end_port_move_when_none_left_blocking(apps, data_dir, port);
  } catch (const std::exception&) {
    // The record stays as it was: the overview keeps asking, nothing is lost.
  }
}

// `use` run on the entries of the statistics database (tables made when
// missing), closed in every case.
template <class Use>
auto with_entries_blocking(const std::string& db_path, const base::Clock& clock, Use&& use) {
  stats::StatsStore db(db_path, /*run_migrations=*/true, clock);
  db.init_blocking();
  try {
    stats::EntryStore store(db.db(), clock);
    store.init_table_blocking();
    auto answer = use(store);
    db.close_blocking();
    return answer;
  } catch (...) {
    db.close_blocking();
    throw;
  }
}

// The entry `id` from the statistics database (tables made when missing).
std::optional<stats::Entry> read_entry_blocking(const std::string& db_path, const std::string& id,
                                                const base::Clock& clock) {
  return with_entries_blocking(db_path, clock, [&](stats::EntryStore& store) { return store.get_blocking(id); });
}

// Whether the key each app will send is an active token. Read only: with no
// database there are no tokens, and none is made.
void check_tokens_blocking(std::vector<auto_config::DetectedApp>& apps, const std::string& db_path,
                           const base::Clock& clock) {
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec)) {
    for (auto& d : apps)
      if (d.current_key_hash) d.token_state = auto_config::TokenState::deleted;
    return;
  }
  with_entries_blocking(db_path, clock, [&](stats::EntryStore& store) {
    auto_config::check_tokens_blocking(apps, store);
    return true;
  });
}

// The catalogue of a fresh registry client, closed in every case; none when
// the registry fails outright (the ids then show as not detected).
std::vector<auto_config::AppInfo> catalogue_or_empty(const services::AppServiceFactories& apps) {
  std::unique_ptr<services::RegistryClient> client = apps.registry_client();
  std::vector<auto_config::AppInfo> catalogue;
  try {
    catalogue = client->list_apps_blocking();
  } catch (const std::exception&) {
    catalogue.clear();
  }
  try {
    client->close_blocking();
  } catch (const std::exception&) {
  }
  return catalogue;
}

std::vector<std::string> strings(const bj::object& o, std::string_view key) {
  const bj::array* list = base::json::get_array(o, key);
  return list ? base::json::strings_of(*list) : std::vector<std::string>{};
}

std::string text_of(const bj::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return "";
  return base::json::dump_python(v, /*ensure_ascii=*/false);
}

std::string one_decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// The catalogue row of `app_id`; one with the id alone when the catalogue
// lacks it (its protocol is then openai, and it is detected nowhere).
auto_config::AppInfo app_row(const services::AppServiceFactories& apps, const std::string& app_id) {
  const std::vector<auto_config::AppInfo> catalogue = catalogue_or_empty(apps);
  auto it = std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& a) { return a.id == app_id; });
  if (it != catalogue.end()) return *it;
  auto_config::AppInfo unknown;
  unknown.id = app_id;
  return unknown;
}

// The token the app's configuration already holds, when it is active, of
// `protocol` and its key is the one the files hold: a setup goes on with it
// instead of making another. Reads only.
std::optional<stats::Entry> held_token_blocking(const services::AppServiceFactories& apps,
                                                const auto_config::AppInfo& app, const std::string& protocol,
                                                const std::string& db_path, const base::Clock& clock) {
  std::vector<auto_config::DetectedApp> found = apps.app_detector()->detect_all_blocking({app});
  std::error_code ec;
  if (found.empty() || !found.front().current_key_hash || !std::filesystem::exists(db_path, ec)) return std::nullopt;
  const std::string hash = *found.front().current_key_hash;
  std::optional<stats::Entry> held = with_entries_blocking(
      db_path, clock, [&](stats::EntryStore& store) { return store.get_by_api_key_hash_blocking(hash); });
  if (!held || !held->is_active() || held->protocol != protocol || held->api_key.empty() ||
      stats::hash_api_key(held->api_key) != hash)
    return std::nullopt;
  return held;
}

}  // namespace

void ConfigCommands::remove_made_token(const std::string& made_id, std::ostream& note) {
  bj::object answer;
  try {
    answer = ctx_.config_services->token_tool()->token_delete_blocking(made_id);
  } catch (const std::exception& e) {
    answer = bj::object{{"error", e.what()}};
  }
  if (answer.contains("error")) {
    note << "⚠️ 未能删除本次自动创建的令牌 " << made_id << ": " << text_of(answer.at("error")) << "\n";
  } else {
    note << "🗑 配置未完成，已删除本次自动创建的令牌: " << made_id << "\n";
  }
}

ConfigCommands::ConfigCommands(CliContext& context, std::string agent_id)
    : ctx_(context), agent_id_(std::move(agent_id)) {}

void ConfigCommands::print_json(const bj::value& value) {
  ctx_.out << base::json::dump_indented(value, 2, /*ensure_ascii=*/false) << "\n";
}

int ConfigCommands::unavailable() {
  if (ctx_.json) print_json(bj::object{{"success", false}, {"error", agent_config::FEATURE_UNAVAILABLE}});
  else ctx_.out << "❌ " << agent_config::FEATURE_UNAVAILABLE << "\n";
  return 1;
}

int ConfigCommands::setup(const std::string& app_id, const std::optional<std::string>& entry_id, bool dry_run) {
  try {
    return ctx_.config_services ? setup_steps(app_id, entry_id, dry_run) : unavailable();
  } catch (const agent_config::FeatureUnavailable&) {
    return unavailable();
  }
}

int ConfigCommands::setup_steps(const std::string& app_id, const std::optional<std::string>& entry_id, bool dry_run) {
  ConfigServices& services = *ctx_.config_services;
  // With --json, standard output is the one JSON document: progress goes
  // to standard error and a failure is the document.
  std::ostream& note = ctx_.json ? ctx_.err : ctx_.out;
  auto fail = [&](const std::string& message, const std::string& more = "", bj::object extra = {}) {
    if (ctx_.json) {
      bj::object doc{{"success", false}, {"error", message}};
      for (auto& [k, v] : extra) doc[k] = std::move(v);
      print_json(doc);
    } else {
      ctx_.out << "❌ " << message << "\n" << more;
    }
    return 1;
  };
  std::vector<std::string> ids = services.load_all_prompt_ids();
  if (std::find(ids.begin(), ids.end(), app_id) == ids.end()) {
    bj::array supported;
    for (const auto& id : ids) supported.emplace_back(id);
    return fail("未知的 App: " + app_id, "   支持的 App: " + base::text::join(ids, ", ") + "\n",
                bj::object{{"supported_apps", std::move(supported)}});
  }
  auto cfg = ctx_.config();
  stats::Entry entry;
  if (entry_id) {
    // A dry run reads, and never makes a database that is not there.
    std::error_code ec;
    std::optional<stats::Entry> found;
    if (!dry_run || std::filesystem::exists(cfg->stats.db_path, ec))
      found = read_entry_blocking(cfg->stats.db_path, *entry_id, ctx_.clock);
    if (!found) return fail("Entry ID '" + *entry_id + "' 不存在");
    entry = std::move(*found);
    note << "📋 使用现有令牌: " << entry.id << " (" << entry.name << ")\n";
  }
  // Checked before a token is made: a run that cannot start makes none.
  if (cfg->models.pro.empty()) {
    return fail("未配置复杂问题模型，无法使用 Agent 智能配置", "   请先在 Dashboard 中配置 Provider 和复杂问题模型\n");
  }
  // The agent runs on the pro model: one that no provider serves would fail
  // its first call with nothing the user can act on.
  if (!cfg->serves_model(cfg->models.pro)) return fail(config::unserved_main_model_message(cfg->models.pro));
  // The token made for the app speaks the app's own protocol: Claude Code
  // sends an openai token's key to /v1/messages and is refused.
  std::string made_id;
  if (!entry_id) {
    const auto_config::AppInfo row = app_row(services.apps, app_id);
    const std::string protocol = auto_config::own_protocol(row);
    // A run again goes on with the token the app already sends, so that
    // runs in a row leave one token.
    if (auto held = held_token_blocking(services.apps, row, protocol, cfg->stats.db_path, ctx_.clock)) {
      entry = std::move(*held);
      note << "📋 沿用应用配置中的令牌: " << entry.id << " (" << entry.name << ")\n";
    } else if (dry_run) {
      // Nothing is created: a placeholder entry stands in for the token.
      entry.name = "Config " + app_id;
      entry.protocol = protocol;
      entry.type = "custom";
      entry.api_key = agent_config::tools::key_placeholder("");
      entry.status = "active";
      note << "🔍 预演: 不创建令牌，以占位令牌代替\n";
    } else {
      bj::object made = services.token_tool()->token_create_blocking(protocol, "Config " + app_id);
      if (made.contains("error")) return fail("创建令牌失败: " + text_of(made.at("error")));
      entry.id = base::json::get_string(made, "entry_id");
      entry.name = base::json::get_string(made, "name");
      entry.protocol = base::json::get_string(made, "protocol");
      entry.type = "custom";
      entry.api_key = base::json::get_string(made, "api_key");
      entry.api_key_prefix = stats::prefix_api_key(entry.api_key);
      entry.status = "active";
      made_id = entry.id;
      note << "✅ 已自动创建令牌: " << entry.id << "\n";
    }
  }
  // A signal cancels the run, which then undoes what it made as a failed
  // run does; the command ends with the signal's status.
  bj::object result;
  int signal = 0;
  try {
    std::unique_ptr<agent_config::ConfigAgent> agent = services.config_agent();
    result = run_until_signal(agent->run(app_id, entry, dry_run), signal);
  } catch (...) {
    if (!made_id.empty()) remove_made_token(made_id, note);
    if (signal == 0) throw;
    fail(agent_config::RUN_STOPPED);
    return status_of_signal(signal);
  }
  const bool success = base::json::get_bool(result, "success") && signal == 0;
  const int status = signal != 0 ? status_of_signal(signal) : success ? 0 : 1;
  // Nobody holds a token made for a run that did not configure the app.
  const bool remove_token = !success && !made_id.empty();
  if (success && !dry_run) end_port_move(services.apps, ctx_.data_dir(), cfg->server.port);
  if (ctx_.json) {
    print_json(result);
    if (remove_token) remove_made_token(made_id, note);
    return status;
  }
  std::ostream& out = ctx_.out;
  out << "\n" << CONFIG_RULE << "\n";
  out << (success ? "  ✅ 配置完成: " : "  ❌ 配置失败: ") << app_id << "\n" << CONFIG_RULE << "\n";
  for (const std::string& change : strings(result, "applied_changes")) out << "  " << change << "\n";
  for (const std::string& warning : strings(result, "warnings")) out << "  ⚠️ " << warning << "\n";
  for (const std::string& error : strings(result, "errors")) out << "  ❌ " << error << "\n";
  for (const std::string& path : strings(result, "restored_files")) out << "  🔙 已恢复: " << path << "\n";
  if (auto it = result.find("verification"); it != result.end() && it->value().is_bool())
    out << (it->value().get_bool() ? "  ✅ 验证通过\n" : "  ⚠️ 验证未通过\n");
  if (std::string snapshot = base::json::get_string(result, "snapshot_id"); !snapshot.empty())
    out << "  📸 快照: " << snapshot << "\n";
  if (base::json::get_bool(result, "requires_restart")) {
    out << "  🔄 需要重启应用";
    if (std::string message = base::json::get_string(result, "restart_message"); !message.empty())
      out << " — " << message;
    out << "\n";
  }
  out << "  ⏱ 耗时: " << one_decimal(base::json::get_number(result, "duration_ms") / 1000.0) << "s\n";
  out << "  💬 LLM 调用: " << base::json::get_int(result, "llm_calls")
      << " 次, 工具调用: " << base::json::get_int(result, "tool_calls") << " 次\n\n";
  if (remove_token) remove_made_token(made_id, out);
  return status;
}

int ConfigCommands::list() {
  try {
    return ctx_.config_services ? list_steps() : unavailable();
  } catch (const agent_config::FeatureUnavailable&) {
    return unavailable();
  }
}

int ConfigCommands::list_steps() {
  ConfigServices& services = *ctx_.config_services;
  std::vector<std::string> ids = services.load_all_prompt_ids();
  std::vector<auto_config::AppInfo> catalogue = catalogue_or_empty(services.apps);
  std::vector<auto_config::AppInfo> apps;
  for (const std::string& id : ids) {
    auto it = std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& a) { return a.id == id; });
    if (it != catalogue.end()) {
      apps.push_back(*it);
      continue;
    }
    auto_config::AppInfo unknown;
    unknown.id = id;
    unknown.name = id;
    unknown.protocols.clear();
    apps.push_back(std::move(unknown));
  }
  // Every app `status` can name is listed; those `setup` cannot configure
  // come last and are told to go to the dashboard.
  const std::size_t configurable = apps.size();
  for (const auto& app : catalogue)
    if (std::find(ids.begin(), ids.end(), app.id) == ids.end()) apps.push_back(app);
  std::vector<auto_config::DetectedApp> detected = services.apps.app_detector()->detect_all_blocking(apps);
  const std::size_t rows = std::min(apps.size(), detected.size());
  if (ctx_.json) {
    bj::array out;
    for (std::size_t i = 0; i < rows; ++i) {
      const auto& d = detected[i];
      out.push_back(bj::object{{"id", apps[i].id},
                               {"name", apps[i].name.empty() ? apps[i].id : apps[i].name},
                               {"installed", d.installed()},
                               {"detection_method", d.detection_method},
                               {"version", d.version ? bj::value(*d.version) : bj::value(nullptr)},
                               {"setup", i < configurable}});
    }
    print_json(out);
    return 0;
  }
  std::ostream& out = ctx_.out;
  out << "\n"
      << ljust("App ID", 24) << " " << ljust("名称", 20) << " " << ljust("状态", 12) << " " << ljust("检测方式", 12)
      << "\n"
      << std::string(68, '-') << "\n";
  for (std::size_t i = 0; i < rows; ++i) {
    const auto& d = detected[i];
    const std::string& name = apps[i].name.empty() ? apps[i].id : apps[i].name;
    out << ljust(apps[i].id, 24) << " " << ljust(cut(name, 18), 20) << " "
        << ljust(d.installed() ? "✅ 已安装" : "❌ 未检测到", 12) << " "
        << ljust(d.detection_method.empty() ? "-" : d.detection_method, 12) << "\n";
  }
  if (rows > configurable) {
    std::vector<std::string> elsewhere;
    for (std::size_t i = configurable; i < rows; ++i) elsewhere.push_back(apps[i].id);
    out << "\n" << DASHBOARD_ONLY << base::text::join(elsewhere, ", ") << "\n";
  }
  out << "\n";
  return 0;
}

std::string ConfigCommands::cure(const auto_config::DetectedApp& app) {
  const std::string cli = "ondova-cli --agent-id " + base::shell::quote(agent_id_);
  // A paused token is the user's to resume: the app then sends it again.
  if (app.current_entry_id &&
      (app.token_state == auto_config::TokenState::paused || app.token_state == auto_config::TokenState::disabled))
    return "请在 Dashboard 的 令牌 中恢复该令牌，或运行 " + cli + " token resume " +
           base::shell::quote(*app.current_entry_id);
  // The dashboard re-applies in one click; the command runs the agent, with
  // the app's token when it is still there, active and of the app's own
  // protocol (else a new one is made). An app that `setup` does not know is
  // cured in the dashboard alone: a command that fails as pasted cures
  // nothing.
  if (!setup_ids_) {
    try {
      setup_ids_ = ctx_.config_services->load_all_prompt_ids();
    } catch (const std::exception&) {
      setup_ids_.emplace();
    }
  }
  if (std::find(setup_ids_->begin(), setup_ids_->end(), app.app_id) == setup_ids_->end())
    return auto_config::REAPPLY_IN_DASHBOARD;
  std::string command = cli + " config setup " + base::shell::quote(app.app_id);
  if (app.current_entry_id && app.token_state != auto_config::TokenState::deleted) {
    auto cfg = ctx_.config();
    std::error_code ec;
    std::optional<stats::Entry> held;
    if (std::filesystem::exists(cfg->stats.db_path, ec)) {
      try {
        held = read_entry_blocking(cfg->stats.db_path, *app.current_entry_id, ctx_.clock);
      } catch (const std::exception&) {
        held.reset();
      }
    }
    const auto row =
        std::find_if(catalogue_.begin(), catalogue_.end(), [&](const auto& a) { return a.id == app.app_id; });
    const std::string own = auto_config::own_protocol(row != catalogue_.end() ? *row : auto_config::AppInfo{});
    if (held && held->is_active() && held->protocol == own) command += " --entry-id " + base::shell::quote(held->id);
  }
  return std::string(auto_config::REAPPLY_IN_DASHBOARD) + "，或运行 " + command;
}

int ConfigCommands::status(const std::string& app_id) {
  if (!ctx_.config_services) return unavailable();
  ConfigServices& services = *ctx_.config_services;
  catalogue_ = catalogue_or_empty(services.apps);
  std::vector<auto_config::DetectedApp> detected = services.apps.app_detector()->detect_all_blocking(catalogue_);
  std::vector<auto_config::DetectedApp> kept;
  for (auto& d : detected)
    if ((app_id.empty() || d.app_id == app_id) && !d.detection_method.empty()) kept.push_back(std::move(d));
  // An app counts as configured only while the key it sends is an active
  // token: one deleted or paused since leaves it to be applied again.
  check_tokens_blocking(kept, ctx_.config()->stats.db_path, ctx_.clock);
  // An app configured only at a port the gateway has moved away from, or
  // with a token the gateway no longer takes, reaches no gateway: told as
  // the dashboard's application list tells it.
  const int gateway_port = ctx_.config()->server.port;
  if (ctx_.json) {
    bj::array rows;
    for (const auto& d : kept) {
      bj::object row = d.to_dict();
      row["needs_apply"] = auto_config::needs_apply(d, gateway_port);
      row["needs_apply_note"] = auto_config::needs_apply_note(d, gateway_port);
      row["gateway_port"] = gateway_port;
      rows.push_back(std::move(row));
    }
    print_json(rows);
    return 0;
  }
  std::ostream& out = ctx_.out;
  out << "\n"
      << ljust("App ID", 24) << " " << ljust("名称", 20) << " " << ljust("版本", 16) << " " << ljust("已配置", 10)
      << " " << ljust("方法", 12) << "\n"
      << std::string(82, '-') << "\n";
  std::vector<std::string> notes;
  for (const auto& d : kept) {
    const bool stale = auto_config::needs_apply(d, gateway_port);
    out << ljust(d.app_id, 24) << " " << ljust(cut(d.display_name.empty() ? d.app_id : d.display_name, 18), 20) << " "
        << ljust(cut(d.version && !d.version->empty() ? *d.version : "-", 14), 16) << " "
        << ljust(stale             ? "⚠️ 需要重新应用"
                 : d.is_configured ? "✅"
                                   : "❌",
                 10)
        << " " << ljust(d.detection_method, 12) << "\n";
    if (stale) notes.push_back(d.app_id + "：" + auto_config::needs_apply_note(d, gateway_port) + "：" + cure(d));
  }
  if (!notes.empty()) out << "\n";
  for (const auto& note : notes) out << note << "\n";
  out << "\n";
  return 0;
}

int ConfigCommands::snapshots(const std::string& app_id) {
  try {
    return ctx_.config_services ? snapshots_steps(app_id) : unavailable();
  } catch (const agent_config::FeatureUnavailable&) {
    return unavailable();
  }
}

int ConfigCommands::snapshots_steps(const std::string& app_id) {
  bj::object listed = ctx_.config_services->snapshot_manager()->list_snapshots_blocking(app_id);
  if (ctx_.json) {
    print_json(listed);
    return 0;
  }
  const bj::array* records = base::json::get_array(listed, "snapshots");
  if (!records || records->empty()) {
    ctx_.out << "暂无快照\n";
    return 0;
  }
  std::ostream& out = ctx_.out;
  out << "\n"
      << ljust("快照 ID", 28) << " " << ljust("App", 16) << " " << ljust("时间", 24) << " " << ljust("文件数", 8)
      << "\n"
      << std::string(76, '-') << "\n";
  for (const bj::value& item : *records) {
    if (!item.is_object()) continue;
    const bj::object& r = item.get_object();
    out << ljust(base::json::get_string(r, "snapshot_id"), 28) << " " << ljust(base::json::get_string(r, "app_id"), 16)
        << " " << ljust(base::json::get_string(r, "timestamp"), 24) << " "
        << ljust(std::to_string(base::json::get_int(r, "file_count")), 8) << "\n";
  }
  out << "\n";
  return 0;
}

int ConfigCommands::rollback(const std::string& snapshot_id) {
  try {
    return ctx_.config_services ? rollback_steps(snapshot_id) : unavailable();
  } catch (const agent_config::FeatureUnavailable&) {
    return unavailable();
  }
}

int ConfigCommands::rollback_steps(const std::string& snapshot_id) {
  bj::object answer = ctx_.config_services->snapshot_manager()->restore_blocking(snapshot_id);
  std::ostream& out = ctx_.out;
  if (base::json::get_bool(answer, "ok")) {
    out << "✅ 已从快照 " << snapshot_id << " 恢复\n";
    for (const std::string& path : strings(answer, "restored")) out << "  🔙 已恢复: " << path << "\n";
    return 0;
  }
  std::string error = base::json::get_string(answer, "error");
  out << "❌ 回滚失败: " << (error.empty() ? "未知错误" : error) << "\n";
  if (const bj::array* failed = base::json::get_array(answer, "failed")) {
    for (const bj::value& item : *failed) {
      if (!item.is_object()) continue;
      out << "  ❌ " << base::json::get_string(item.get_object(), "path") << ": "
          << base::json::get_string(item.get_object(), "error") << "\n";
    }
  }
  return 1;
}

}  // namespace lumaro::cli
