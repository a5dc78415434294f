// What this program asks of the outside runner tools (orvex-hwdetect and
// one runner orvex-<target> per hardware target) and of llama.cpp's
// llama-server: file names, command lines, the runner PID-file line, and
// the server's flags and endpoints. The test stand-ins in tests/fakes
// answer exactly these. Pure functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::local_llm::runner_tools {

inline constexpr std::string_view HWDETECT_NAME = "orvex-hwdetect";
inline constexpr std::string_view RUNNER_PREFIX = "orvex-";

// The release folder: zips plus a signed list of their SHA-256 digests
// (`sha256sum` lines) and the list's Ed25519 signature, base64-encoded.
inline constexpr std::string_view SUMS_FILE = "SHA256SUMS";
inline constexpr std::string_view SUMS_SIGNATURE_FILE = "SHA256SUMS.sig";

std::string hwdetect_zip_name(std::string_view platform);  // orvex-hwdetect-<platform>.zip
std::string runner_name(std::string_view target);          // orvex-<target>
std::string runner_zip_name(std::string_view target);      // orvex-<target>.zip

// orvex-hwdetect commands.
std::vector<std::string> detect_args();     // detect --json
std::vector<std::string> recommend_args();  // recommend --json

// <runner> start --daemon --port P --host H [--label L] [--model M]
std::vector<std::string> start_args(int port, std::string_view host, std::string_view label, std::string_view model,
                                    bool with_label_and_model = true);
// <runner> stop [--label L]
std::vector<std::string> stop_args(std::string_view label);

// Texts of a runner's standard error after a failed start.
inline constexpr std::string_view FLAG_NOT_DEFINED = "flag provided but not defined";
inline constexpr std::string_view ALREADY_RUNNING_ZH = "正在运行中";
inline constexpr std::string_view ALREADY_RUNNING = "already running";
inline constexpr std::string_view NOT_READY = "not ready";
inline constexpr std::string_view DID_NOT_BECOME_READY = "did not become ready";

// The runner PID file: .orvex/<target>.pid in the home folder, or
// .orvex/<target>-<label>.pid; one line of eleven blank-separated fields.
struct PidLine {
  long pid = 0;
  std::string host;
  int port = 0;
  bool streaming = false;
  std::string backend = "llamacpp";
  std::string gpu_type;
  std::string model;
  bool reasoning = false;
  int ngl = 0;
  int context_length = 0;
  int threads = 0;
  bool operator==(const PidLine&) const = default;
};

std::string format_pid_line(const PidLine& line);  // no line end
// std::nullopt unless the text (surrounding white space ignored) is eleven
// fields with numbers where numbers belong.
std::optional<PidLine> parse_pid_line(std::string_view text);

// The target a runner's PID file is named after: the executable's file name
// without a final ".exe" (any case) and without the "orvex-" prefix;
// std::nullopt for a runner whose name lacks the prefix.
std::optional<std::string> pid_target(const std::filesystem::path& runner);
std::filesystem::path pid_file_path(const std::filesystem::path& home, std::string_view target, std::string_view label);
// The GPU type field: the part of the target after its first hyphen.
std::string gpu_type_of(std::string_view target);

// llama-server started directly.
struct LlamaServerOptions {
  std::string model_path;
  int ngl = 0;
  int context_length = 0;
  int threads = 0;
  int slots = 1;
  std::string host;
  int port = 0;
  bool reasoning = false;
};
// -m M -ngl N -c C -t T -np S --host H --port P --reasoning on|off
std::vector<std::string> llama_server_args(const LlamaServerOptions& options);
// Variables set to the library folder of deps/<target>/lib.
inline constexpr std::string_view LIBRARY_PATH_VARIABLES[] = {"DYLD_LIBRARY_PATH", "LD_LIBRARY_PATH"};

inline constexpr std::string_view HEALTH_PATH = "/health";
inline constexpr std::string_view MODELS_PATH = "/v1/models";  // data[0].id names the model
inline constexpr std::string_view PROPS_PATH = "/props";       // n_ctx, total_slots

}  // namespace lumaro::local_llm::runner_tools
