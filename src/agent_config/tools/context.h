// What the tools of one configuration-agent run share: the app and entry
// it configures, whether it is a dry run, where it may write, which
// programs it may run, the snapshots it took and its key table. The model
// sees keys only as placeholders: "<<ONDOVA_API_KEY>>" for the entry's key
// and "<<ONDOVA_API_KEY:<entry id>>>" for a token the run created; every
// other key it could come across shows as HIDDEN_KEY.
// Made per run; used on the run's event loop and, during a blocking step,
// by the one worker running that step.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_config/member_guard.h"
#include "agent_config/tools/key_mask.h"
#include "agent_config/write_guard.h"
#include "auto_config/apps/platform.h"

namespace lumaro::stats {
class EntryAuthCache;
}

namespace lumaro::agent_config::tools {

inline constexpr const char* ENTRY_KEY_PLACEHOLDER = "<<ONDOVA_API_KEY>>";
inline constexpr const char* HIDDEN_KEY = "<<已隐藏的密钥>>";
// Code points of a provider's own words (a refused call's body) that a
// model error or a probe tool shows, after the keys are masked.
inline constexpr std::size_t PROVIDER_TEXT_CHARS = 200;

std::string key_placeholder(const std::string& entry_id);

struct ToolContext {
  std::string app_id;
  std::string entry_id;
  bool dry_run = false;
  WriteRoots roots;
  std::filesystem::path snapshot_dir;  // empty: below the home
  std::string entry_key;
  std::map<std::string, std::string> keys;  // tokens the run created: entry id -> key
  std::vector<std::string> hidden_keys;     // every other key of the database
  // The programs cli_exec may run: the app's own, by name.
  std::vector<std::string> programs;
  // A model's run: the members of the app's files it may change, and the
  // forms of the app's commands it may run besides --version and --help
  // (AppInfo::config_commands). std::nullopt: no such limit.
  std::optional<MemberList> members;
  std::optional<std::vector<std::string>> command_forms;
  std::vector<std::string> snapshot_ids;  // this run's, oldest first
  // The machine: its system identifier picks the shell, the process list,
  // the output encoding and the tool folders; its home, when empty, is
  // roots.home.
  auto_config::Platform platform;
  // The process's entry authentication cache, reloaded after a token is
  // made; null when the process has none.
  std::shared_ptr<stats::EntryAuthCache> entry_cache;

  // `text` with every placeholder put as its key.
  std::string fill_keys(std::string text) const;
  // `text` with every key, in every spelling KeyMask knows, put as its
  // placeholder (or HIDDEN_KEY).
  std::string mask_keys(std::string text) const;
  // The same for every text of `value`, member names included.
  void mask_value(boost::json::value& value) const;
  KeyMask key_mask() const;
};

}  // namespace lumaro::agent_config::tools
