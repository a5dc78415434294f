/*
 * Keeps the list of authorised agents in a JSON file and drives the terminal prompts and agent
 * commands built on it. AgentList reads the file again on each query. Every edit goes through
 * change, which locks the file, reads it, lets a callback edit the agents object and writes it
 * back atomically only when the callback agrees. AgentAuth finds the caller's agent id, asks at
 * the terminal when that agent is not yet listed, stamps its last use and prints the list,
 * authorise and revoke outputs.
 */
#include "cli/agent_auth.h"

#include <algorithm>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/columns.h"

namespace lumaro::cli {
namespace {

namespace bj = boost::json;

// The banner rule printed above and below each prompt.
const std::string EQUALS(60, '=');

// A missing or unreadable file, or text that is not a JSON object, gives an empty document, so
// callers never fail on a damaged file.
bj::object read_document(const std::filesystem::path& path) {
  auto text = base::files::read_text_blocking(path);
  if (!text) return {};
  auto doc = base::json::parse_object(*text);
  return doc ? std::move(*doc) : bj::object{};
}

bj::object agents_of(const bj::object& doc) {
  const bj::object* agents = base::json::get_object(doc, "agents");
  // A document without an agents object counts as having no agents.
  return agents ? *agents : bj::object{};
}

}  // namespace

AgentList::AgentList(std::filesystem::path data_dir, const base::Clock& clock)
    : path_(std::move(data_dir) / AGENTS_FILE), clock_(clock) {}

bj::object AgentList::get_authorized_agents() const { return agents_of(read_document(path_)); }

bool AgentList::is_agent_authorized(const std::string& agent_id) const {
  return get_authorized_agents().contains(agent_id);
}

bool AgentList::change(const std::function<bool(bj::object& agents)>& change) const {
  // The read happens after the lock is taken, so the write cannot drop another process's change
  // made between read and write.
  base::files::FileLock lock(path_);
  bj::object doc = read_document(path_);
  bj::object agents = agents_of(doc);
  // A false answer skips the write and leaves the file untouched.
  if (!change(agents)) return false;
  doc["agents"] = std::move(agents);
  // The file is written with mode 0600, and other top-level members are kept because the whole
  // document is written back.
  base::files::atomic_write_blocking(path_, base::json::dump_indented(doc, 2, /*ensure_ascii=*/false), 0600);
  return true;
}

void AgentList::authorize_agent(const std::string& agent_id, const std::string& name) {
  // The time is read before the lock is taken. Authorising an id already in the list replaces its
  // entry, so last_used goes back to 0, which list() shows as never used.
  const double now = clock_.now();
  change([&](bj::object& agents) {
    agents[agent_id] = bj::object{{"name", name.empty() ? agent_id : name}, {"authorized_at", now}, {"last_used", 0.0}};
    return true;
  });
}

bool AgentList::revoke_agent(const std::string& agent_id) {
  return change([&](bj::object& agents) {
    if (!agents.contains(agent_id)) return false;
    // erase_keep_order keeps the remaining agents in their file order.
    base::json::erase_keep_order(agents, agent_id);
    return true;
  });
}

void AgentList::update_agent_last_used(const std::string& agent_id) {
  const double now = clock_.now();
  change([&](bj::object& agents) {
    auto it = agents.find(agent_id);
    if (it == agents.end()) return false;
    // An entry that is not an object is replaced by a minimal one, using the id as name and 0 as
    // the authorisation time, so last_used can be stored.
    if (!it->value().is_object()) it->value() = bj::object{{"name", agent_id}, {"authorized_at", 0.0}};
    it->value().get_object()["last_used"] = now;
    return true;
  });
}

AgentAuth::AgentAuth(AgentList& list, Terminal& terminal, std::ostream& out, std::ostream& err,
                     const base::Clock& clock)
    : list_(list), terminal_(terminal), out_(out), err_(err), clock_(clock) {}

std::optional<std::string> AgentAuth::ask(const std::string& question) {
  std::optional<std::string> line = terminal_.ask(out_, question);
  if (!line) return std::nullopt;
  // Stripping and lower-casing lets answers like " Y" or "YES" match.
  return base::text::lower(base::text::strip(*line));
}

bool AgentAuth::prompt_authorize_agent(const std::string& agent_id, const std::string& name) {
  // Without a terminal there is no one to consent, so this refuses and prints ways to authorise
  // ahead of time.
  if (!terminal_.interactive()) {
    err_ << "错误: 非交互式终端无法进行授权确认。请使用以下方式之一：\n"
         << "  1. 在交互式终端中运行\n"
         << "  2. 先运行: ondova-cli agent authorize " << agent_id << "\n";
    return false;
  }
  out_ << "\n" << EQUALS << "\n  ⚠️  安全授权确认\n" << EQUALS << "\n";
  out_ << "  Agent ID:     " << agent_id << "\n";
  if (!name.empty()) out_ << "  Agent 名称:   " << name << "\n";
  out_ << "\n  该应用正在请求访问 Ondova CLI 令牌管理功能。\n  授权后，该应用将可以创建、查询和管理 API 令牌。\n\n";
  std::optional<std::string> answer = ask("  允许该应用访问? [y/N] ");
  if (!answer) {
    out_ << "\n  ❌ 已取消授权\n" << EQUALS << "\n\n";
    return false;
  }
  // Only y or yes accept; an empty line or any other answer refuses, matching the [y/N] default.
  if (*answer == "y" || *answer == "yes") {
    list_.authorize_agent(agent_id, name);
    out_ << "  ✅ 已授权，以后该应用调用将不再提示\n" << EQUALS << "\n\n";
    return true;
  }
  out_ << "  ❌ 已拒绝授权\n" << EQUALS << "\n\n";
  return false;
}

bool AgentAuth::prompt_confirm_delete(const std::string& entry_id, const std::string& entry_name) {
  if (!terminal_.interactive()) {
    err_ << "错误: 非交互式终端无法确认删除操作。\n请使用交互式终端运行: ondova-cli token delete\n";
    return false;
  }
  out_ << "\n" << EQUALS << "\n  ⚠️  删除确认\n" << EQUALS << "\n";
  out_ << "  Entry ID:     " << entry_id << "\n  名称:         " << entry_name << "\n\n";
  out_ << "  删除令牌后，使用该令牌的应用将立即无法访问。\n  此操作不可撤销。\n\n";
  std::optional<std::string> answer = ask("  确认删除? [y/N] ");
  if (!answer) {
    out_ << "\n  ❌ 已取消删除\n";
    return false;
  }
  if (*answer == "y" || *answer == "yes") {
    out_ << "  ✅ 已确认删除\n";
    return true;
  }
  out_ << "  ❌ 已取消删除\n";
  return false;
}

std::optional<std::string> AgentAuth::check_and_resolve_agent_id(const std::string& agent_id_option,
                                                                 const std::string& agent_id_env,
                                                                 const std::string& agent_name_env) {
  // The command-line option wins over the environment value, and an empty option falls back to it.
  std::string agent_id = !agent_id_option.empty() ? agent_id_option : agent_id_env;
  if (agent_id.empty()) {
    err_ << "错误: 无法识别调用方身份。\n请通过以下方式指定 Agent ID：\n"
         << "  1. 设置环境变量: export ONDOVA_AGENT_ID=my-agent-id\n"
         << "  2. 传递参数:     --agent-id my-agent-id\n";
    // The streams are flushed between the two error parts so the blank line on out_ appears
    // between them when both go to one terminal.
    err_.flush();
    out_ << "\n";
    out_.flush();
    err_ << "Agent ID 可以是任意字符串，用于标识调用 CLI 的应用。\n"
         << "示例: ONDOVA_AGENT_ID=claude-code ondova-cli token create anthropic\n";
    return std::nullopt;
  }
  // Last use is stamped for agents that were already listed and for agents just authorised by the
  // prompt.
  if (!list_.is_agent_authorized(agent_id) && !prompt_authorize_agent(agent_id, agent_name_env)) return std::nullopt;
  list_.update_agent_last_used(agent_id);
  return agent_id;
}

int AgentAuth::authorize(const std::string& agent_id, const std::string& name) {
  if (list_.is_agent_authorized(agent_id)) {
    out_ << "Agent '" << agent_id << "' 已授权，无需重复操作\n";
    return 0;
  }
  // The token commands' refusal points here; this command itself can only
  // say what it lacks.
  if (!terminal_.interactive()) {
    err_ << "错误: 授权 Agent 需要在交互式终端中确认（标准输入和标准输出都须是终端）。\n"
         << "请在终端窗口中直接运行此命令，不要经由管道、重定向或其他程序调用。\n";
    return 1;
  }
  if (!prompt_authorize_agent(agent_id, name)) return 1;
  out_ << "✅ Agent '" << agent_id << "' 授权成功\n";
  if (!name.empty()) out_ << "   名称: " << name << "\n";
  return 0;
}

int AgentAuth::list() {
  bj::object agents = list_.get_authorized_agents();
  if (agents.empty()) {
    out_ << "暂无已授权的 Agent\n";
    return 0;
  }
  std::vector<std::string> ids;
  for (const auto& member : agents) ids.emplace_back(member.key());
  // Ids are sorted so the output does not depend on the order in the file.
  std::sort(ids.begin(), ids.end());
  out_ << "\n"
       << ljust("Agent ID", 32) << " " << ljust("名称", 24) << " " << ljust("授权时间", 20) << " "
       << ljust("最后使用", 20) << "\n"
       << std::string(96, '-') << "\n";
  for (const std::string& id : ids) {
    const bj::value& value = agents.at(id);
    // A damaged entry is shown with defaults (the id as its name, time 0) instead of being
    // skipped.
    bj::object info = value.is_object() ? value.get_object() : bj::object{};
    std::string name = base::json::get_string(info, "name", id);
    double authorized_at = base::json::get_number(info, "authorized_at", 0.0);
    double last_used = base::json::get_number(info, "last_used", 0.0);
    // A last_used of 0 means never used and gets that text instead of a date.
    std::string last = last_used != 0 ? local_time_text(clock_, last_used, "%Y-%m-%d %H:%M") : "从未使用";
    // The name is cut to 22 so it fits its 24-wide column.
    out_ << ljust(id, 32) << " " << ljust(cut(name, 22), 24) << " "
         << ljust(local_time_text(clock_, authorized_at, "%Y-%m-%d %H:%M"), 20) << " " << ljust(last, 20) << "\n";
  }
  out_ << "\n";
  return 0;
}

int AgentAuth::revoke(const std::string& agent_id) {
  // A revoke that finds no such agent writes nothing and exits with 1.
  if (!list_.revoke_agent(agent_id)) {
    out_ << "错误: Agent '" << agent_id << "' 未授权\n";
    return 1;
  }
  out_ << "✅ Agent '" << agent_id << "' 授权已撤销\n";
  return 0;
}

}  // namespace lumaro::cli
