/*
 * Carries out declarative configuration scripts and undoes them. apply_blocking picks the entry's
 * protocol variant, runs the pre-flight checks, then the chosen method: file rules, command line,
 * environment file, or command line falling back to files. Every write goes through replace_file,
 * which backs up the old text and notes the change in journal_. When every step succeeds, the
 * journal's records go to the BackupStore as one apply under apply_id_; when any step fails, undo
 * puts the files back. Rollback later reads those stored records and restores or deletes each
 * file.
 */
#include "auto_config/apps/executor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "auto_config/apps/app_registry.h"
#include "auto_config/converters/env_converter.h"
#include "auto_config/converters/file_io.h"
#include "auto_config/converters/json_converter.h"
#include "auto_config/converters/toml_converter.h"
#include "auto_config/converters/yaml_converter.h"
#include "base/blocking.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/search_path.h"
#include "base/shell.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/config.h"
#include "stats/entry.h"

namespace lumaro::auto_config {

namespace fs = std::filesystem;

// Also the logger of the steps the executor runs (backups.cpp, cli_method.cpp).
base::Logger exec_log() { return base::logger("lumaro.config-apps.executor"); }

namespace {

// The environment value as the environment-method lines show it.
std::string masked_value(const std::string& value) {
  // Counts code points, not bytes, so a multibyte key is never cut mid-character: a 12-character
  // value such as sk-abcdef123 shows as sk-abcde..., while a value of 8 or fewer characters shows
  // only as ***.
  if (base::utf8::length(value) <= 8) return "***";
  return std::string(base::utf8::substr(value, 0, 8)) + "...";
}

// A shell variable name: letters, digits and underscores, not starting with a digit. MY_KEY
// passes, while 2KEY, MY-KEY and the empty name fail; apply_env_config rejects the whole file on
// the first failure.
bool is_env_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// The store is given clock_, not options.clock: clock_ is declared before store_, so it is already
// bound when store_ is built. The store's default folder is computed from options.platform, before
// the home directory below is filled in.
ConfigExecutor::ConfigExecutor(ExecutorOptions options)
    : platform_(options.platform),
      clock_(options.clock ? *options.clock : base::system_clock()),
      port_(options.port),
      builtin_cli_config_(options.builtin_cli_config ? std::move(options.builtin_cli_config)
                                                     : decltype(builtin_cli_config_)(auto_config::builtin_cli_config)),
      post_script_timeout_(options.post_script_timeout),
      verify_timeout_(options.verify_timeout),
      programs_(std::move(options.programs)),
      store_(options.backup_dir ? *options.backup_dir : home_of(options.platform) / ".kato" / "config-backups",
             clock_) {
  // A platform without a home gets one here, so env_file_path and path resolution have a base to
  // work from.
  if (platform_.home.empty()) platform_.home = home_of(platform_);
}

fs::path ConfigExecutor::env_file_path(std::string_view app_id) const {
  // For app id foo this is <home>/.kato/env/foo.env. apply_env_config calls check_app_id before
  // writing, because the id becomes the file name.
  return platform_.home / ".kato" / "env" / (std::string(app_id) + ".env");
}

bool ConfigExecutor::matches_platform(const std::vector<std::string>& platforms) const {
  return auto_config::matches_platform(platform_, platforms);
}

std::optional<fs::path> ConfigExecutor::resolve_path(std::string_view path) const {
  return auto_config::resolve_path(platform_, path);
}

std::string ConfigExecutor::mask(std::string_view text) const {
  // Before any apply, or for an entry without a key, text passes through unchanged; otherwise each
  // occurrence of the key is replaced by its masked form.
  if (secret_.empty()) return std::string(text);
  return base::text::replace_all(text, secret_, base::text::mask_secret(secret_));
}

ConfigScript ConfigExecutor::apply_protocol_override(const ConfigScript& script, const ProtocolOverride& variant) {
  ConfigScript out = script;
  if (variant.config_files) out.config_files = *variant.config_files;
  if (variant.env_vars) out.env_vars = *variant.env_vars;
  if (variant.cli_config) out.cli_config = *variant.cli_config;
  if (variant.config_method) out.config_method = *variant.config_method;
  if (variant.notes) out.notes = *variant.notes;
  // Runs after the variant's own env_vars are copied, so a name in both lists ends up empty.
  // Example: a variant with env_vars {A: x} and extra_env_clear [B] gives {A: x, B: empty}.
  for (const auto& name : variant.extra_env_clear) out.env_vars[name] = "";
  return out;
}

std::vector<bj::object> ConfigExecutor::pre_flight_check_blocking(const ConfigScript& script) const {
  std::vector<bj::object> findings;
  auto add = [&](const char* level, const char* type, std::string message) {
    findings.push_back(bj::object{{"level", level}, {"type", type}, {"message", std::move(message)}});
  };
  // Yields at most one finding per rule. Rules for another platform, or with an unresolvable path,
  // are skipped here; apply_file_config reports an unresolvable path as an error.
  for (const auto& rule : script.config_files) {
    if (!matches_platform(rule.platforms)) continue;
    const auto resolved = resolve_path(rule.path);
    if (!resolved) continue;
    // Checks the file a link points to, since that is the file replace_file writes.
    const fs::path target = write_target_blocking(*resolved);
    std::error_code ec;
    if (fs::exists(target, ec)) {
      if (::access(target.c_str(), W_OK) != 0) {
        add("error", "file_not_writable", "文件无写入权限: " + rule.path);
        continue;
      }
      const auto text = base::files::read_text_blocking(target).value_or("");
      // Only non-blank text is parsed, so an empty JSON file passes and only damaged JSON stops
      // the apply.
      if (rule.format == "json" && !is_blank(text) && !base::json::parse(text)) {
        add("error", "invalid_json", "JSON 格式损坏: " + rule.path + "，请手动修复后重试");
        continue;
      }
      // Any occurrence of the loopback address counts as an earlier configuration. It is only a
      // warning, and the apply goes on to overwrite it.
      if (text.find("127.0.0.1") != std::string::npos) {
        add("warning", "already_configured", "当前已指向 Ondova 优化器，将覆盖现有配置");
      }
      continue;
    }
    const fs::path folder = target.parent_path();
    // A missing parent is accepted when the rule may create the file, because replace_file makes
    // the folders; otherwise the apply stops.
    if (!fs::exists(folder, ec)) {
      if (!rule.create_if_missing) add("error", "parent_dir_not_found", "父目录不存在: " + folder.string());
    } else if (::access(folder.c_str(), W_OK) != 0) {
      add("error", "dir_not_writable", "目录无写入权限: " + folder.string());
    }
  }
  return findings;
}

boost::asio::awaitable<ConfigResult> ConfigExecutor::apply(const ConfigScript& script, const stats::Entry& entry,
                                                           bool dry_run) {
  // Runs the whole apply, with every file access and child process, on the worker pool. The lambda
  // holds references across the suspension.
  co_return co_await base::run_blocking([&] { return apply_blocking(script, entry, dry_run); });
}

ConfigResult ConfigExecutor::apply_blocking(const ConfigScript& given, const stats::Entry& entry, bool dry_run) {
  ConfigResult result;
  result.app_id = given.app_id;
  result.entry_id = entry.id;
  // An explicit port from the options wins; otherwise the server port of the loaded configuration
  // goes into the variables.
  const int port = port_ ? *port_ : config::get_config()->server.port;
  const Variables variables = make_variables(entry, port);
  // Set before any step, so mask hides the key in every command, output and error line this apply
  // produces.
  secret_ = entry.api_key;

  ConfigScript script = given;
  // Only a variant for the entry's protocol applies. The result mentions the variant only when it
  // carries notes.
  if (const auto* variant = given.override_for(entry.protocol)) {
    script = apply_protocol_override(given, *variant);
    exec_log()->info("使用 {} 协议专属配置: {}", entry.protocol, given.app_id);
    if (variant->notes) result.applied_changes.push_back("✨ 已使用 " + entry.protocol + " 协议专属配置");
  }

  // Warnings collected so far stay in the result. The first error returns at once, before journal_
  // is reset or anything is written.
  for (const auto& finding : pre_flight_check_blocking(script)) {
    const std::string message = base::json::get_string(finding, "message");
    if (base::json::get_string(finding, "level") == "error") {
      result.errors.push_back(message);
      return result;
    }
    result.warnings.push_back(message);
  }
  // Dry runs skip these checks, since they write nothing.
  if (!dry_run) {
    // Records could not be kept: stop before the first change.
    try {
      check_app_id(script.app_id);
      store_.check_manifest_blocking();
    } catch (const std::exception& e) {
      result.errors.push_back(std::string("❌ ") + e.what());
      return result;
    }
  }

  // Cleared for each apply, so undo and the stored records cover only this run. A dry run gets no
  // apply id.
  journal_ = {};
  apply_id_ = dry_run ? "" : "apply-" + base::crypto::token_hex(6);

  std::string method = script.config_method.empty() ? "file" : script.config_method;
  // Only a script without its own command set borrows the built-in one, and only when the built-in
  // lookup finds one for this app id.
  if (method == "cli" && !script.cli_config && builtin_cli_config_) {
    exec_log()->warn("脚本 {} 未配置 CLI 命令，使用内置脚本的命令", script.app_id);
    if (auto builtin = builtin_cli_config_(script.app_id)) script.cli_config = std::move(*builtin);
  }

  if (method == "cli") {
    result.config_method = "cli";
    apply_cli_config(script, variables, result, dry_run);
  } else if (method == "env") {
    result.config_method = "env";
    apply_env_config(script, variables, result, dry_run);
  } else if (method == "auto") {
    result.config_method = "auto";
    const std::size_t errors_before = result.errors.size();
    // The file fallback runs only when the command line failed and there are file rules; otherwise
    // the command-line errors stand. Example: with no earlier errors, two command-line errors and
    // a file pass that adds none, errors ends empty and both lines become warnings.
    if (!apply_cli_config(script, variables, result, dry_run) && !script.config_files.empty()) {
      result.warnings.push_back("ℹ️ CLI 配置失败，回退到文件配置");
      result.config_method = "auto(file)";
      // The command-line errors are set aside, so the file pass starts from errors_before and its
      // own failures can be told apart.
      const std::vector<std::string> cli_errors(result.errors.begin() + errors_before, result.errors.end());
      result.errors.resize(errors_before);
      apply_file_config(script, variables, result, dry_run);
      if (result.errors.size() != errors_before) {
        // Both passes failed: the command-line errors go back in front of the file errors, in the
        // order the steps ran.
        result.errors.insert(result.errors.begin() + errors_before, cli_errors.begin(), cli_errors.end());
      } else {
        // The files did it: the command-line failure is only worth a warning.
        result.warnings.insert(result.warnings.end(), cli_errors.begin(), cli_errors.end());
      }
    }
  } else {
    result.config_method = "file";
    apply_file_config(script, variables, result, dry_run);
  }

  // After a failed step nothing further runs.
  if (result.errors.empty() && !script.env_vars.empty() && method != "env") {
    // Environment variables are written in addition to the file or command-line changes.
    // apply_env_config sets config_method to env, so the earlier method is restored afterwards.
    const std::string before = result.config_method;
    apply_env_config(script, variables, result, dry_run);
    result.config_method = before;
  }

  if (!dry_run) {
    if (result.errors.empty()) {
      try {
        // All records of this apply are stored under one apply id, so a rollback without an id
        // undoes them together. journal_ is cleared only after storing succeeds: if it throws,
        // written, copies and folders are still there for undo.
        store_.add_records_blocking(script.app_id, std::move(journal_.records), apply_id_);
        journal_ = {};
      } catch (const std::exception& e) {
        result.errors.push_back(std::string("❌ ") + e.what());
      }
    }
    // A failed apply leaves nothing of its own behind.
    if (!result.errors.empty()) undo(result);
  }
  // Neither the post script nor verification runs after an error.
  if (!result.errors.empty()) return result;

  // The post script's output and failure are masked. A failure is only a warning, because the
  // configuration is already written and recorded.
  if (script.post_script && !script.post_script->empty() && !dry_run) {
    try {
      const std::string out = run_post_script(*script.post_script, variables);
      if (!out.empty()) result.applied_changes.push_back("📋 " + mask(out));
    } catch (const std::exception& e) {
      result.warnings.push_back("⚠️ 后置脚本执行异常: " + mask(e.what()));
    }
  }

  // When none of the listed programs can be found, verification is skipped and result.verification
  // stays unset. The warning says the configuration was written anyway.
  const std::optional<std::string> missing = dry_run ? std::nullopt : missing_program_blocking();
  if (missing) {
    result.warnings.push_back("未找到 " + *missing + "，无法验证；配置已写入");
  } else if (!script.verify.empty() && !dry_run) {
    try {
      // Exceptions from verify, such as variables.at finding no protocol variable, become
      // warnings, not errors.
      auto [passed, reasons] = verify(script.verify, variables);
      result.verification = passed;
      if (!passed) {
        result.warnings.push_back("⚠️ 配置验证未通过：" +
                                  (reasons.empty() ? std::string("未知原因") : base::text::join(reasons, "；")));
      }
    } catch (const std::exception& e) {
      result.warnings.push_back("⚠️ 验证过程异常: " + mask(e.what()));
    }
  }

  // Every earlier error path returns before this point, so this sets success for a completed
  // apply, dry runs included.
  result.success = result.errors.empty();
  return result;
}

std::string ConfigExecutor::render_rule(const ConfigFileEntry& rule, const fs::path& path,
                                        const std::optional<std::string>& current, const Variables& variables) const {
  // Dispatches on rule.format. Only json takes array_operations, and only env takes env_mappings
  // instead of a template. An unknown format throws, and apply_file_config turns that into an
  // error for the rule.
  if (rule.format == "json") {
    return render_json(current, path, rule.template_, variables, rule.create_if_missing, rule.default_content,
                       rule.array_operations);
  }
  if (rule.format == "yaml") {
    return render_yaml(current, path, rule.template_, variables, rule.create_if_missing, rule.default_content);
  }
  if (rule.format == "toml") {
    return render_toml(current, path, rule.template_, variables, rule.create_if_missing, rule.default_content);
  }
  if (rule.format == "env") return render_env(current, path, rule.env_mappings, variables, rule.create_if_missing);
  throw std::runtime_error("不支持的格式: " + rule.format);
}

void ConfigExecutor::make_folders(const fs::path& dir, bool is_private) {
  // Private folders get 0700 and others 0777. Each folder made is appended to journal_.folders so
  // undo can remove it.
  make_folders_blocking(dir, is_private ? 0700 : 0777, &journal_.folders);
}

bool ConfigExecutor::replace_file(std::string_view app_id, const fs::path& path,
                                  const std::optional<std::string>& before, const std::string& text,
                                  bool private_folder, ConfigResult& result) {
  // Equal text returns false before any backup, folder or write, so an unchanged file leaves no
  // record to roll back.
  if (before && *before == text) return false;  // no change: no backup, no write
  const fs::path target = write_target_blocking(path);
  make_folders(target.parent_path(), private_folder);
  // A new file is written with 0600, while an existing one keeps its permission bits, which the
  // journal stores so undo restores them exactly. Example: a file with mode 0644 is kept as 0644
  // once the type bits are masked off with 07777.
  unsigned mode = 0600;
  if (before) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    make_folders(store_.dir() / std::string(app_id), true);
    // The copy is taken before the write below, so it holds the old text. Its path goes to
    // journal_.copies so undo can delete it.
    BackupStore::Copy copy = store_.copy_blocking(app_id, path, result.entry_id);
    journal_.copies.push_back(copy.path);
    journal_.records.push_back(std::move(copy.record));
    result.backup_path = copy.path;
  }
  // The journal entry is added after the write, so undo only restores files that were actually
  // written.
  write_config_blocking(path, text);
  journal_.written.push_back(Journal::Written{target, before, mode});
  // A new file has no copy; a created record lets rollback delete it instead.
  if (!before) journal_.records.push_back(store_.created_record(path, result.entry_id));
  return true;
}

void ConfigExecutor::undo(ConfigResult& result) {
  // Works newest first, so a target written twice ends with the text it had before the first
  // write. A failure is recorded, and the loop goes on with the rest.
  for (auto it = journal_.written.rbegin(); it != journal_.written.rend(); ++it) {
    try {
      if (it->before) {
        // Rewritten from the text held in the journal, with its old mode.
        base::files::atomic_write_exact_mode_blocking(it->target, *it->before, static_cast<mode_t>(it->mode));
      } else {
        fs::remove(it->target);
      }
    } catch (const std::exception& e) {
      result.errors.push_back("❌ 无法撤销对 " + it->target.string() + " 的修改: " + e.what());
    }
  }
  std::error_code ec;
  for (const auto& copy : journal_.copies) fs::remove(copy, ec);
  // Innermost first, because the journal lists folders outermost first. Removing a folder that is
  // not empty fails into ec and leaves the folder in place.
  for (auto it = journal_.folders.rbegin(); it != journal_.folders.rend(); ++it)
    fs::remove(*it, ec);  // empty ones only
  // The result is told only when files were written. created_files and backup_path are dropped
  // because those files and copies no longer exist.
  if (!journal_.written.empty()) {
    result.warnings.push_back("↩️ 配置未完成，已撤销本次写入的 " +
                              std::to_string(journal_.written.size()) + " 个文件");
    result.created_files.clear();
    result.backup_path.reset();
  }
  // Reset so a later apply on the same executor starts with an empty journal.
  journal_ = {};
}

void ConfigExecutor::apply_file_config(const ConfigScript& script, const Variables& variables, ConfigResult& result,
                                       bool dry_run) {
  // The first error stops the loop and returns, leaving later rules untouched; apply_blocking then
  // undoes the earlier ones.
  for (const auto& rule : script.config_files) {
    if (!matches_platform(rule.platforms)) continue;
    const auto path = resolve_path(rule.path);
    if (!path) {
      result.errors.push_back("无效的路径: " + rule.path);
      return;
    }
    // A dry run lists each rule for this platform without reading, rendering or writing.
    if (dry_run) {
      result.applied_changes.push_back("🔍 预览: 将修改 " + rule.path);
      continue;
    }
    try {
      // Read before rendering, so the writer can work from the current text and replace_file can
      // compare it and back it up. std::nullopt makes replace_file treat the file as new.
      const std::optional<std::string> before = read_config_blocking(*path);
      const std::string text = render_rule(rule, *path, before, variables);
      if (!replace_file(script.app_id, *path, before, text, false, result)) {
        result.applied_changes.push_back("✅ " + rule.path + " 已是当前配置，无需修改");
        continue;
      }
      result.applied_changes.push_back("✅ " + rule.path + " 已更新");
      if (!before) {
        result.created_files.push_back(path->string());
        result.applied_changes.push_back("   📄 新配置文件已创建: " + rule.path);
      }
    } catch (const MissingFileError& e) {
      // Only a rule marked optional turns a missing file into a warning and moves on.
      if (rule.optional) {
        result.warnings.push_back(std::string("⚠️ ") + e.what() + "（可选，已跳过）");
        continue;
      }
      result.errors.push_back(std::string("❌ ") + e.what());
      return;
    } catch (const std::exception& e) {
      exec_log()->error("写入 {} 失败: {}", rule.path, e.what());
      result.errors.push_back("❌ " + rule.path + " 写入失败: " + e.what());
      return;
    }
  }
}

void ConfigExecutor::apply_env_config(const ConfigScript& script, const Variables& variables, ConfigResult& result,
                                      bool dry_run) {
  // An empty env_vars is only a warning, so an env method with nothing to write adds no error.
  if (script.env_vars.empty()) {
    result.warnings.push_back("⚠️ 未定义 env_vars，无操作");
    return;
  }
  result.config_method = "env";
  const fs::path path = env_file_path(script.app_id);
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& [name, value] : script.env_vars) {
    // Non-string values become empty; strings get the variables substituted.
    values.emplace_back(std::string(name), value.is_string() ? substitute(value.get_string(), variables) : "");
  }
  // The dry run shows values through masked_value, never in full.
  if (dry_run) {
    result.applied_changes.push_back("[DRY RUN] 将写入 " + path.string());
    for (const auto& [name, value] : values) {
      result.applied_changes.push_back("[DRY RUN]   " + name + "=" + masked_value(value));
    }
    return;
  }
  try {
    // Sourced by a shell: names must be names and values must stay one line.
    std::string text =
        "# Ondova 自动生成的环境变量配置 — " + script.app_id + "\n# 使用方法: source " + path.string() + "\n\n";
    for (const auto& [name, value] : values) {
      if (!is_env_name(name)) throw std::runtime_error("无效的环境变量名: " + name);
      // The string_view of length 3 keeps the NUL in the set, where a plain C string would end
      // before it. A value with a line break could add shell lines when the file is sourced.
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        throw std::runtime_error(name + " 的值含有换行或空字符");
      }
      // Quoted for the shell, so spaces and quotes in a value stay part of it.
      text += "export " + name + "=" + base::shell::quote(value) + "\n";
    }
    // Checked here as well, because the app id becomes the file name under the env folder.
    check_app_id(script.app_id);
    std::error_code ec;
    // Without the env folder there can be no earlier file, so nothing is read.
    const std::optional<std::string> before =
        fs::is_directory(path.parent_path(), ec) ? read_config_blocking(path) : std::nullopt;
    // The env folder is made private (0700), as the file may hold keys.
    const bool written = replace_file(script.app_id, path, before, text, true, result);
    if (written && !before) result.created_files.push_back(path.string());
    result.applied_changes.push_back(written ? "✅ 已写入 " + path.string()
                                             : "✅ " + path.string() + " 已是当前配置，无需修改");
    for (const auto& [name, value] : values) result.applied_changes.push_back("  " + name + "=" + masked_value(value));
    // Set even when the file was already current, since the application only sees the values after
    // a source and a restart.
    result.requires_restart = true;
    result.restart_message = "请在终端执行: source " + path.string() + "，然后重新启动 " + script.app_id;
  } catch (const std::exception& e) {
    result.errors.push_back(std::string("写入环境变量失败: ") + e.what());
  }
}

std::string ConfigExecutor::run_post_script(const std::string& script, const Variables& variables) const {
  const std::string resolved = substitute(script, variables, true);
  base::process::ProcessOptions options;
  // Runs through bash -c. The bare name is replaced with the full path when the search path finds
  // it.
  options.argv = {"bash", "-c", resolved};
  if (const auto bash = base::search_path::which_blocking("bash")) options.argv[0] = bash->string();
  options.env = base::search_path::child_environment();
  options.timeout_seconds = post_script_timeout_;
  const auto run = base::process::run_blocking(options);
  // A timeout throws with the limit in the message; apply_blocking turns any throw here into a
  // warning.
  if (run.timed_out) throw std::runtime_error(fmt::format("后置脚本超时 ({:g} 秒)", post_script_timeout_));
  if (!run.ok()) {
    const auto err = base::text::strip(base::utf8::sanitize(run.err));
    // The message prefers trimmed stderr, then the run's own error, then the exit code. Example: a
    // script exiting 3 with no stderr and no error reports exit code 3.
    throw std::runtime_error(err.empty() ? run.error.empty() ? "退出码 " + std::to_string(run.exit_code) : run.error
                                         : std::string(err));
  }
  // Output is trimmed, and invalid UTF-8 is replaced, before it is shown.
  return std::string(base::text::strip(base::utf8::sanitize(run.out)));
}

std::optional<std::string> ConfigExecutor::missing_program_blocking() const {
  // With no programs listed there is nothing to check, so verification is not skipped for this
  // reason.
  if (programs_.empty()) return std::nullopt;
  auto found = [this] {
    return std::any_of(programs_.begin(), programs_.end(),
                       [](const std::string& p) { return base::search_path::which_blocking(p).has_value(); });
  };
  if (found()) return std::nullopt;
  // The search path is refreshed once and the lookup repeated, for tools only a login shell's PATH
  // would reach.
  refresh_search_path_blocking();
  if (found()) return std::nullopt;
  // Every listed program is missing at this point, so the first one names them. Example: for
  // programs a and b, neither found, the result is a.
  return programs_.front();
}

std::pair<bool, std::vector<std::string>> ConfigExecutor::verify(const std::vector<bj::object>& steps,
                                                                 const Variables& variables) const {
  std::vector<std::string> reasons;
  // A step for another platform is skipped, and a step of an unknown type adds nothing. The checks
  // pass only when no step added a reason.
  for (const auto& step : steps) {
    std::vector<std::string> platforms;
    if (const auto* list = base::json::get_array(step, "platforms")) platforms = base::json::strings_of(*list);
    if (!matches_platform(platforms)) continue;
    const std::string type = base::json::get_string(step, "type");
    if (type == "command") {
      const std::string command = substitute(base::json::get_string(step, "command"), variables, true);
      // build_cli_env gives an environment only for commands it recognises; other commands run
      // with the default one.
      const auto env = build_cli_env(command, variables, variables.at("protocol"));
      const auto run = run_shell_blocking(command, verify_timeout_, env);
      // A spawn failure, a timeout and an unexpected exit code each add one reason and skip the
      // output match.
      if (run.spawn_failed) {
        reasons.push_back(mask(run.error));
        continue;
      }
      if (run.timed_out) {
        reasons.push_back("命令超时: " + mask(command));
        continue;
      }
      // expect_success defaults to true, so a step must opt out to accept a non-zero exit.
      if (base::json::get_bool(step, "expect_success", true) && run.exit_code != 0) {
        const std::string reason =
            "命令返回码 " + std::to_string(run.exit_code) + ": " + (run.err.empty() ? run.out : run.err);
        reasons.push_back(mask(reason));
        exec_log()->warn("验证命令失败: {} → {}", mask(command), mask(reason));
        continue;
      }
      const std::string expected = substitute(base::json::get_string(step, "expect_match"), variables);
      // The expected text may appear in either stdout or stderr; an empty expectation adds no
      // reason.
      if (!expected.empty() && run.out.find(expected) == std::string::npos &&
          run.err.find(expected) == std::string::npos) {
        reasons.push_back(mask("输出中未包含预期内容「" + expected + "」"));
        // The output is cut to 200 for the log line.
        exec_log()->warn("验证命令输出不符: {} → {}", mask(command), mask(std::string(base::utf8::cut(run.out, 200))));
      }
    } else if (type == "file_check") {
      const std::string file = base::json::get_string(step, "file");
      const auto path = resolve_path(file);
      std::error_code ec;
      // A missing or unresolvable file adds one reason and skips its content checks.
      if (!path || !fs::exists(*path, ec)) {
        reasons.push_back("配置文件不存在: " + file);
        continue;
      }
      const std::string expected = substitute(base::json::get_string(step, "expect_contains"), variables);
      const std::string text = base::utf8::sanitize(base::files::read_text_blocking(*path).value_or(""));
      if (!expected.empty() && text.find(expected) == std::string::npos) {
        reasons.push_back(mask("配置文件中未包含预期内容「" + expected + "」"));
      }
      // What the application will take from its environment file, not a
      // line that a later one overrides. Values are shown masked: one may
      // be another token's key.
      if (const auto* wanted = base::json::get_object(step, "expect_env")) {
        for (const auto& [name, value] : *wanted) {
          const std::string want = value.is_string() ? substitute(value.get_string(), variables) : "";
          // Example: a wanted value abc against a file value abd adds a reason that shows abd
          // masked.
          const std::optional<std::string> found = env_value(text, name);
          if (!found) {
            reasons.push_back(file + " 中未设置 " + std::string(name));
          } else if (*found != want) {
            reasons.push_back(file + " 中 " + std::string(name) + " 的值（" + base::text::mask_secret(*found) +
                              "）不是本次应用的值");
          }
        }
      }
    }
  }
  return {reasons.empty(), reasons};
}

boost::asio::awaitable<std::optional<ConfigResult>> ConfigExecutor::rollback(std::string app_id,
                                                                             std::optional<std::string> backup_id) {
  co_return co_await base::run_blocking([&] { return rollback_blocking(app_id, backup_id); });
}

boost::asio::awaitable<bj::array> ConfigExecutor::get_backups(std::optional<std::string> app_id) {
  co_return co_await base::run_blocking([&] { return get_backups_blocking(app_id); });
}

bj::array ConfigExecutor::get_backups_blocking(const std::optional<std::string>& app_id) const {
  return store_.get_backups_blocking(app_id);
}

std::optional<ConfigResult> ConfigExecutor::rollback_blocking(std::string_view app_id,
                                                              const std::optional<std::string>& backup_id) {
  // With an id, only that record is restored, and consume is false, so a restored file backup
  // stays listed and can be used again.
  if (backup_id) {
    const auto record = store_.find_blocking(app_id, backup_id);
    if (!record) return std::nullopt;
    return rollback_record(app_id, *record, false);
  }
  // Without an id: the whole newest apply, its records newest first.
  const std::vector<bj::object> records = store_.newest_apply_blocking(app_id);
  if (records.empty()) return std::nullopt;
  // Records stored without an apply id are restored but kept, like a rollback by id.
  const bool whole_apply = !base::json::get_string(records.front(), "apply_id").empty();
  ConfigResult total;
  total.app_id = std::string(app_id);
  total.entry_id = base::json::get_string(records.front(), "entry_id");
  total.success = true;
  // Records come newest first, so a file backed up twice within one apply ends at its oldest saved
  // text.
  for (const auto& record : records) {
    ConfigResult one = rollback_record(app_id, record, whole_apply);
    // success stays true only if every record rolled back. The lines of all records are joined in
    // order.
    total.success = total.success && one.success;
    // The last non-file method seen among the records replaces the total's method.
    if (one.config_method != "file") total.config_method = one.config_method;
    for (auto list : {&ConfigResult::applied_changes, &ConfigResult::warnings, &ConfigResult::errors}) {
      (total.*list).insert((total.*list).end(), (one.*list).begin(), (one.*list).end());
    }
  }
  return total;
}

ConfigResult ConfigExecutor::rollback_record(std::string_view app_id, const bj::object& rec, bool consume) {
  const std::string id = base::json::get_string(rec, "id");
  const std::string type = base::json::get_string(rec, "type");
  const fs::path original = base::json::get_string(rec, "original_path");
  ConfigResult result;
  result.app_id = std::string(app_id);
  result.entry_id = base::json::get_string(rec, "entry_id");

  // Three kinds of record: created files are deleted, cli_backup records go to rollback_cli, and
  // any other record is restored from its backup copy.
  if (type == "created") {
    // The path itself: should it have become a link since, the link goes, not what it names.
    std::error_code ec;
    // is_symlink is checked first because exists follows the link, so a link to nothing would
    // otherwise be left.
    if (fs::is_symlink(original, ec) || fs::exists(original, ec)) fs::remove(original, ec);
    if (ec) {
      result.errors.push_back("删除新建文件失败: " + ec.message());
      return result;
    }
    exec_log()->info("已删除新建配置文件: {}", original.string());
    // A deleted created file leaves nothing to restore, so its record is dropped even without
    // consume.
    store_.remove_blocking(app_id, id);
    result.success = true;
    result.applied_changes.push_back("🗑 已删除新创建的配置文件: " + original.filename().string());
    return result;
  }
  if (type == "cli_backup") return rollback_cli(app_id, rec);

  const fs::path copy = base::json::get_string(rec, "backup_path");
  std::error_code ec;
  // The copy must still exist; otherwise the file is left as it is.
  if (!fs::exists(copy, ec)) {
    result.errors.push_back("备份文件不存在: " + copy.string());
    return result;
  }
  try {
    const auto bytes = base::files::read_text_blocking(copy);
    if (!bytes) throw std::runtime_error("无法读取 " + copy.string());
    struct stat st {};
    // The copy's own mode is used, or 0600 when stat fails.
    const mode_t mode = ::stat(copy.c_str(), &st) == 0 ? st.st_mode & 07777 : 0600;
    // Written through a link to its target, the same file replace_file wrote.
    const fs::path target = write_target_blocking(original);
    base::files::atomic_write_exact_mode_blocking(target, *bytes, mode);
    exec_log()->info("已回滚 {}: {} → {}", app_id, copy.string(), original.string());
    result.success = true;
    result.applied_changes.push_back("🔙 已从备份恢复: " + copy.filename().string());
    if (consume) {
      // Undone: the next rollback reaches the apply before this one.
      store_.remove_blocking(app_id, id);
      fs::remove(copy, ec);
    }
  } catch (const std::exception& e) {
    result.errors.push_back(std::string("回滚失败: ") + e.what());
  }
  return result;
}

}  // namespace lumaro::auto_config
