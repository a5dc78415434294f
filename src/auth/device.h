// The device id: a 32-character lower-case hex fingerprint of this machine,
// computed once and kept in <data dir>/.device_id, which the tray, the
// gateway and the command-line tool share; and the device name shown next to
// it. Stateless functions that block (files, child processes); any thread,
// never on an event loop directly.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::auth {

inline constexpr std::size_t DEVICE_ID_LENGTH = 32;

// The id kept in `dir`/.device_id when its trimmed text has exactly 32
// characters; otherwise a fresh one, written (0600, atomically) for next time.
// A failed write is logged; the fresh id is still returned. Never empty.
std::string get_device_id_blocking(const std::filesystem::path& dir);
std::string get_device_id_blocking();  // in the configured data directory

// Gathers the hardware features afresh; touches no file.
std::string generate_device_id_blocking();
// The id of already-gathered feature parts ("mac:…", "mid:…"); with no part,
// a deterministic fallback from the host and user names.
std::string device_id_from_parts(const std::vector<std::string>& parts, std::string_view host_name,
                                 std::string_view user_name);

// The host name without a trailing ".local" and then ".lan" (any case);
// empty on failure.
std::string get_device_name();
std::string clean_device_name(std::string_view host_name);

}  // namespace lumaro::auth
