// ConfigExecutor applies one declarative configuration script for one entry:
// the entry's protocol variant, pre-flight checks, the file, command-line,
// environment or "auto" method, the post script and the verify steps, with
// undo records in a BackupStore; and rolls records back. Made per use (a
// request or a command); it borrows the clock and keeps no state between
// calls. The awaitable operations run everything (files, children, waits)
// on the worker pool through base::run_blocking, never on the caller's loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auto_config/apps/backups.h"
#include "auto_config/apps/models.h"
#include "auto_config/apps/platform.h"
#include "base/clock.h"

namespace lumaro::stats {
struct Entry;
}

namespace lumaro::auto_config {

struct ExecutorOptions {
  Platform platform{};
  std::optional<std::filesystem::path> backup_dir{};  // default <home>/.kato/config-backups
  const base::Clock* clock = nullptr;                 // default base::system_clock()
  std::optional<int> port{};                          // default server.port of the configuration
  // The command set of the built-in script of an application, for a "cli"
  // script that has none of its own (default: the program's built-in scripts).
  std::function<std::optional<CLIConfig>(std::string_view app_id)> builtin_cli_config{};
  // Limits of the post script and of each verify command, in seconds.
  double post_script_timeout = 15;
  double verify_timeout = 10;
  // The application's programs (AppDetector::programs_of). When there are
  // some and none is on the search path, an apply does not verify: a file
  // it just wrote would pass, a version call would fail, and neither says
  // anything about the application. The result says so instead.
  std::vector<std::string> programs{};
};

// A command run through the shell or as an argv.
struct CommandOutcome {
  bool ok = false;
  bool timed_out = false;
  bool spawn_failed = false;
  int exit_code = -1;
  std::string out;    // trimmed, invalid UTF-8 replaced
  std::string err;    // the same
  std::string error;  // why it failed, for a line or a log
};

using Environment = std::map<std::string, std::string>;

class ConfigExecutor {
 public:
  explicit ConfigExecutor(ExecutorOptions options = {});

  // `script` and `entry` must outlive the awaitable.
  boost::asio::awaitable<ConfigResult> apply(const ConfigScript& script, const stats::Entry& entry,
                                             bool dry_run = false);
  ConfigResult apply_blocking(const ConfigScript& script, const stats::Entry& entry, bool dry_run = false);

  // With an id, that record (a file backup stays listed); without, every
  // record of the application's newest apply, which are then dropped.
  // std::nullopt when the application has no record (or none with that id).
  boost::asio::awaitable<std::optional<ConfigResult>> rollback(std::string app_id,
                                                               std::optional<std::string> backup_id = std::nullopt);
  std::optional<ConfigResult> rollback_blocking(std::string_view app_id,
                                                const std::optional<std::string>& backup_id = std::nullopt);

  boost::asio::awaitable<bj::array> get_backups(std::optional<std::string> app_id = std::nullopt);
  bj::array get_backups_blocking(const std::optional<std::string>& app_id = std::nullopt) const;

  // Findings: maps of `level` ("error" or "warning"), `type` and `message`.
  std::vector<bj::object> pre_flight_check_blocking(const ConfigScript& script) const;

  // A copy of the script with the variant's set fields; each name of
  // `extra_env_clear` is added to the environment variables, empty.
  static ConfigScript apply_protocol_override(const ConfigScript& script, const ProtocolOverride& variant);

  // For a Claude Code command with a key or base URL: the environment that
  // gives them to it (for `openai` and `responses` as ANTHROPIC_AUTH_TOKEN
  // with ANTHROPIC_API_KEY empty). std::nullopt for any other command.
  static std::optional<Environment> build_cli_env(std::string_view command, const Variables& variables,
                                                  std::string_view protocol = "anthropic");

  // Extends the process-wide search path with the login shell's PATH (the
  // part printed after a marker) and the usual tool folders that exist.
  void refresh_search_path_blocking() const;

  // `command` through /bin/sh with the limit (the whole process group is
  // killed then) and the environment (default: this process's, with the
  // effective search path).
  CommandOutcome run_shell_blocking(const std::string& command, double timeout_seconds,
                                    const std::optional<Environment>& env = std::nullopt) const;

  const BackupStore& backups() const { return store_; }
  const Platform& platform() const { return platform_; }
  // The environment file of an application: <home>/.kato/env/<app id>.env.
  std::filesystem::path env_file_path(std::string_view app_id) const;

 private:
  bool matches_platform(const std::vector<std::string>& platforms) const;
  // The first of the application's programs when none of them is on the
  // search path (refreshed once before saying so); none otherwise.
  std::optional<std::string> missing_program_blocking() const;
  std::optional<std::filesystem::path> resolve_path(std::string_view path) const;
  std::string mask(std::string_view text) const;

  void apply_file_config(const ConfigScript& script, const Variables& variables, ConfigResult& result, bool dry_run);
  void apply_env_config(const ConfigScript& script, const Variables& variables, ConfigResult& result, bool dry_run);
  bool apply_cli_config(const ConfigScript& script, const Variables& variables, ConfigResult& result, bool dry_run);
  // The text the rule's writer makes of the file's current text.
  std::string render_rule(const ConfigFileEntry& rule, const std::filesystem::path& path,
                          const std::optional<std::string>& current, const Variables& variables) const;
  // Replaces the file (its link target) with `text`, unless it holds that
  // already (false then): folders made, the old text copied to the backups,
  // everything noted in the journal.
  bool replace_file(std::string_view app_id, const std::filesystem::path& path,
                    const std::optional<std::string>& before, const std::string& text, bool private_folder,
                    ConfigResult& result);
  void make_folders(const std::filesystem::path& dir, bool is_private);
  // Puts back what this apply wrote, after a failed step.
  void undo(ConfigResult& result);
  std::string run_post_script(const std::string& script, const Variables& variables) const;
  std::pair<bool, std::vector<std::string>> verify(const std::vector<bj::object>& steps,
                                                   const Variables& variables) const;
  ConfigResult rollback_cli(std::string_view app_id, const bj::object& record);
  // Undoes one record; `consume` drops a restored file backup with its copy.
  ConfigResult rollback_record(std::string_view app_id, const bj::object& record, bool consume);

  Platform platform_;
  const base::Clock& clock_;
  std::optional<int> port_;
  std::function<std::optional<CLIConfig>(std::string_view)> builtin_cli_config_;
  double post_script_timeout_;
  double verify_timeout_;
  std::vector<std::string> programs_;
  BackupStore store_;
  // What the running apply changed: undone when a step fails, recorded
  // (as one apply, `apply_id_`) when all succeeded.
  struct Journal {
    struct Written {
      std::filesystem::path target;
      std::optional<std::string> before;  // std::nullopt: the apply created it
      unsigned mode = 0600;
    };
    std::vector<Written> written;
    std::vector<std::filesystem::path> copies;
    std::vector<std::filesystem::path> folders;  // made by the apply, outermost first
    std::vector<bj::object> records;
  };
  Journal journal_;
  std::string apply_id_;
  // The key being applied, masked wherever a line or log shows a command or output.
  std::string secret_;
};

}  // namespace lumaro::auto_config
