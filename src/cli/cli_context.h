// What one run of the command-line tool works with: its output streams,
// terminal, clock and the environment read at start, and how it finds the
// data directory and configuration (resolved only by commands that need
// them). Built by the process's root (or a test) and borrowed by the commands.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/clock.h"
#include "cli/terminal.h"
#include "config/config.h"

namespace lumaro::cli {

struct ConfigServices;

// The environment variables the tool reads, once, at start.
struct CliEnvironment {
  std::string agent_id;       // ONDOVA_AGENT_ID
  std::string agent_name;     // ONDOVA_AGENT_NAME
  std::string service_token;  // LU_SERVICE_TOKEN; never printed or logged

  static CliEnvironment from_process();
};

struct CliContext {
  std::ostream& out;
  std::ostream& err;
  Terminal& terminal;
  const base::Clock& clock;
  CliEnvironment env;
  // The data directory (made when missing; throws when it cannot be) and the
  // configuration snapshot.
  std::function<std::filesystem::path()> data_dir;
  std::function<std::shared_ptr<const config::AppConfig>()> config;
  // What the config commands run on; may be null (they then say the feature
  // is not available).
  ConfigServices* config_services = nullptr;
  bool json = false;  // the global --json, set by the parser
};

// The base URL an agent of `protocol` is given: "http://127.0.0.1:<port>"
// for anthropic (its clients add /v1/messages themselves),
// "http://127.0.0.1:<port>/v1/" for openai and responses.
std::string agent_base_url(const config::AppConfig& cfg, const std::string& protocol);

}  // namespace lumaro::cli
