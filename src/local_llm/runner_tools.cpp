/*
 * Builds the file names, command lines and PID-file paths used with the runner tools and
 * llama-server, and converts the runner's one-line PID file to and from PidLine. format_pid_line
 * and parse_pid_line share one fixed order of eleven space-separated fields, so a line written by
 * one reads back equal through the other when no text field is empty or holds white space.
 */
#include "local_llm/runner_tools.h"

#include "base/text.h"

#include <charconv>

namespace lumaro::local_llm::runner_tools {
namespace {

template <class T>
bool parse_number(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parse_flag(std::string_view s, bool& out) {
  // Only "0" or "1"; "2" or "true" makes the whole line invalid.
  if (s != "0" && s != "1") return false;
  out = s == "1";
  return true;
}

}  // namespace

std::string hwdetect_zip_name(std::string_view platform) {
  return std::string(HWDETECT_NAME) + "-" + std::string(platform) + ".zip";
}
std::string runner_name(std::string_view target) { return std::string(RUNNER_PREFIX) + std::string(target); }
std::string runner_zip_name(std::string_view target) { return runner_name(target) + ".zip"; }

std::vector<std::string> detect_args() { return {"detect", "--json"}; }
std::vector<std::string> recommend_args() { return {"recommend", "--json"}; }

std::vector<std::string> start_args(int port, std::string_view host, std::string_view label, std::string_view model,
                                    bool with_label_and_model) {
  std::vector<std::string> args = {"start", "--daemon", "--port", std::to_string(port), "--host", std::string(host)};
  // with_label_and_model set to false drops both options even when given; otherwise each is added
  // only when non-empty.
  if (with_label_and_model && !label.empty()) args.insert(args.end(), {"--label", std::string(label)});
  if (with_label_and_model && !model.empty()) args.insert(args.end(), {"--model", std::string(model)});
  return args;
}

std::vector<std::string> stop_args(std::string_view label) {
  std::vector<std::string> args = {"stop"};
  // An empty label sends a plain stop.
  if (!label.empty()) args.insert(args.end(), {"--label", std::string(label)});
  return args;
}

std::string format_pid_line(const PidLine& l) {
  std::string out;
  // This order must match the indices read in parse_pid_line: pid, host, port, streaming, backend,
  // gpu_type, model, reasoning, ngl, context_length, threads.
  for (const std::string& field :
       {std::to_string(l.pid), l.host, std::to_string(l.port), std::string(l.streaming ? "1" : "0"), l.backend,
        l.gpu_type, l.model, std::string(l.reasoning ? "1" : "0"), std::to_string(l.ngl),
        std::to_string(l.context_length), std::to_string(l.threads)}) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

std::optional<PidLine> parse_pid_line(std::string_view text) {
  const std::vector<std::string> fields = base::text::split(text);
  // Anything but exactly eleven fields rejects the line, so an extra trailing word fails just as a
  // short line does.
  if (fields.size() != 11) return std::nullopt;
  PidLine l;
  l.host = fields[1];
  l.backend = fields[4];
  l.gpu_type = fields[5];
  l.model = fields[6];
  // Every numeric and flag field must parse; the first failure rejects the line, so no partly
  // filled result is returned.
  if (!parse_number(fields[0], l.pid) || !parse_number(fields[2], l.port) || !parse_flag(fields[3], l.streaming) ||
      !parse_flag(fields[7], l.reasoning) || !parse_number(fields[8], l.ngl) ||
      !parse_number(fields[9], l.context_length) || !parse_number(fields[10], l.threads))
    return std::nullopt;
  return l;
}

std::optional<std::string> pid_target(const std::filesystem::path& runner) {
  std::string name = runner.filename().string();
  // Only the last four characters are lower-cased for the compare, so "orvex-win-nvidia.EXE" gives
  // "win-nvidia" while the prefix check stays case-sensitive.
  if (name.size() >= 4) {
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (tail == ".exe") name.resize(name.size() - 4);
  }
  if (!name.starts_with(RUNNER_PREFIX)) return std::nullopt;
  // A file named just "orvex-" yields an empty target.
  return name.substr(RUNNER_PREFIX.size());
}

std::filesystem::path pid_file_path(const std::filesystem::path& home, std::string_view target,
                                    std::string_view label) {
  std::string name(target);
  // Target "win-igpu" with label "2" gives win-igpu-2.pid; with no label, win-igpu.pid.
  if (!label.empty()) name += "-" + std::string(label);
  return home / ".orvex" / (name + ".pid");
}

std::string gpu_type_of(std::string_view target) {
  const auto dash = target.find('-');
  // Cut at the first hyphen only: "mac-mps" gives "mps", "a-b-c" gives "b-c", and a target without
  // a hyphen gives an empty string.
  return dash == std::string_view::npos ? std::string() : std::string(target.substr(dash + 1));
}

std::vector<std::string> llama_server_args(const LlamaServerOptions& o) {
  // Flags and values alternate in a fixed order, so the reasoning value is always the last
  // element.
  return {"-m",          o.model_path,
          "-ngl",        std::to_string(o.ngl),
          "-c",          std::to_string(o.context_length),
          "-t",          std::to_string(o.threads),
          "-np",         std::to_string(o.slots),
          "--host",      o.host,
          "--port",      std::to_string(o.port),
          "--reasoning", o.reasoning ? "on" : "off"};
}

}  // namespace lumaro::local_llm::runner_tools
