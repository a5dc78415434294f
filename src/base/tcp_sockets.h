// The kernel's tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6 on
// Linux): who owns a connection, which ports listen. Parsing is separate
// from reading, so the parser can be fed any text. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::base::tcp_sockets {

// The kernel's TCP states as the tables give them.
inline constexpr int TCP_ESTABLISHED = 0x01;
inline constexpr int TCP_LISTEN = 0x0A;

struct Endpoint {
  std::string address;  // "127.0.0.1", "::1"; an IPv4-mapped IPv6 address as IPv4
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

struct TcpSocket {
  Endpoint local;
  Endpoint remote;
  int state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// The rows of one table's text (its heading line first); rows that cannot
// be read are skipped. IPv4 and IPv6 rows are told apart by their width.
std::vector<TcpSocket> parse_table(std::string_view text);

// Both tables of this machine; empty where they cannot be read (not Linux,
// no /proc). Reads files.
std::vector<TcpSocket> read_tables_blocking();

// The owner of the socket whose local end is `local` and whose peer is
// `remote`: for a connection accepted here, pass the client's endpoint as
// `local` and this server's as `remote` to learn the client's UID. Nothing
// when no such socket is listed.
std::optional<uid_t> owner_of(const std::vector<TcpSocket>& sockets, const Endpoint& local, const Endpoint& remote);

// A socket listening on a port and the processes holding it open.
struct PortListener {
  TcpSocket socket;
  // Found through /proc/<pid>/fd: only processes whose descriptors this
  // process may read (its own user's), in increasing order; empty when the
  // owner is someone else's or has just gone.
  std::vector<pid_t> pids;
};

// The listeners of `port` among `sockets` (any address, both tables), and
// their owners from /proc/<pid>/fd under `proc_root`. Reads files.
std::vector<PortListener> listeners_of_port_blocking(const std::vector<TcpSocket>& sockets, std::uint16_t port,
                                                     const std::string& proc_root = "/proc");

// The same from this machine's tables.
std::vector<PortListener> listeners_of_port_blocking(std::uint16_t port);

// The ports on which the process `pid` listens, among `sockets`, in
// increasing order; empty when its descriptors cannot be read (another
// user's process, or gone). Reads files.
std::vector<std::uint16_t> listening_ports_of_blocking(const std::vector<TcpSocket>& sockets, pid_t pid,
                                                       const std::string& proc_root = "/proc");

}  // namespace lumaro::base::tcp_sockets
