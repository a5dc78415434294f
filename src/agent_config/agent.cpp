/*
 * Runs one model-driven configuration of an app for a gateway entry. run_result loads the app's
 * prompt and declared scope, builds a ToolContext with the keys to hide, registers the tools and
 * seeds a system and user message. run_loop then asks the model step by step, run_tool_calls
 * executes each answer's calls and appends their masked answers, and take_final_answer turns the
 * closing text into the result. An AgentRun carries the counters, written and created paths,
 * latest snapshot and tool memories between steps. A failed run that is not a dry run restores
 * snapshots, removes created files and deletes created tokens before collect_env_info records the
 * environment and duration.
 */
#include "agent_config/agent.h"

#include <sys/utsname.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <tuple>

#include "agent_config/agent_model.h"
#include "agent_config/member_guard.h"
#include "agent_config/snapshot_manager.h"
#include "agent_config/tools/all_tools.h"
#include "agent_config/tools/cli_tools.h"
#include "agent_config/tools/gateway_address.h"
#include "agent_config/tools/ondova_tools.h"
#include "base/blocking.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/config.h"

namespace lumaro::agent_config {

namespace {

namespace asio = boost::asio;
using base::text::strip;

base::Logger agent_log() { return base::logger("lumaro.agent-config.agent"); }

constexpr const char* RESTART_LABEL = "需重启";
constexpr const char* EMPTY_ANSWER = "模型未返回内容或工具调用";
constexpr const char* NO_TOOL_CALLED = "模型未调用工具，无法完成配置";
constexpr const char* ALL_WRITES_FAILED = "所有写入均未成功，配置未完成";

bool starts_with_any(std::string_view line, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (line.starts_with(p)) return true;
  return false;
}

// The six blanks that the C locale's isspace accepts, checked without any locale.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The object of the first ```json fence: from the first "{" after the
// opening fence to the nearest "}" followed by optional blanks and the
// closing fence.
std::optional<std::string_view> fenced_json(std::string_view text) {
  constexpr std::string_view OPEN = "```json";
  // A fence whose text does not begin with "{" is skipped, and the next "```json" is tried.
  for (std::size_t at = text.find(OPEN); at != std::string_view::npos; at = text.find(OPEN, at + 1)) {
    std::size_t start = at + OPEN.size();
    while (start < text.size() && is_ascii_space(text[start])) ++start;
    if (start >= text.size() || text[start] != '{') continue;
    // Tries each "}" in turn until one is followed by the closing fence. In "```json {"a":{"b":1}}
    // ```", the inner "}" is followed by another "}", so the outer one ends the object.
    for (std::size_t end = text.find('}', start); end != std::string_view::npos; end = text.find('}', end + 1)) {
      std::size_t after = end + 1;
      while (after < text.size() && is_ascii_space(text[after])) ++after;
      if (text.substr(after).starts_with("```")) return text.substr(start, end - start + 1);
    }
  }
  return std::nullopt;
}

// A missing or non-bool member leaves `out` unchanged, so the FinalAnswer defaults hold.
void take_bool(const bj::object& block, std::string_view name, bool& out) {
  if (const auto* v = block.if_contains(name); v && v->is_bool()) out = v->get_bool();
}

void take_texts(const bj::object& block, std::string_view name, std::vector<std::string>& out) {
  const auto* v = block.if_contains(name);
  if (!v || !v->is_array()) return;
  // Cleared only when an array is present, so a present array replaces the defaults. Non-text
  // items in it are dropped.
  out.clear();
  for (const auto& item : v->get_array())
    if (item.is_string()) out.emplace_back(item.get_string());
}

// The fallback when no JSON block parses. Check-mark lines become changes and mark success, and
// cross-mark lines become errors. "- 变更" and "- 修改" lines have those labels removed before being
// kept as changes. "- 需重启" lines set requires_restart from 是 or 需要 anywhere in the line. Because
// this test comes first, such lines never set restart_message.
FinalAnswer parse_lines(std::string_view text) {
  FinalAnswer answer;
  bool marked = false;
  for (const std::string& raw : base::text::split(strip(text), "\n")) {
    const std::string line(strip(raw));
    if (starts_with_any(line, {"✅", "✓", "✔"})) {
      marked = true;
      answer.changes.push_back(line);
    } else if (starts_with_any(line, {"❌", "✗", "×"})) {
      answer.errors.push_back(line);
    } else if (starts_with_any(line, {"- 变更", "- 修改"})) {
      const std::string rest = base::text::replace_all(base::text::replace_all(line, "- 变更", ""), "- 修改", "");
      answer.changes.emplace_back(strip(rest));
    } else if (line.starts_with("- 需重启")) {
      answer.requires_restart = line.find("是") != std::string::npos || line.find("需要") != std::string::npos;
    } else if (line.find(RESTART_LABEL) != std::string::npos) {
      // Only an ASCII colon counts: a line with a full-width colon is skipped, and restart_message
      // keeps its earlier value.
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string value(strip(std::string_view(line).substr(colon + 1)));
      answer.restart_message = value;
      answer.requires_restart = value == "是" || value == "需要" || value == "yes" || value == "true";
    }
  }
  // Success also follows from ✅ or 配置完成 anywhere in the text, even mid-line. verification is
  // always set together with it.
  if (marked || text.find("✅") != std::string_view::npos || text.find("配置完成") != std::string_view::npos) {
    answer.success = true;
    answer.verification = true;
  }
  return answer;
}

// The characters allowed in a placeholder name of render_prompt.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string first_user_message(const std::string& app_id, bool dry_run, bool has_key, const std::string& base_url) {
  std::string text = "请为 " + app_id + " 执行 " + (dry_run ? "预览" : "配置") + "操作。\n\n";
  // The model only ever sees the placeholder, never the key. With no key, the backticks stay
  // empty.
  text += "API Key: `" + std::string(has_key ? tools::ENTRY_KEY_PLACEHOLDER : "") + "`\n";
  text += std::string(KEY_PLACEHOLDER_NOTE) + "\n";
  text += "Base URL: `" + base_url + "`\n\n";
  if (dry_run) text += "⚠️ 当前为预览模式，请勿实际写入文件，仅展示将要执行的操作。";
  text += "请先探索环境，再决定配置方法。";
  return text;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The tools whose refusals and failures the result lists as warnings.
bool is_write_tool(std::string_view name) {
  return name == "write_file" || name == "write_json" || name == "write_yaml" || name == "snapshot_restore";
}
bool is_command_tool(std::string_view name) {
  return name == "cli_exec" || name == "cli_help" || name == "app_version";
}

// What one write tool's answer tells the result: whether nothing was
// written, and its warnings (a refused member of a write that went through
// is one).
struct WriteOutcome {
  bool failed = false;
  std::vector<std::string> warnings;
};

// For snapshot_restore, each object in "failed" is a warning. With none, a top-level "error" is
// one. Any warning means failed. For the other write tools, "ok" false means failed, with the
// error prefixed "写入失败 <path>: " unless it already begins with a refusal prefix. "ok" true with a
// "warning" member adds that warning without failing.
WriteOutcome write_outcome(std::string_view name, const bj::object& call, const bj::object& answer) {
  WriteOutcome out;
  // The path comes from the call's arguments, not from the answer, so it names what the model
  // asked to write.
  const std::string path = base::json::get_string(arguments_of(call), "path");
  auto line = [&](const std::string& target, const std::string& error) {
    if (error.starts_with(WRITE_REFUSED) || error.starts_with(MEMBERS_REFUSED)) return error;
    return "写入失败 " + target + ": " + error;
  };
  if (name == "snapshot_restore") {
    if (const bj::array* failed = base::json::get_array(answer, "failed")) {
      for (const bj::value& f : *failed) {
        if (f.is_object())
          out.warnings.push_back(
              line(base::json::get_string(f.get_object(), "path"), base::json::get_string(f.get_object(), "error")));
      }
    }
    if (out.warnings.empty() && answer.contains("error"))
      out.warnings.push_back("恢复快照失败: " + base::json::get_string(answer, "error"));
    out.failed = !out.warnings.empty();
    return out;
  }
  if (!base::json::get_bool(answer, "ok")) {
    out.failed = true;
    out.warnings.push_back(line(path, base::json::get_string(answer, "error")));
  } else if (answer.contains("warning")) {
    out.warnings.push_back(base::json::get_string(answer, "warning"));
  }
  return out;
}

// The warning of a command the tools refused to run.
std::string command_refusal(const bj::object& call, const bj::object& answer) {
  const std::string error = base::json::get_string(answer, "error");
  const bj::object arguments = arguments_of(call);
  std::string command = base::json::get_string(arguments, "command");
  // Without "command", the tool and CLI names are joined with no separator between them.
  if (command.empty())
    command = base::json::get_string(arguments, "tool") + base::json::get_string(arguments, "cli_name");
  return "拒绝执行 " + command + ": " + error;
}

void add_unique(std::vector<std::string>& to, const std::string& item) {
  // Empty items and duplicates are skipped. Order of first appearance is kept.
  if (!item.empty() && std::find(to.begin(), to.end(), item) == to.end()) to.push_back(item);
}

// ---- the steps of a run ----

// What a run carries from step to step.
struct AgentRun {
  ConfigResult result = ConfigResult::agent_run();
  RunMemory memory;
  std::optional<std::string> latest_snapshot;
  std::size_t writes_tried = 0;
  std::size_t writes_failed = 0;
  std::vector<std::string> written;  // the files the run's writes replaced
  std::vector<std::string> created;  // those of them that were not there before
  AppScope scope;
  std::shared_ptr<tools::ToolContext> context;
};

// Tells `progress`, when there is one.
asio::awaitable<void> tell(const Progress& progress, const std::string& text) {
  // Without a progress callback, nothing is told and nothing waits.
  if (!progress) co_return;
  // Named first: no temporary object inside a co_await expression (GCC 12).
  auto told = progress(text);
  co_await std::move(told);
}

// What the app declares; nothing when it cannot be read.
asio::awaitable<AppScope> declared_scope(const ScopeSource& load, const std::string& app_id) {
  AppScope scope;
  // Without a loader, the run goes on with an empty scope.
  if (!load) co_return scope;
  std::string failure;
  try {
    auto declared = load(app_id);
    scope = co_await std::move(declared);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A loader failure only logs a warning: the run goes on without declared programs, locations or
  // checks.
  if (!failure.empty()) agent_log()->warn("读取 {} 的命令和配置位置失败: {}", app_id, failure);
  co_return scope;
}

// Every key the model must not see: the database's and the configuration's
// own secrets, which the programs the run starts inherit in their
// environment. Placeholder keys of local providers ("none", "ollama") are no
// secrets and stay readable.
asio::awaitable<std::vector<std::string>> keys_to_hide(const std::function<std::vector<std::string>()>& stored_keys) {
  // When no key source is given, the tools' stored_entry_keys_blocking is used.
  std::function<std::vector<std::string>()> stored = stored_keys ? stored_keys : tools::stored_entry_keys_blocking;
  std::vector<std::string> hidden;
  try {
    hidden = co_await base::run_blocking(std::move(stored));
  } catch (const std::exception& e) {
    // After a failure, `hidden` stays empty, but the configuration's own secrets below are still
    // added.
    agent_log()->warn("读取令牌失败，仅隐藏本次的 Key: {}", e.what());
  }
  const auto cfg = config::get_config();
  std::vector<std::string> secrets{cfg->service_token, cfg->volcano.api_key};
  for (const auto& provider : cfg->providers) secrets.push_back(provider.api_key);
  for (std::string& secret : secrets)
    if (secret.size() >= 8) hidden.push_back(std::move(secret));
  co_return hidden;
}

std::shared_ptr<tools::ToolContext> run_context(const AgentOptions& options, const std::string& app_id,
                                                const stats::Entry& entry, bool dry_run, const AppScope& scope,
                                                std::vector<std::string> hidden) {
  auto context = std::make_shared<tools::ToolContext>();
  context->app_id = app_id;
  context->entry_id = entry.id;
  context->dry_run = dry_run;
  // The roots come from the options when given, else from WriteRoots::for_user(). Either way,
  // their configuration locations are replaced by the scope's.
  context->roots = options.roots ? *options.roots : WriteRoots::for_user();
  context->roots.config_locations = scope.config_locations;
  context->programs = scope.programs;
  const auto config = config::get_config();
  // The members the tools may write, bound to this gateway's port and host and the entry's key.
  context->members = MemberList(scope.members, GatewayValues{config->server.port, config->server.host, entry.api_key});
  context->command_forms = scope.command_forms;
  context->snapshot_dir = options.snapshot_dir;
  context->entry_key = entry.api_key;
  context->hidden_keys = std::move(hidden);
  return context;
}

// The app's prompt with the entry's values; the key as its placeholder.
std::string system_prompt(const std::string& prompt, const stats::Entry& entry, const std::string& base_url) {
  // The prompt gets the placeholder, never the key, and empty text when the entry has no key.
  // base_url_v1 is base_url with "/v1" appended.
  return render_prompt(prompt, {
                                   {"api_key", entry.api_key.empty() ? "" : tools::ENTRY_KEY_PLACEHOLDER},
                                   {"api_key_prefix", entry.api_key_prefix},
                                   {"base_url", base_url},
                                   {"base_url_v1", base_url + "/v1"},
                                   {"protocol", entry.protocol},
                                   {"entry_id", entry.id},
                                   {"entry_name", entry.name},
                               });
}

// Counts a write and names in the warnings what a tool refused.
void record_refusals(AgentRun& run, const std::string& name, const bj::object& call, const bj::object& raw,
                     const tools::ToolContext& context) {
  if (is_write_tool(name)) {
    // Every write tool call counts as tried, whether it was refused, failed or went through.
    ++run.writes_tried;
    WriteOutcome outcome = write_outcome(name, call, raw);
    if (outcome.failed) ++run.writes_failed;
    // Only successful, real writes other than snapshot_restore record their path, and that path is
    // taken from the answer.
    if (name != "snapshot_restore" && base::json::get_bool(raw, "ok") && !context.dry_run) {
      const std::string path = base::json::get_string(raw, "path");
      // A first write with no copy kept made the file.
      const bool first = std::find(run.written.begin(), run.written.end(), path) == run.written.end();
      // Example: a first write of "a.json" with a snapshot_id goes to `written` only; without one,
      // it goes to `created` too. A second write of the same path never adds it to `created`.
      if (first && !raw.contains("snapshot_id")) add_unique(run.created, path);
      add_unique(run.written, path);
    }
    // Warnings are masked before they are kept, since tool errors may quote file text.
    for (std::string& w : outcome.warnings) add_unique(run.result.warnings, context.mask_keys(std::move(w)));
  }
  // Only a command tool's answer that has a "refused" member becomes a warning; its ordinary
  // failures do not.
  if (is_command_tool(name) && raw.contains("refused"))
    add_unique(run.result.warnings, context.mask_keys(command_refusal(call, raw)));
}

// The tool answer's text for the model, keys masked; remembers what the
// environment report and the result need.
std::string shown_to_model(AgentRun& run, const std::string& name, bj::object raw, const tools::ToolContext& context) {
  // Keys are masked in every text before the answer is cut, so that a cut
  // never leaves part of a key.
  bj::value masked = std::move(raw);
  context.mask_value(masked);
  // The answer is cut to MAX_TOOL_OUTPUT_CHARS first, and the memories below read the cut form. A
  // very long os_info answer is therefore stored as {truncated, summary} and yields empty fields
  // later.
  auto [shown, text] = tool_answer_for_model(std::move(masked.as_object()));
  RunMemory& memory = run.memory;
  if (name == "os_info") memory.os_info = shown;
  if (name == "cli_which") memory.cli_which = shown;
  // The first cli_exec with non-empty stdout sets the version to the first line of that output.
  // Later calls leave it as is.
  if (name == "cli_exec" && memory.app_version.empty()) {
    const std::string out = base::json::get_string(shown, "stdout");
    if (!out.empty()) memory.app_version = std::string(strip(base::text::split(out, "\n").front()));
  }
  // Tracks the most recent answer carrying a snapshot id, whatever tool gave it.
  if (const auto* id = shown.if_contains("snapshot_id"); id && id->is_string())
    run.latest_snapshot = std::string(id->get_string());
  // The text is masked once more, as a second pass after the answer was masked and cut.
  return context.mask_keys(std::move(text));
}

// The model's final text: a success only when something was written.
void take_final_answer(AgentRun& run, const std::string& text) {
  ConfigResult& result = run.result;
  FinalAnswer final_answer = parse_final_answer(text);
  // nothing_written needs at least one write tried: a run that wrote nothing and says it succeeded
  // counts as a success. With 3 tried and 3 failed, the run fails. With 3 tried and 2 failed, it
  // succeeds.
  const bool nothing_written = run.writes_tried > 0 && run.writes_failed == run.writes_tried;
  if (final_answer.success && !nothing_written) {
    result.success = true;
    result.applied_changes = std::move(final_answer.changes);
    result.requires_restart = final_answer.requires_restart;
    result.restart_message = std::move(final_answer.restart_message);
    result.verification = final_answer.verification;
    result.snapshot_id = run.latest_snapshot;
  } else if (final_answer.success) {
    // The model says it is done, but no file it meant to change was written.
    result.errors.push_back(ALL_WRITES_FAILED);
    result.snapshot_id = run.latest_snapshot;
  } else {
    // A failing answer still passes its changes on. The errors are the model's own when it gave
    // any; else "no tool called" when no tool ran; else the model's whole text, masked and cut to
    // 500 characters.
    for (auto& c : final_answer.changes) result.applied_changes.push_back(std::move(c));
    if (!final_answer.errors.empty()) {
      for (auto& e : final_answer.errors) result.errors.push_back(std::move(e));
    } else if (result.tool_calls == 0) {
      result.errors.emplace_back(NO_TOOL_CALLED);
    } else {
      result.errors.emplace_back(base::utf8::cut(run.context->mask_keys(text), 500));
    }
  }
}

// What the app lacks after a run that says it succeeded, by the product's
// own check: the members the app needs that the files written do not hold,
// and the app's own listing without the gateway's entry.
std::vector<std::string> configuration_problems_blocking(const AgentRun& run) {
  const AppScope& scope = run.scope;
  tools::ToolContext& context = *run.context;
  std::vector<std::string> problems;
  // Only written files that can be read and parsed take part. An unreadable or unparsable file
  // adds nothing, so its members count as missing.
  if (!scope.needed_members.empty()) {
    std::vector<bj::value> documents;
    for (const std::string& path : run.written) {
      const auto text = base::files::read_text_blocking(path);
      std::optional<bj::value> parsed = text ? parse_document(format_of(path), *text) : std::nullopt;
      if (parsed) documents.push_back(std::move(*parsed));
    }
    const auto config = config::get_config();
    const MemberList needed(scope.needed_members,
                            GatewayValues{config->server.port, config->server.host, context.entry_key});
    const std::vector<std::string> missing = needed.missing_in(documents);
    if (!missing.empty())
      problems.push_back("写入的配置文件缺少 " + run.result.app_id +
                         " 需要的配置项: " + base::text::join(missing, ", "));
  }
  if (!scope.check_command.empty()) {
    tools::CliTools cli(run.context);
    // Runs the catalogue's check command through the same CLI tools and context as the model, with
    // the longest timeout they allow.
    const bj::object answer = cli.exec_blocking(scope.check_command, tools::MAX_EXEC_TIMEOUT);
    const std::string out = base::json::get_string(answer, "stdout");
    bool listed = false;
    // Listed when any output line, once stripped, equals check_expect exactly. Partial matches do
    // not count.
    for (const std::string& line : base::text::split(out, "\n")) listed = listed || strip(line) == scope.check_expect;
    // A failed command is reported with its masked stderr cut to 300 characters, and its output is
    // not searched.
    if (!base::json::get_bool(answer, "success")) {
      const std::string said = context.mask_keys(base::json::get_string(answer, "stderr"));
      problems.push_back(scope.check_command + " 运行失败: " + std::string(base::utf8::cut(said, 300)));
    } else if (!listed) {
      problems.push_back(scope.check_command + " 的输出中没有 " + scope.check_expect);
    }
  }
  return problems;
}

// A run that says it succeeded is verified by what the app shows, where
// the catalogue says what that is; each shortfall is a warning.
asio::awaitable<void> check_configuration(AgentRun& run) {
  const AppScope& scope = run.scope;
  // No check for failed runs, dry runs, or apps whose catalogue gives neither members nor a
  // command.
  if (!run.result.success || run.context->dry_run) co_return;
  if (scope.needed_members.empty() && scope.check_command.empty()) co_return;
  std::vector<std::string> problems =
      co_await base::run_blocking([&run] { return configuration_problems_blocking(run); });
  // Overrides whatever the model claimed: verification is true only when no problem was found.
  run.result.verification = problems.empty();
  for (std::string& p : problems)
    add_unique(run.result.warnings, run.context->mask_keys("验证未通过: " + std::move(p)));
}

// Runs the run's tool calls; tells `progress` of each.
asio::awaitable<void> run_tool_calls(const Progress& progress, AgentRun& run, const ModelAnswer& answer,
                                     bj::array& conversation, tools::ToolRegistry& registry,
                                     tools::ToolContext& context);

// Asks the model until it gives its final answer, at most MAX_ITERATIONS times.
asio::awaitable<void> run_loop(const Progress& progress, AgentRun& run, bj::array& conversation,
                               const std::string& first_user, tools::ToolRegistry& registry,
                               tools::ToolContext& context) {
  ConfigResult& result = run.result;
  bool model_failed = false;
  int empty_answers = 0;
  for (int iteration = 1; iteration <= MAX_ITERATIONS; ++iteration) {
    const std::string step = "第 " + std::to_string(iteration) + "/" + std::to_string(MAX_ITERATIONS) + " 步...";
    co_await tell(progress, step);
    std::optional<ModelAnswer> answer;
    std::string failure;
    // Counted before the call, so a call that throws is counted as well.
    ++result.llm_calls;
    try {
      answer = co_await call_model(conversation, registry);
    } catch (const std::exception& e) {
      failure = context.mask_keys(e.what());
    }
    if (!answer) {
      // A call cut short by the run's cancellation is no failure of the model.
      const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
      result.errors.push_back("LLM 调用失败: " + failure);
      agent_log()->error("LLM 调用失败 ({}): {}", result.app_id, failure);
      model_failed = true;
      break;
    }
    // An answer with tool calls resets the empty-answer count. One with text ends the run. An
    // empty one counts, and more than MAX_EMPTY_REPEATS in a row end it with EMPTY_ANSWER.
    if (!answer->tool_calls.empty()) {
      empty_answers = 0;
      co_await run_tool_calls(progress, run, *answer, conversation, registry, context);
    } else if (!answer->text.empty()) {
      take_final_answer(run, answer->text);
      co_await check_configuration(run);
      co_return;
    } else if (++empty_answers > MAX_EMPTY_REPEATS) {
      result.errors.emplace_back(EMPTY_ANSWER);
      break;
    }
    // After every step that goes on, so the next call sees a conversation no longer than the
    // compression allows.
    compress_conversation(conversation, first_user);
  }
  // The iteration-limit message is added only when no other error explains the end.
  if (!model_failed && result.errors.empty())
    result.errors.push_back("Agent 循环达到最大迭代次数 (" + std::to_string(MAX_ITERATIONS) + ")，配置未完成");
  // The result names the latest snapshot even when the run did not succeed.
  result.snapshot_id = run.latest_snapshot;
}

asio::awaitable<void> run_tool_calls(const Progress& progress, AgentRun& run, const ModelAnswer& answer,
                                     bj::array& conversation, tools::ToolRegistry& registry,
                                     tools::ToolContext& context) {
  for (std::size_t n = 0; n < answer.tool_calls.size(); ++n) {
    const bj::object& call = answer.tool_calls[n];
    const std::string name = name_of(call);
    // Calls past MAX_TOOL_CALLS_PER_ANSWER are not run. Each gets an error answer instead, so that
    // every call id still has a tool message.
    const bool runs = n < MAX_TOOL_CALLS_PER_ANSWER;
    bj::object raw;
    if (runs) {
      const std::string running = "  🔧 执行 " + name + "...";
      co_await tell(progress, running);
      raw = co_await registry.execute(call);
      ++run.result.tool_calls;
      record_refusals(run, name, call, raw, context);
    } else {
      raw = bj::object{
          {"error", "每次回复最多执行 " + std::to_string(MAX_TOOL_CALLS_PER_ANSWER) + " 个工具调用，此调用未执行"}};
    }
    const std::string text = shown_to_model(run, name, std::move(raw), context);
    // Each call gets an assistant message holding just that call, followed by its tool message.
    // The answer's text is therefore repeated once for every call.
    conversation.push_back(
        bj::object{{"role", "assistant"}, {"content", answer.text}, {"tool_calls", bj::array{call}}});
    conversation.push_back(
        bj::object{{"role", "tool"}, {"tool_call_id", base::json::get_string(call, "id")}, {"content", text}});
  }
}

// A run that did not configure its app deletes the tokens it made through
// ondova_token_create: nobody holds them. Each deletion is a warning line.
void remove_created_tokens_blocking(AgentRun& run) {
  tools::OndovaTools tokens(run.context);
  for (const auto& [id, key] : run.context->keys) {
    const bj::object answer = tokens.token_delete_blocking(id);
    // An answer with "error" becomes a warning with that error, and one saying "deleted" becomes a
    // removal notice. An answer with neither adds nothing.
    if (answer.contains("error")) {
      add_unique(run.result.warnings, "未能删除本次创建的令牌 " + id + ": " + base::json::get_string(answer, "error"));
    } else if (base::json::get_bool(answer, "deleted")) {
      add_unique(run.result.warnings, "配置未完成，已删除本次创建的令牌: " + id);
    }
  }
}

// A run that did not configure its app leaves it as it found it: each
// file the run changed is put back from the run's snapshots (newest first,
// so that a file copied twice ends as its first copy holds it) and each
// file it made is removed, so that nothing points at a token the run
// deletes. A file that cannot be put back is a warning.
void undo_changes_blocking(AgentRun& run) {
  const tools::ToolContext& context = *run.context;
  std::vector<std::string>& restored = run.result.restored_files;
  // No snapshot folder is made for a run that took no snapshot.
  std::optional<FolderSnapshotManager> snapshots;
  // The snapshot manager is made only when there are ids, which is also the only case where the
  // loop below uses it.
  if (!context.snapshot_ids.empty()) snapshots.emplace(context.roots, context.snapshot_dir);
  for (auto id = context.snapshot_ids.rbegin(); id != context.snapshot_ids.rend(); ++id) {
    const bj::object answer = snapshots->restore_blocking(*id);
    if (const bj::array* paths = base::json::get_array(answer, "restored"))
      for (const std::string& path : base::json::strings_of(*paths)) add_unique(restored, path);
    if (const bj::array* failed = base::json::get_array(answer, "failed")) {
      for (const bj::value& f : *failed) {
        if (!f.is_object()) continue;
        add_unique(run.result.warnings, "未能恢复 " + base::json::get_string(f.get_object(), "path") + ": " +
                                            base::json::get_string(f.get_object(), "error"));
      }
    }
  }
  for (const std::string& path : run.created) {
    std::error_code ec;
    // Each created path is checked again against the write roots. One that is no longer allowed is
    // not removed and is reported.
    const auto target = allowed_write_target_blocking(path, context.roots);
    // remove gives false with no error for a file already gone; that case adds no warning at all.
    if (target && std::filesystem::remove(*target, ec)) {
      add_unique(run.result.warnings, "配置未完成，已删除本次创建的文件: " + path);
    } else if (ec || !target) {
      add_unique(run.result.warnings, "未能删除本次创建的文件 " + path);
    }
  }
}

}  // namespace

void AppScope::add_catalogue_row(const bj::object& hints) {
  std::vector<std::string> commands;
  std::vector<std::string> files;
  // Commands give their "cmd" members and files their "path" members. Non-object items are
  // skipped, and a missing array leaves that list empty.
  for (const auto& [kind, field, out] :
       {std::tuple{"commands", "cmd", &commands}, std::tuple{"files", "path", &files}}) {
    const bj::array* items = base::json::get_array(hints, kind);
    for (const bj::value& item : items ? *items : bj::array{}) {
      if (item.is_object()) out->push_back(base::json::get_string(item.get_object(), field));
    }
  }
  add(commands, files);
}

void AppScope::add_catalogue_app(const auto_config::AppInfo& app) {
  add_catalogue_row(app.detection_hints);
  for (const std::string& m : app.gateway_members) add_unique(members, m);
  for (const std::string& f : app.config_commands) add_unique(command_forms, f);
  for (const std::string& m : app.needed_members) add_unique(needed_members, m);
  // When several catalogue apps are added, the first one with a check command supplies both
  // check_command and check_expect.
  if (check_command.empty()) {
    check_command = app.check_command;
    check_expect = app.check_expect;
  }
}

void AppScope::add(const std::vector<std::string>& more_programs, const std::vector<std::string>& locations) {
  for (const std::string& p : more_programs) {
    // A name on the search path, never a path of its own.
    if (p.find_first_of("/\\") == std::string::npos && p != "." && p != "..") add_unique(programs, p);
  }
  for (const std::string& l : locations) add_unique(config_locations, l);
}

FinalAnswer parse_final_answer(std::string_view text) {
  // A fenced block that is not a JSON object falls through to the line reading, as does text with
  // no block.
  if (auto block = fenced_json(text)) {
    if (std::optional<bj::object> parsed = base::json::parse_object(*block)) {
      FinalAnswer answer;
      take_bool(*parsed, "success", answer.success);
      take_texts(*parsed, "changes", answer.changes);
      take_texts(*parsed, "errors", answer.errors);
      take_bool(*parsed, "verification", answer.verification);
      take_bool(*parsed, "requires_restart", answer.requires_restart);
      if (const auto* v = parsed->if_contains("restart_message"); v && v->is_string())
        answer.restart_message = std::string(v->get_string());
      return answer;
    }
  }
  return parse_lines(text);
}

std::string render_prompt(std::string_view prompt, const std::map<std::string, std::string>& variables) {
  std::string out;
  out.reserve(prompt.size());
  std::size_t at = 0;
  while (at < prompt.size()) {
    const std::size_t open = prompt.find("{{", at);
    if (open == std::string_view::npos) break;
    std::size_t end = open + 2;
    while (end < prompt.size() && is_name_char(prompt[end])) ++end;
    const bool closed = end > open + 2 && prompt.substr(end).starts_with("}}");
    auto it = closed ? variables.find(std::string(prompt.substr(open + 2, end - open - 2))) : variables.end();
    if (it == variables.end()) {
      out.append(prompt.substr(at, open + 1 - at));
      at = open + 1;
      continue;
    }
    out.append(prompt.substr(at, open - at));
    out += it->second;
    at = end + 2;
  }
  out.append(prompt.substr(std::min(at, prompt.size())));
  return out;
}

void compress_conversation(bj::array& messages, const std::string& first_user_text) {
  // Runs only past MAX_MESSAGES. The system message, the rewritten first user message and the last
  // KEPT_MESSAGES are kept. The count covers only the messages dropped now, because the note is
  // rebuilt from first_user_text each time.
  if (messages.size() <= MAX_MESSAGES) return;
  std::size_t tools = 0;
  std::size_t replies = 0;
  const std::size_t tail = messages.size() - KEPT_MESSAGES;
  for (std::size_t i = 2; i < tail; ++i) {
    const std::string role = base::json::get_string(messages[i].as_object(), "role");
    tools += role == "tool";
    replies += role == "assistant";
  }
  bj::object first = messages[1].as_object();
  first["content"] = first_user_text + "\n\n[已压缩 " + std::to_string(tools) + " 个工具调用结果和 " +
                     std::to_string(replies) + " 次 LLM 回复，保留最新操作]";
  bj::array kept;
  kept.push_back(messages[0]);
  kept.push_back(std::move(first));
  for (std::size_t i = tail; i < messages.size(); ++i) kept.push_back(std::move(messages[i]));
  messages = std::move(kept);
}

std::pair<bj::object, std::string> tool_answer_for_model(bj::object answer) {
  std::string text = base::json::dump_python(answer, false);
  // Length in UTF-8 characters. A longer answer is replaced by {truncated: true, summary: the
  // first MAX_TOOL_OUTPUT_CHARS characters of its dump}, so the caller gets back a different
  // object.
  if (base::utf8::length(text) <= MAX_TOOL_OUTPUT_CHARS) return {std::move(answer), std::move(text)};
  bj::object cut{{"truncated", true}, {"summary", base::utf8::cut(text, MAX_TOOL_OUTPUT_CHARS)}};
  std::string cut_text = base::json::dump_python(cut, false);
  return {std::move(cut), std::move(cut_text)};
}

bj::object collect_env_info(ConfigResult& result, const RunMemory& memory, const std::string& full_key) {
  std::string os_info;
  std::string cpu_arch;
  // The OS comes from the os_info tool's answer when the run called it, else from uname. A failing
  // uname leaves both fields empty.
  if (memory.os_info) {
    os_info =
        base::json::get_string(*memory.os_info, "system") + " " + base::json::get_string(*memory.os_info, "release");
    cpu_arch = base::json::get_string(*memory.os_info, "arch");
  } else {
    struct utsname names {};
    if (::uname(&names) == 0) {
      os_info = std::string(names.sysname) + " " + names.release;
      cpu_arch = names.machine;
    }
  }
  bj::array details;
  const std::string masked = base::text::mask_secret(full_key);
  // At most the first 10 changes are kept, with the full key replaced by its masked form.
  for (std::size_t i = 0; i < result.applied_changes.size() && i < 10; ++i) {
    const std::string& line = result.applied_changes[i];
    details.emplace_back(full_key.empty() ? line : base::text::replace_all(line, full_key, masked));
  }
  // The install path is "" when cli_which never ran, and null when it ran without giving a text
  // path.
  bj::value install_path = "";
  if (memory.cli_which) {
    const auto* path = memory.cli_which->if_contains("path");
    install_path = path && path->is_string() ? bj::value(path->get_string()) : bj::value(nullptr);
  }
  bj::object env{{"app_id", result.app_id},
                 {"os_info", os_info},
                 {"cpu_arch", cpu_arch},
                 {"shell", memory.os_info ? base::json::get_string(*memory.os_info, "shell") : ""},
                 {"config_method", "agent"},
                 {"config_details", std::move(details)},
                 {"install_path", std::move(install_path)},
                 {"app_version", memory.app_version},
                 {"verification", result.verification ? bj::value(*result.verification) : bj::value(nullptr)},
                 // Whole milliseconds, halves to even.
                 {"duration_ms", static_cast<std::int64_t>(std::nearbyint(result.duration_ms))}};
  result.env_info = env;
  return env;
}

asio::awaitable<bj::object> LlmConfigAgent::run(std::string app_id, stats::Entry entry, bool dry_run) {
  ConfigResult result = co_await run_result(std::move(app_id), std::move(entry), dry_run);
  co_return result.to_dict();
}

asio::awaitable<ConfigResult> LlmConfigAgent::run_result(std::string app_id, stats::Entry entry, bool dry_run) {
  const auto start = std::chrono::steady_clock::now();
  AgentRun run;
  run.result.app_id = app_id;
  run.result.entry_id = entry.id;

  const std::string loading = "加载 System Prompt...";
  co_await tell(options_.progress, loading);
  // A missing or empty prompt returns at once with one error. No tools run and nothing is undone,
  // and duration and environment info stay unfilled.
  auto load = options_.load_prompt(app_id);
  std::optional<std::string> prompt = co_await std::move(load);
  if (!prompt || prompt->empty()) {
    run.result.errors.push_back("未找到 " + app_id + " 的配置提示词");
    co_return std::move(run.result);
  }
  const AppScope scope = co_await declared_scope(options_.load_scope, app_id);
  std::vector<std::string> hidden = co_await keys_to_hide(options_.stored_keys_blocking);
  // One context, shared by every tool and by the run's own checks and undo steps.
  const auto context = run_context(options_, app_id, entry, dry_run, scope, std::move(hidden));
  run.scope = scope;
  run.context = context;
  tools::ToolRegistry registry;
  // A register_tools option replaces the full tool set.
  if (options_.register_tools) {
    options_.register_tools(registry, context);
  } else {
    tools::register_all_tools(registry, context);
  }
  const std::string base_url = tools::GatewayAddress::configured().origin();
  const std::string first_user = first_user_message(app_id, dry_run, !entry.api_key.empty(), base_url);
  bj::array conversation{bj::object{{"role", "system"}, {"content", system_prompt(*prompt, entry, base_url)}},
                         bj::object{{"role", "user"}, {"content", first_user}}};

  std::string broke;
  try {
    co_await run_loop(options_.progress, run, conversation, first_user, registry, *context);
  } catch (const std::exception& e) {
    // The error text is masked, since it may quote a key.
    broke = context->mask_keys(e.what());
  }
  // A cancelled run (its caller stopped by a signal) ends as a failure: the
  // state is reset so that the steps below, which undo what it made, run.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_await asio::this_coro::reset_cancellation_state();
    run.result.success = false;
    run.result.errors.emplace_back(RUN_STOPPED);
  } else if (!broke.empty()) {
    run.result.success = false;
    run.result.errors.push_back("Agent 执行异常: " + broke);
  }
  // Every failure except in a dry run undoes, in one blocking call: files are restored and created
  // files removed before the created tokens are deleted.
  if (!run.result.success && !dry_run) {
    co_await base::run_blocking([&run] {
      undo_changes_blocking(run);
      remove_created_tokens_blocking(run);
    });
  }
  // Rounded to tenths of a millisecond: 1234.56 gives 1234.6.
  run.result.duration_ms = std::round(elapsed_ms(start) * 10) / 10;
  collect_env_info(run.result, run.memory, entry.api_key);
  co_return std::move(run.result);
}

}  // namespace lumaro::agent_config
