/*
 * Implements the agent's machine-facing tools: each public CliTools method answers one registered
 * tool with a JSON object, and register_cli_tools binds them by name to one shared CliTools over
 * one ToolContext. exec_blocking is the gate for running programs. command_words splits the text
 * the way a shell would but expands nothing, the first word must be one of the context's programs,
 * and allowed_form and match_form check the rest against the declared forms. Only then is the
 * program looked up on the search path and spawned by argv through child_options. help_blocking
 * goes through exec_blocking and app_version_blocking repeats its program check, so both share its
 * refusals.
 */
#include "agent_config/tools/cli_tools.h"

#include <fnmatch.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "agent_config/tools/definitions.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/resources.h"
#include "base/search_path.h"
#include "base/text.h"

namespace lumaro::agent_config::tools {

namespace fs = std::filesystem;

namespace {

base::Logger os_log() { return base::logger("lumaro.agent-config.os-tools"); }

// Decodes raw child output using the console encoding of `system` (a platform id such as "win32"),
// then strips surrounding whitespace. Because the trailing newline is dropped, a stream capped at
// 1 MiB comes back one byte short.
std::string clean_output(std::string_view bytes, std::string_view system) {
  return std::string(base::text::strip(auto_config::decode_output(bytes, system)));
}

// Glob match on a bare file name. fnmatch returns 0 only on a match, so any other return,
// including an error, counts as no match. With fold_case, "*.json" also matches "Settings.JSON".
bool name_matches(const std::string& pattern, const std::string& name, bool fold_case) {
  return ::fnmatch(pattern.c_str(), name.c_str(), fold_case ? FNM_CASEFOLD : 0) == 0;
}

// Each byte is cast to unsigned char before std::tolower, because passing a negative char value is
// undefined.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Walks `dir` top-down: its matching files, then each subfolder in name
// order. Linked folders are not entered; unreadable ones and the places
// that hold secrets are passed over.
void walk(const fs::path& dir, std::int64_t depth, std::int64_t max_depth, const std::string& pattern, bool fold_case,
          const WriteRoots& roots, bj::array& found) {
  // depth is 0 at the start folder. So max_depth 0 lists only the start's own files, and max_depth
  // 1 adds one level of subfolders.
  if (depth > max_depth) return;
  std::error_code ec;
  std::vector<fs::directory_entry> items;
  // All entries are collected before anything is used. An error while opening or advancing drops
  // the whole folder rather than returning part of it.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) items.push_back(*it);
  if (ec) {
    os_log()->warn("权限不足: {}", ec.message());
    return;
  }
  // Sorting by full path makes the result independent of the file system's listing order, so
  // a.json comes before z.json.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  std::vector<fs::path> folders;
  for (const auto& item : items) {
    // symlink_status does not follow links, so a link to a folder is not a directory here and is
    // never queued. This is what keeps a link loop from recursing.
    const auto status = item.symlink_status(ec);
    if (fs::is_directory(status)) {
      // Folders the roots refuse to read are dropped before recursion, so nothing below them is
      // listed.
      if (!read_refused_blocking(item.path(), roots)) folders.push_back(item.path());
    } else if (!fs::is_directory(item.status(ec)) && name_matches(pattern, item.path().filename(), fold_case)) {
      found.push_back(bj::string(item.path().string()));
    }
  }
  // Recursion starts only after this folder's own files have been pushed, which is what puts files
  // ahead of subfolder contents in `found`.
  for (const fs::path& folder : folders) walk(folder, depth + 1, max_depth, pattern, fold_case, roots, found);
}

// `name` as found on the effective search path (which the spawn itself does
// not search), else as given.
std::string program(const std::string& name) {
  // If the lookup fails, the bare name is returned. app_is_running only reads output when the run
  // reports ok.
  const auto found = base::search_path::which_blocking(name);
  return found ? found->string() : name;
}

// Shared spawn settings. The environment carries the effective search path explicitly. new_session
// gives the child its own session, so a timeout kills what it started as well. Each output stream
// is capped at MAX_TOOL_OUTPUT_BYTES.
base::process::ProcessOptions child_options(std::vector<std::string> argv, double timeout) {
  base::process::ProcessOptions options;
  options.argv = std::move(argv);
  options.env = base::search_path::child_environment();
  options.timeout_seconds = timeout;
  options.new_session = true;
  options.max_output_bytes = MAX_TOOL_OUTPUT_BYTES;
  return options;
}

}  // namespace

std::string only_own_commands(const std::string& app_id) { return "只允许运行 " + app_id + " 自身的命令"; }

// The declared forms, joined by "; ", are appended only when there are any. With none, the text
// names just --version and --help.
std::string only_config_commands(const std::string& app_id, const std::vector<std::string>& forms) {
  std::string text = "只允许运行 " + app_id + " 的 --version、--help";
  if (!forms.empty()) text += " 和修改网关配置的命令: " + base::text::join(forms, "; ");
  return text + "（不允许用提示词运行它或执行其他子命令）";
}

std::string key_not_in_argv(const std::string& program) {
  return "API Key 不能作为命令行参数传给 " + program +
         "（运行期间本机任何用户都能从 /proc/<pid>/cmdline 读到）；这条命令不能从环境变量或标准输入读取 Key，"
         "请改用文件工具写入配置文件";
}

// Each placeholder, from its start marker through the next ">>", is replaced by the plain word KEY
// and the command is split again. If the rewritten text splits, the unquoted < and > of the
// placeholder were the only problem. Example: keys set ondova <<ONDOVA_API_KEY>> becomes keys set
// ondova KEY, which splits, so exec refuses with PLACEHOLDER_UNQUOTED. An unterminated placeholder
// returns false.
bool bare_placeholder(std::string_view command) {
  // Without any placeholder, the failure to split has another cause.
  if (command.find(KEY_PLACEHOLDER_START) == std::string_view::npos) return false;
  std::string quoted(command);
  for (std::size_t at = quoted.find(KEY_PLACEHOLDER_START); at != std::string::npos;
       at = quoted.find(KEY_PLACEHOLDER_START, at + 1)) {
    const std::size_t end = quoted.find(">>", at);
    if (end == std::string::npos) return false;
    quoted.replace(at, end + 2 - at, "KEY");
  }
  return command_words(quoted).has_value();
}

// A single pass keeps the current word and an in_word flag. in_word is set by any non-blank
// character, including an opening quote, so '' yields one empty word while bare blanks yield no
// word.
std::optional<std::vector<std::string>> command_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    // Only space and tab separate words. A line break is rejected below, not treated as a
    // separator.
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    // Any metacharacter outside quotes ends the parse at once. `app; other`, `app > file` and `app
    // $(x)` all return nullopt, so no partial word list reaches the runner.
    if (std::string_view("|&;<>()$`\n\r").find(c) != std::string_view::npos) return std::nullopt;
    in_word = true;
    if (c == '\\') {
      if (++i >= command.size()) return std::nullopt;
      word += command[i];
    } else if (c == '\'') {
      const std::size_t end = command.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= command.size()) return std::nullopt;
        const char d = command[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\' && i + 1 < command.size() &&
            std::string_view("\"\\$`").find(command[i + 1]) != std::string_view::npos) {
          word += command[++i];
        } else {
          word += d;
        }
      }
    } else {
      word += c;
    }
  }
  // Flushes the last word. A command of only blanks returns an empty vector, not nullopt, so
  // callers must still check for emptiness.
  if (in_word) words.push_back(std::move(word));
  return words;
}

bj::array tasklist_pids(std::string_view output, std::string_view name) {
  bj::array pids;
  const std::string wanted = lower(name);
  for (const auto& line : base::text::split(output, "\n")) {
    // The name match is a case-insensitive substring of the whole line, so CURSOR.EXE and
    // Cursor.exe both count. The "No tasks" check is case-sensitive.
    if (lower(line).find(wanted) == std::string::npos || line.find("No tasks") != std::string::npos) continue;
    // Splitting is on whitespace, so "Cursor Helper.exe  9012" puts Helper.exe in the second
    // field. That fails the digit check below and the line is skipped.
    const auto fields = base::text::split(line);
    if (fields.size() < 2) continue;
    const std::string& id = fields[1];
    // The limit of at most nine digits keeps std::stoll far inside its range. Empty or non-numeric
    // fields, such as header column names, are dropped.
    if (id.empty() || id.size() > 9 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    pids.push_back(static_cast<std::int64_t>(std::stoll(id)));
  }
  return pids;
}

auto_config::Platform CliTools::platform() const {
  auto_config::Platform machine = ctx_->platform;
  // Falls back to the roots' home when the platform supplied none, so os_info and the tool-folder
  // lookup have a home to use.
  if (machine.home.empty()) machine.home = ctx_->roots.home;
  return machine;
}

bj::object CliTools::os_info_blocking() {
  const auto_config::Platform machine = platform();
  // The search path is refreshed first, so path_dirs shows what a later cli_exec will search. Only
  // the count of added entries is logged.
  const auto added = auto_config::refresh_search_path_blocking(machine);
  if (!added.empty()) os_log()->debug("PATH 已刷新，新增 {} 条", added.size());
  // uname describes the host this process runs on, not the context's platform. release, version
  // and arch stay the host's even when system is "win32".
  struct utsname names {};
  ::uname(&names);
  const std::string& id = machine.system;
  // SHELL is tried first. On win32 an empty or unset SHELL falls back to COMSPEC and then to
  // cmd.exe; other systems fall back to /bin/sh.
  std::string shell = auto_config::getenv_of(machine, "SHELL").value_or("");
  if (shell.empty() && id == "win32") shell = auto_config::getenv_of(machine, "COMSPEC").value_or("");
  if (shell.empty()) shell = id == "win32" ? "cmd.exe" : "/bin/sh";
  bj::array dirs;
  // Empty search-path entries are left out, and path_count counts only the entries kept.
  for (const std::string& dir : base::search_path::entries()) {
    if (!dir.empty()) dirs.push_back(bj::string(dir));
  }
  const auto count = static_cast<std::int64_t>(dirs.size());
  // Only darwin and win32 are mapped; every other platform id is reported as Linux.
  return bj::object{{"platform", id},
                    {"system", id == "darwin"  ? "Darwin"
                               : id == "win32" ? "Windows"
                                               : "Linux"},
                    {"release", names.release},
                    {"version", names.version},
                    {"arch", names.machine},
                    {"shell", shell},
                    {"home", machine.home.string()},
                    {"path_dirs", std::move(dirs)},
                    {"path_count", count},
                    {"is_frozen", base::running_packaged()}};
}

void CliTools::extend_search_path_blocking() const {
  std::vector<std::string> existing;
  const auto_config::Platform machine = platform();
  // The folders depend on the platform's home and system, and only those that exist are added.
  // This runs before each lookup by which, exec and app_version.
  for (const fs::path& folder : base::search_path::common_tool_folders(machine.home, machine.system)) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) existing.push_back(folder.string());
  }
  base::search_path::extend(existing);
}

bj::object CliTools::find_file_blocking(const std::string& pattern, const std::string& start_dir,
                                        std::int64_t max_depth) {
  // The refusal check runs before the existence check. A refused place therefore reports the
  // refusal without revealing whether it exists.
  const fs::path start = expand_home(start_dir, ctx_->roots.home);
  if (read_refused_blocking(start, ctx_->roots))
    return bj::object{{"files", bj::array{}}, {"error", READ_REFUSED + start_dir}};
  std::error_code ec;
  if (!fs::exists(start, ec)) return bj::object{{"files", bj::array{}}, {"error", "目录不存在: " + start_dir}};
  bj::array found;
  // Case folding follows the context's platform, not the host. On win32, "*.json" matches
  // Settings.JSON.
  const bool fold_case = ctx_->platform.system == "win32";
  // When the start is a file, it is matched on its own, either by exact name or by glob, and
  // max_depth does not apply.
  if (!fs::is_directory(start, ec)) {
    const std::string name = start.filename().string();
    if (name == pattern || name_matches(pattern, name, fold_case)) found.push_back(bj::string(start.string()));
    return bj::object{{"files", std::move(found)}};
  }
  walk(start, 0, max_depth, pattern, fold_case, ctx_->roots, found);
  return bj::object{{"files", std::move(found)}};
}

std::optional<CommandForm> CliTools::allowed_form(const std::vector<std::string>& args) const {
  // With no declared forms, any argument list is allowed with an empty stdin. A lone --version is
  // allowed whatever the forms are.
  if (!ctx_->command_forms) return CommandForm{args, "", ""};
  if (args == std::vector<std::string>{"--version"}) return CommandForm{args, "", ""};
  std::vector<std::vector<std::string>> forms;
  // Forms are split on whitespace at every call, so tokens such as <member> and <value> are single
  // words.
  for (const std::string& form : *ctx_->command_forms) forms.push_back(base::text::split(form));
  // Help: alone, or after the literal words a declared form starts with.
  if (!args.empty() && (args.back() == "--help" || args.back() == "-h" || args == std::vector<std::string>{"help"})) {
    // n counts the words before the help flag. Example: config set --help has n 2, and the form
    // "config set <member> <value>" starts with the literals config and set, so it is allowed. For
    // -p --help no form starts with -p, so it falls through and fails every form.
    const std::size_t n = args.size() - 1;
    if (n == 0) return CommandForm{args, "", ""};
    for (const auto& form : forms) {
      bool literal = form.size() >= n;
      for (std::size_t i = 0; literal && i < n; ++i) literal = !form[i].starts_with('<') && form[i] == args[i];
      if (literal) return CommandForm{args, "", ""};
    }
  }
  // The first matching form wins, so the order of command_forms decides which stdin and refusal
  // apply when two forms match.
  for (const auto& form : forms) {
    if (auto matched = match_form(form, args)) return matched;
  }
  return std::nullopt;
}

std::optional<CommandForm> CliTools::match_form(const std::vector<std::string>& form,
                                                const std::vector<std::string>& args) const {
  // Forms have no optional or repeated parts: the word count must equal the token count.
  if (form.size() != args.size()) return std::nullopt;
  CommandForm out;
  std::string member;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const std::string& token = form[i];
    const std::string& word = args[i];
    if (token == "<value>") {
      // A value, never an option of the program's own.
      if (word.starts_with('-')) return std::nullopt;
      out.args.push_back(word);
      // The member's value takes only the gateway's address and key.
      if (!member.empty() && out.refused_value.empty()) {
        bj::value value = bj::string(word);
        // After --strict-json the value is parsed as JSON, so nested fields such as an object's
        // baseUrl are checked. Text that does not parse is checked as a plain string.
        if (i > 0 && form[i - 1] == "--strict-json")
          if (auto parsed = base::json::parse(word)) value = std::move(*parsed);
        const std::string why = ctx_->members->value_refusal(base::text::split(member, "."), value);
        // Only the first refused value is recorded, and matching still succeeds; exec refuses the
        // command later.
        if (!why.empty()) out.refused_value = member + "（" + why + "）";
      }
    } else if (token == "<member>") {
      // Members are dotted paths checked against the context's member list. Without a member list,
      // no form containing <member> can match.
      if (!ctx_->members || word.empty() || !ctx_->members->allows(base::text::split(word, "."), nullptr))
        return std::nullopt;
      out.args.push_back(word);
      // Remembered so a following <value> is checked against this member. A <value> with no
      // <member> before it is not checked.
      member = word;
    } else if (token == "<key:stdin>") {
      // The word must be exactly a placeholder, either the entry's or one per known key id. Any
      // text around it fails the match.
      bool placeholder = word == ENTRY_KEY_PLACEHOLDER;
      for (const auto& [id, key] : ctx_->keys) placeholder = placeholder || word == key_placeholder(id);
      if (!placeholder) return std::nullopt;
      // The option that names the key ("--value") goes with it.
      if (i > 0 && form[i - 1].starts_with('-')) out.args.pop_back();
      // fill_keys puts the real key in place of the placeholder. The trailing newline lets a line
      // reader such as `read -r` complete.
      out.stdin_data = ctx_->fill_keys(word) + "\n";
    } else if (token == word) {
      out.args.push_back(word);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bj::object CliTools::exec_blocking(const std::string& command, std::int64_t timeout) {
  // Example: a timeout of 0 becomes 1, and 500 becomes MAX_EXEC_TIMEOUT, which is 120.
  timeout = std::clamp<std::int64_t>(timeout, 1, MAX_EXEC_TIMEOUT);
  // code -1 and an empty stdout mark every outcome that was not a normal exit.
  auto failed = [](std::string stderr_text, std::string error) {
    return bj::object{{"stdout", ""},
                      {"stderr", std::move(stderr_text)},
                      {"code", -1},
                      {"success", false},
                      {"error", std::move(error)}};
  };
  // The command is logged with keys masked. The reason goes into both stderr and error, and
  // refused:true is what help_blocking uses to stop early.
  auto refuse = [&](const std::string& reason) {
    os_log()->warn("拒绝执行命令 ({}): {}", ctx_->app_id, ctx_->mask_keys(command));
    bj::object answer = failed(reason, reason);
    answer["refused"] = true;
    return answer;
  };
  std::optional<std::vector<std::string>> words = command_words(command);
  // Checked only after splitting fails, so the model gets the quoting hint instead of the generic
  // refusal.
  if (!words && bare_placeholder(command)) return refuse(PLACEHOLDER_UNQUOTED);
  // The first word must equal a program name exactly. A path, a change of case or a VAR=value
  // prefix all fail, and so does an empty word list.
  const bool own = words && !words->empty() &&
                   std::find(ctx_->programs.begin(), ctx_->programs.end(), words->front()) != ctx_->programs.end();
  if (!own) return refuse(only_own_commands(ctx_->app_id));
  std::optional<CommandForm> form = allowed_form(std::vector<std::string>(words->begin() + 1, words->end()));
  if (!form)
    return refuse(only_config_commands(ctx_->app_id, ctx_->command_forms.value_or(std::vector<std::string>{})));
  // A placeholder left in the arguments means no <key:stdin> token consumed it. For example,
  // config set api.key '<<...>>' matched through <value>. This check runs before the value
  // refusal, so the key message wins.
  for (const std::string& word : form->args) {
    if (word.find(KEY_PLACEHOLDER_START) != std::string::npos) return refuse(key_not_in_argv(words->front()));
  }
  if (!form->refused_value.empty()) return refuse(MEMBERS_REFUSED + form->refused_value);
  // Dry run stops only after every check has passed, so the preview shows whether the command
  // would have been allowed.
  if (ctx_->dry_run) return failed("预览模式，未执行: " + command, "dry_run");
  extend_search_path_blocking();
  // The program is found through the effective search path here, because the spawn does not
  // search; the absolute path becomes argv[0].
  const auto found = base::search_path::which_blocking(words->front());
  if (!found) return failed("命令未找到: " + words->front(), "not_found");
  std::vector<std::string> argv{found->string()};
  for (std::string& word : form->args) {
    // Only a leading ~/ is expanded, against the roots' home, and ~x stays as typed. Quotes are
    // already gone by this point, so a quoted '~/k' is expanded too.
    if (word.starts_with("~/")) word = (ctx_->roots.home / word.substr(2)).string();
    argv.push_back(std::move(word));
  }
  // The key reaches the program on its standard input, never in its
  // arguments, which every local user can read while it runs.
  base::process::ProcessOptions options = child_options(std::move(argv), static_cast<double>(timeout));
  options.stdin_data = std::move(form->stdin_data);
  const auto run = base::process::run_blocking(options);
  if (run.timed_out) return failed("命令超时 (>" + std::to_string(timeout) + "s): " + command, "timeout");
  if (run.spawn_failed) return failed("命令未找到: " + words->front(), "not_found");
  // A child killed by a signal reports the negated signal number, so signal 9 becomes -9. success
  // is true only for a real exit 0.
  const int code = run.term_signal != 0 ? -run.term_signal : run.exit_code;
  const std::string& system = ctx_->platform.system;
  // Keys are masked in both streams, so a program that prints the key back returns its placeholder
  // instead.
  return bj::object{{"stdout", ctx_->mask_keys(clean_output(run.out, system))},
                    {"stderr", ctx_->mask_keys(clean_output(run.err, system))},
                    {"code", code},
                    {"success", code == 0}};
}

bj::object CliTools::help_blocking(const std::string& tool) {
  if (base::text::strip(tool).empty()) return bj::object{{"stdout", ""}, {"stderr", "工具名不能为空"}, {"tool", tool}};
  // Through cli_exec: only the app's own programs, as one word.
  const bool one_word = tool.find_first_of(" \t\"'\\") == std::string::npos;
  // Tries --help, then -h, then help through exec_blocking with a 10-second limit. A refusal
  // returns at once, because the other flags would be refused the same way. An unsuccessful run
  // moves on to the next flag.
  for (const char* flag : {"--help", "-h", "help"}) {
    if (!one_word) break;
    bj::object answer = exec_blocking(tool + " " + flag, 10);
    if (answer.contains("refused")) {
      answer["tool"] = tool;
      return answer;
    }
    if (base::json::get_bool(answer, "success")) {
      answer["tool"] = tool;
      return answer;
    }
  }
  // Reached when the name is not a single word or when no flag succeeded.
  return bj::object{{"stdout", ""}, {"stderr", "无法获取 " + tool + " 的帮助信息"}, {"tool", tool}, {"success", false}};
}

bj::object CliTools::which_blocking(const std::string& name) {
  extend_search_path_blocking();
  const auto path = base::search_path::which_blocking(name);
  if (!path) return bj::object{{"path", nullptr}, {"found", false}};
  return bj::object{{"path", path->string()}, {"found", true}};
}

bj::object CliTools::app_is_running_blocking(const std::string& name) {
  bj::array pids;
  // On win32, tasklist is asked for image names that start with `name`. Its output is decoded with
  // the win32 console encoding before parsing.
  if (ctx_->platform.system == "win32") {
    const auto run =
        base::process::run_blocking(child_options({program("tasklist"), "/FI", "IMAGENAME eq " + name + "*"}, 5));
    if (run.ok()) pids = tasklist_pids(clean_output(run.out, "win32"), name);
    const bool running = !pids.empty();
    return bj::object{{"running", running}, {"pids", std::move(pids)}};
  }
  // -f matches against the whole command line, not only the process name. -- keeps a name that
  // begins with - from being read as a pgrep option.
  const auto run = base::process::run_blocking(child_options({program("pgrep"), "-f", "--", name}, 5));
  if (run.ok()) {
    for (const auto& line : base::text::split(run.out, "\n")) {
      const std::string_view id = base::text::strip(line);
      // Lines that are not entirely digits are skipped.
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      pids.push_back(static_cast<std::int64_t>(std::stoll(std::string(id))));
    }
  }
  const bool running = !pids.empty();
  return bj::object{{"running", running}, {"pids", std::move(pids)}};
}

bj::object CliTools::app_version_blocking(const std::string& cli_name) {
  // The name comes from the model: like cli_exec, only the app's own programs run.
  if (std::find(ctx_->programs.begin(), ctx_->programs.end(), cli_name) == ctx_->programs.end()) {
    const std::string refused = only_own_commands(ctx_->app_id);
    os_log()->warn("拒绝执行命令 ({}): {} --version", ctx_->app_id, cli_name);
    return bj::object{{"found", false}, {"version", ""}, {"path", ""}, {"error", refused}, {"refused", true}};
  }
  extend_search_path_blocking();
  const auto program = base::search_path::which_blocking(cli_name);
  if (!program) {
    return bj::object{
        {"found", false}, {"version", ""}, {"path", ""}, {"error", "未找到 " + cli_name + "（不在 PATH 中）"}};
  }
  const std::string path = program->string();
  const auto run = base::process::run_blocking(child_options({path, "--version"}, version_timeout_seconds));
  if (run.timed_out) {
    return bj::object{{"found", true}, {"version", ""}, {"path", path}, {"error", cli_name + " --version 超时"}};
  }
  if (run.spawn_failed) return bj::object{{"found", true}, {"version", ""}, {"path", path}, {"error", run.error}};
  const std::string out = clean_output(run.out, "linux");
  // Falls back to stderr when stdout is empty, and keeps only the first line. Output of "errver
  // 2.1.0" then "second" on stderr gives "errver 2.1.0".
  const std::string output = out.empty() ? clean_output(run.err, "linux") : out;
  const std::string version(base::text::strip(std::string_view(output).substr(0, output.find('\n'))));
  return bj::object{{"found", true}, {"version", version}, {"path", path}, {"error", ""}};
}

void register_cli_tools(ToolRegistry& registry, std::shared_ptr<ToolContext> context) {
  // Each closure captures the shared_ptr by value, so the CliTools lives as long as any registered
  // tool. The defaults are max_depth 5 and a timeout of 30 seconds.
  auto tools = std::make_shared<CliTools>(context);
  auto text = [](const bj::object& args, const char* name) { return base::json::get_string(args, name); };
  auto bind = [&](const std::string& name, BlockingTool op) { register_blocking_tool(registry, name, std::move(op)); };
  bind("os_info", [=](const bj::object&) { return tools->os_info_blocking(); });
  bind("find_file", [=](const bj::object& a) {
    return tools->find_file_blocking(text(a, "pattern"), text(a, "start_dir"), base::json::get_int(a, "max_depth", 5));
  });
  bind("cli_exec", [=](const bj::object& a) {
    return tools->exec_blocking(text(a, "command"), base::json::get_int(a, "timeout", 30));
  });
  bind("cli_help", [=](const bj::object& a) { return tools->help_blocking(text(a, "tool")); });
  bind("cli_which", [=](const bj::object& a) { return tools->which_blocking(text(a, "name")); });
  bind("app_is_running", [=](const bj::object& a) { return tools->app_is_running_blocking(text(a, "name")); });
  bind("app_version", [=](const bj::object& a) { return tools->app_version_blocking(text(a, "cli_name")); });
}

}  // namespace lumaro::agent_config::tools
