// The agent's file tools: plain files (UTF-8, GBK or Latin-1), JSON and
// YAML documents merged by dot paths, and the run's snapshots. Writes go
// only where the agent may write (write_guard.h) and, in a model's run,
// change only the app's gateway members (member_guard.h: whole-file and
// dot-path writes alike; what is put back is listed in `refused_members`,
// and a write of nothing allowed fails). A whole file the guard takes as
// it is is written as the model wrote it; otherwise the allowed changes
// are written over the file's own text, its comments and order kept. They
// replace the file atomically
// keeping its mode, put keys in place of their placeholders, and first back
// the existing file up into a snapshot of the run. A dry run writes nothing
// and answers what it would have done. Reads refuse the places that hold
// secrets, other names of protected files and, in a model's run, anything
// outside the app's configuration; keys show as placeholders. Blocking;
// called on a worker by the registered tools.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_config/tools/context.h"
#include "agent_config/tools/registry.h"

namespace lumaro::agent_config::tools {

class FileTools {
 public:
  explicit FileTools(std::shared_ptr<ToolContext> context) : ctx_(std::move(context)) {}

  bj::object read_blocking(const std::string& path);
  bj::object write_blocking(const std::string& path, const std::string& content, const std::string& snapshot_id);
  bj::object read_json_blocking(const std::string& path);
  bj::object write_json_blocking(const std::string& path, const bj::object& updates, const std::string& snapshot_id);

  bj::object read_yaml_blocking(const std::string& path);
  bj::object write_yaml_blocking(const std::string& path, const bj::object& updates, const std::string& snapshot_id);

  // Paths that exist and may not be written are left out and listed in
  // `refused`.
  bj::object snapshot_create_blocking(const std::vector<std::string>& paths);
  bj::object snapshot_restore_blocking(const std::string& snapshot_id);
  bj::object snapshot_diff_blocking(const std::string& snapshot_id);

 private:
  // Backs an existing `target` up into the given snapshot of this run, else
  // its latest, else a new one; answers the snapshot's id ("" when there
  // was nothing to back up).
  bool snapshots_exist_blocking() const;
  bj::object snapshot_of_blocking(const std::vector<std::string>& paths);
  bj::object merge_write_blocking(const std::string& path, const bj::object& updates, const std::string& snapshot_id,
                                  bool yaml);
  std::string back_up_blocking(const std::filesystem::path& target, const std::string& snapshot_id);
  // Why a model's run may not read `path`; std::nullopt when it may.
  std::optional<std::string> read_refusal_blocking(const std::string& path) const;
  // What a write from `before` (null: no file) to `after` leaves once the
  // members outside the app's list are put back: `after` itself when
  // nothing is refused.
  struct Checked {
    bj::value document;
    std::vector<Refusal> refused;
    std::optional<bj::object> failure;  // nothing the model asked for may be written
    std::string original;               // the file's text before the write
    // The new text itself may be written: nothing was put back, it reads as
    // `document` in every reader, and it holds no key shown hidden.
    bool as_written = false;
  };
  Checked check_members(const std::string& path, const bj::value& before, bj::value after) const;
  // check_members for a whole file's new text.
  Checked check_text_blocking(const std::filesystem::path& target, const std::string& path,
                              const std::string& bytes) const;
  std::shared_ptr<ToolContext> ctx_;
};

// Decodes `bytes` as UTF-8, else GBK, else Latin-1; answers the UTF-8 text
// and the encoding's name ("utf-8", "gbk", "latin-1").
std::pair<std::string, std::string> decode_text(std::string_view bytes);

// Sets `value` at the dot path `key` in `doc`, replacing whatever is in the way.
void set_dot_path(bj::object& doc, std::string_view key, bj::value value);

// Registers read_file, write_file, read_json, write_json, read_yaml,
// write_yaml and the three snapshot tools.
void register_file_tools(ToolRegistry& registry, std::shared_ptr<ToolContext> context);

}  // namespace lumaro::agent_config::tools
