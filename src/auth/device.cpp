#include "auth/device.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "config/paths.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <sstream>

namespace lumaro::auth {
namespace {

namespace fs = std::filesystem;

base::Logger device_log() { return base::logger("lumaro.device"); }

std::string trim(std::string_view s) { return std::string(base::text::strip(s)); }

std::string host_name() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return buf.data();
}

// The first output line containing `marker`, or empty when the command is
// missing, fails or takes longer than 5 s.
std::string command_line_with(std::vector<std::string> argv, std::string_view marker) {
  auto r = base::process::run_blocking({.argv = std::move(argv), .timeout_seconds = 5});
  if (!r.ok()) return {};
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.find(marker) != std::string::npos) return line;
  return {};
}

std::string mac_address() {
  for (const char* name : {"en0", "en1", "eth0", "eth1"}) {
    auto text = base::files::read_text_blocking(fs::path("/sys/class/net") / name / "address");
    if (!text) continue;
    std::string mac = trim(*text);
    if (!mac.empty() && mac != "00:00:00:00:00:00") return mac;
  }
  std::string line = command_line_with({"ifconfig", "en0"}, "ether");
  std::istringstream words(line);
  std::string word, last;
  while (words >> word) last = word;
  return last;
}

std::string serial_number() {
  std::string line = command_line_with({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}, "IOPlatformSerialNumber");
  auto eq = line.find('=');
  if (eq == std::string::npos) return {};
  auto open = line.find('"', eq);
  auto close = open == std::string::npos ? open : line.find('"', open + 1);
  if (close == std::string::npos) return {};
  return line.substr(open + 1, close - open - 1);
}

std::string volume_uuid() {
  std::string line = command_line_with({"diskutil", "info", "/"}, "Volume UUID");
  auto colon = line.rfind(':');
  return colon == std::string::npos ? std::string() : trim(line.substr(colon + 1));
}

std::string machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    return trim(base::files::read_text_blocking(path).value_or(""));
  }
  return {};
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string device_id_from_parts(const std::vector<std::string>& parts, std::string_view host, std::string_view user) {
  std::string joined;
  if (parts.empty()) {
    device_log()->warn("No hardware features available, using deterministic fallback");
    joined = base::crypto::sha256_hex("fallback:" + std::string(host) + ":" + std::string(user)).substr(0, 16);
  } else {
    for (const auto& part : parts) joined += (joined.empty() ? "" : "|") + part;
  }
  return base::crypto::sha256_hex(joined).substr(0, DEVICE_ID_LENGTH);
}

std::string generate_device_id_blocking() {
  std::vector<std::string> parts;
  auto add = [&](const char* label, const std::string& value) {
    if (!value.empty()) parts.push_back(label + value);
  };
  try {
    add("mac:", mac_address());
  } catch (const std::exception& e) {
    device_log()->debug("Failed to get MAC: {}", e.what());
  }
  add("serial:", serial_number());
  add("vol:", volume_uuid());
  add("mid:", machine_id());
  std::string host = host_name();
  add("host:", host);
  std::string user = env_or_empty("USER");
  if (user.empty()) user = env_or_empty("USERNAME");
  std::string id = device_id_from_parts(parts, host, user);
  device_log()->debug("Device ID generated ({} features)", parts.size());
  return id;
}

std::string get_device_id_blocking(const fs::path& dir) {
  const fs::path file = dir / ".device_id";
  if (auto text = base::files::read_text_blocking(file)) {
    std::string id = trim(*text);
    if (id.size() == DEVICE_ID_LENGTH) return id;
  }
  std::string id = generate_device_id_blocking();
  try {
    base::files::ensure_dir_blocking(dir);
    base::files::atomic_write_blocking(file, id, 0600);
  } catch (const std::exception& e) {
    device_log()->warn("Failed to cache device ID: {}", e.what());
  }
  return id;
}

std::string get_device_id_blocking() { return get_device_id_blocking(config::data_dir()); }

std::string clean_device_name(std::string_view host) {
  std::string name = trim(host);
  auto cut = [&](std::string_view suffix) {
    if (name.size() < suffix.size()) return;
    if (base::text::ascii_lower(name.substr(name.size() - suffix.size())) == suffix)
      name.resize(name.size() - suffix.size());
  };
  cut(".local");
  cut(".lan");
  return name;
}

std::string get_device_name() {
  try {
    return clean_device_name(host_name());
  } catch (...) {
    return {};
  }
}

}  // namespace lumaro::auth
