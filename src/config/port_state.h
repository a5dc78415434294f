// port.state in the data directory: the gateway service's port as the tray
// chose it, and the port it last moved away from. The one reader and
// writer of the record, shared by the tray's port manager and the
// dashboard's overview, so both take the same members for the same file.
// Stateless; blocking (files); any thread.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace lumaro::config {

inline constexpr int DEFAULT_PORT = 8788;
inline constexpr std::pair<int, int> PORT_RANGE{8788, 8988};
inline constexpr const char* PORT_STATE_FILE = "port.state";
// The gateway's exit status when another program holds its port at bind
// (EADDRINUSE's number on Linux): the tray then moves it to another port.
inline constexpr int EXIT_PORT_TAKEN = 98;

struct PortState {
  long long version = 1;
  std::optional<int> allocated_port{};
  std::pair<int, int> port_range = PORT_RANGE;
  std::optional<double> allocated_at{};
  std::optional<double> last_verified{};
  std::string status = "unknown";
  std::string signature{};
  // The port the gateway served before another program took it and the
  // service moved away; apps configured at it must be configured again.
  // Written only once the gateway served on the new port; kept across later
  // starts, failed ones included, until the gateway serves on this port
  // again or an app is applied again at the new one.
  std::optional<int> moved_from{};
};

// The record's members as far as they can be read: a member of the wrong
// kind (a port outside 1-65535 or not an integer, a time that is no number,
// a status that is no text) reads as absent, so an unreadable member never
// costs the record its port. Never throws.
PortState parse_port_state(const boost::json::object& document);
std::string dump_port_state(const PortState& state);

// The record of `path`; std::nullopt when the file is missing, unreadable,
// not YAML or not a mapping.
std::optional<PortState> read_port_state_blocking(const std::filesystem::path& path);

// An app was applied again at `port`: when the record of `path` names
// `port` as the gateway's and holds a move, the move is done with and
// dropped (written atomically). Nothing otherwise. Throws when the write
// fails.
void clear_port_move_blocking(const std::filesystem::path& path, int port);

}  // namespace lumaro::config
