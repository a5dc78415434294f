// Runs one command of a runner tool and reads its JSON answer; finds a
// tool's executable in an extraction. Blocking; any thread (callers on a
// loop go through base::run_blocking).
#pragma once

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::local_llm {

// A failure of the local runner steps; the message is the one the wizard shows.
struct LocalLlmError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr double HWDETECT_TIMEOUT = 60;  // seconds, default limit of a tool command

// Runs `exe` with `args` in the executable's folder. The JSON from the first
// "{" or "[" of the trimmed standard output; when that does not parse, an
// object with raw_output and stderr. Throws LocalLlmError: "Binary not
// found: …", "Permission denied: …", "CLI timeout (<s>s): …" (the tool and
// its process group killed and reaped), "CLI exit code <n>: <500 characters>".
boost::json::value run_cli_blocking(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                    double timeout_seconds = HWDETECT_TIMEOUT);

// The executable `name` in `folder`: the exact path when it is an executable
// file; on "win" then <name>.exe; else the first executable of that name
// below (folders walked in sorted order, links to folders not followed); on
// "win" then the first <name>.exe below.
std::optional<std::filesystem::path> find_executable_blocking(const std::filesystem::path& folder,
                                                              std::string_view name, std::string_view platform);

// The process-creation flag that hides a console window on Windows
// (CREATE_NO_WINDOW); 0 elsewhere.
unsigned no_window_flags(std::string_view platform);

}  // namespace lumaro::local_llm
