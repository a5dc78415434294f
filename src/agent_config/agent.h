// The configuration agent: configures one outside application for one
// entry by letting the configuration's complex-question model (`pro`) work
// through a tool-calling loop, in the Anthropic Messages or the OpenAI Chat
// Completions protocol as its provider speaks. The model never sees a key:
// it gets a placeholder that the tools put back where a key is written or
// used, and every tool answer passes through the run's key mask. The tools
// run only the app's own programs in the forms its catalogue row declares,
// read and write only where its configuration lives and change there only
// the members the gateway needs (AppScope); every refusal is a warning of
// the result. A run is one coroutine on its caller's executor; model
// and tool calls happen one after another; blocking work goes to the
// worker pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/config_agent.h"
#include "agent_config/tools/context.h"
#include "agent_config/tools/registry.h"
#include "agent_config/write_guard.h"
#include "auto_config/apps/models.h"
#include "stats/entry.h"

namespace lumaro::agent_config {

namespace bj = boost::json;

inline constexpr int MAX_ITERATIONS = 15;
inline constexpr double LLM_TIMEOUT = 120;
inline constexpr std::size_t MAX_TOOL_OUTPUT_CHARS = 2000;
// Tool calls run per model answer; further calls of the answer are refused.
inline constexpr std::size_t MAX_TOOL_CALLS_PER_ANSWER = 8;
// Answers with neither text nor tool calls re-sent before the run gives up.
inline constexpr int MAX_EMPTY_REPEATS = 2;
// Conversations longer than this are cut to the system message, the first
// user message and the newest KEPT_MESSAGES.
inline constexpr std::size_t MAX_MESSAGES = 12;
inline constexpr std::size_t KEPT_MESSAGES = 10;
inline constexpr const char* KEY_PLACEHOLDER_NOTE = "（API Key 为占位符，工具写入文件或执行命令时会替换为真实值）";

// The agent's result: the configuration step's record, of the agent's kind.
using auto_config::ConfigResult;

// What the model's final text says.
struct FinalAnswer {
  bool success = false;
  std::vector<std::string> changes;
  std::vector<std::string> errors;
  bool verification = false;
  bool requires_restart = false;
  std::string restart_message;
};

// Reads a final answer: a ```json fenced object when there is one that
// parses (members of another type than the default are ignored), else the
// mark lines ("✅ ...", "❌ ...", "- 变更", "- 需重启" ...).
FinalAnswer parse_final_answer(std::string_view text);

// `prompt` with every {{name}} (letters, digits, underscores) whose name is
// a variable replaced by its value; other placeholders stay; values are not
// scanned again.
std::string render_prompt(std::string_view prompt, const std::map<std::string, std::string>& variables);

// Cuts a conversation longer than MAX_MESSAGES to its system message, its
// first user message (`first_user_text` followed, after a blank line, by a
// note of what was dropped) and the newest KEPT_MESSAGES messages.
void compress_conversation(bj::array& messages, const std::string& first_user_text);

// The tool answer as the model gets it: JSON text with non-ASCII kept, or,
// past MAX_TOOL_OUTPUT_CHARS code points, {"truncated": true, "summary":
// the first MAX_TOOL_OUTPUT_CHARS code points}. Answers the map and its text.
std::pair<bj::object, std::string> tool_answer_for_model(bj::object answer);

// What the run remembered for the environment report.
struct RunMemory {
  std::optional<bj::object> os_info;    // the last os_info answer
  std::optional<bj::object> cli_which;  // the last cli_which answer
  std::string app_version;              // from the first cli_exec with output
};

// Fills and returns `result.env_info`. `full_key` is masked wherever it
// appears in the change lines.
bj::object collect_env_info(ConfigResult& result, const RunMemory& memory, const std::string& full_key);

// Loads the app's system prompt (its body, without front matter);
// std::nullopt or empty when there is none. Runs on the caller's executor.
using PromptSource = std::function<boost::asio::awaitable<std::optional<std::string>>(std::string app_id)>;
// What an app declares about itself: the programs that are its own (names
// looked up on the tools' search path) and where its configuration lives
// ("~/..." paths; a folder ends in "/"). A run may run nothing else and
// write nowhere else.
struct AppScope {
  std::vector<std::string> programs;
  std::vector<std::string> config_locations;
  // What its files may be changed in and which forms of its commands run
  // (AppInfo::gateway_members, AppInfo::config_commands).
  std::vector<std::string> members;
  std::vector<std::string> command_forms;
  // What a configured app must show (AppInfo::needed_members,
  // check_command, check_expect): the product's own check of a run that
  // says it succeeded.
  std::vector<std::string> needed_members;
  std::string check_command;
  std::string check_expect;

  // Adds what a catalogue row declares: detection_hints' commands (cmd) and
  // files (path).
  void add_catalogue_row(const bj::object& hints);
  // Adds a catalogue row's hints, members and command forms.
  void add_catalogue_app(const auto_config::AppInfo& app);
  // Adds what a prompt's front matter declares: commands and config_paths.
  void add(const std::vector<std::string>& programs, const std::vector<std::string>& locations);
};
using ScopeSource = std::function<boost::asio::awaitable<AppScope>(std::string app_id)>;

// Fills a run's tool table.
using ToolSetup = std::function<void(tools::ToolRegistry&, std::shared_ptr<tools::ToolContext>)>;
// Told what the run does next ("第 1/15 步..."); awaited.
using Progress = std::function<boost::asio::awaitable<void>(std::string)>;

struct AgentOptions {
  PromptSource load_prompt;  // required
  ScopeSource load_scope;    // empty: the app may run nothing and write nowhere
  // Every key of the database, hidden from the model; empty: read from the
  // statistics database of the configuration.
  std::function<std::vector<std::string>()> stored_keys_blocking;
  ToolSetup register_tools;  // empty: every agent tool
  std::optional<WriteRoots> roots;
  std::filesystem::path snapshot_dir;  // empty: the tools' default below the home
  Progress progress;
};

// The product ConfigAgent. Each `run` is independent.
class LlmConfigAgent final : public ConfigAgent {
 public:
  explicit LlmConfigAgent(AgentOptions options) : options_(std::move(options)) {}

  boost::asio::awaitable<bj::object> run(std::string app_id, stats::Entry entry, bool dry_run) override;
  boost::asio::awaitable<ConfigResult> run_result(std::string app_id, stats::Entry entry, bool dry_run);

 private:
  AgentOptions options_;
};

}  // namespace lumaro::agent_config
