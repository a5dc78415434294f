/*
 * Reads the kernel's TCP tables, turning each row into a TcpSocket, and joins sockets to processes
 * through the socket inodes that their descriptors link to. parse_table cuts the text into lines
 * and parse_row reads the fields in order; read_tables_blocking concatenates both tables. owner_of
 * matches a connected socket by both endpoints. The listener queries keep only listening rows and
 * compare their inodes with /proc/<pid>/fd links under a given root, so a test can supply a fake
 * tree.
 */
#include "base/tcp_sockets.h"

#include "base/files.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>

namespace lumaro::base::tcp_sockets {
namespace {

// The next whitespace-separated field of `text`, advancing past it.
std::string_view next_field(std::string_view& text) {
  // Only spaces and tabs separate fields; when only blanks remain, text is cleared so every later
  // call also returns empty.
  std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  std::size_t end = text.find_first_of(" \t", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view field = text.substr(start, end - start);
  // Removes text up to the end of the field, leaving the separator for the next call to skip.
  text.remove_prefix(end);
  return field;
}

template <class T>
bool parse_number(std::string_view text, T& out, int base) {
  // from_chars must consume the whole field, so "abc" for a uid, a stray trailing character or a
  // port above 0xFFFF fails the row.
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address as the number it holds
// in memory, so reading the words back into memory restores the bytes
// whatever this machine's byte order.
std::optional<Endpoint> parse_endpoint(std::string_view text) {
  // "0100007F:225F" splits into the address hex and the port hex; 225F reads as 8799.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = text.substr(0, colon);
  Endpoint endpoint;
  if (!parse_number(text.substr(colon + 1), endpoint.port, 16)) return std::nullopt;
  // The width alone decides the family: 8 hex digits are one IPv4 word, 32 are four IPv6 words.
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<std::uint32_t, 4> words{};
  const std::size_t count = hex.size() / 8;
  // Each group is parsed as a number and then copied as raw memory; on little-endian, 0100007F is
  // stored as bytes 7F 00 00 01, which inet_ntop prints as 127.0.0.1.
  for (std::size_t i = 0; i < count; ++i)
    if (!parse_number(hex.substr(i * 8, 8), words[i], 16)) return std::nullopt;
  // Sized for the longest IPv6 text and zero-filled.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (count == 1) {
    in_addr address{};
    std::memcpy(&address, words.data(), sizeof address);
    inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  } else {
    in6_addr address{};
    std::memcpy(&address, words.data(), sizeof address);
    // A mapped address keeps only its last four bytes as IPv4 text, so a tcp6 row compares equal
    // to the same endpoint given as IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
      in_addr v4{};
      std::memcpy(&v4, address.s6_addr + 12, sizeof v4);
      inet_ntop(AF_INET, &v4, buffer, sizeof buffer);
    } else {
      inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
    }
  }
  endpoint.address = buffer;
  return endpoint;
}

// "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode ..."
std::optional<TcpSocket> parse_row(std::string_view line) {
  std::string_view rest = line;
  std::string_view slot = next_field(rest);
  // The heading's first field "sl" has no trailing colon, so the heading and any line not starting
  // with a slot are skipped.
  if (slot.empty() || slot.back() != ':') return std::nullopt;
  TcpSocket socket;
  auto local = parse_endpoint(next_field(rest));
  auto remote = parse_endpoint(next_field(rest));
  // A row with either endpoint unreadable, such as "garbage", yields nothing.
  if (!local || !remote) return std::nullopt;
  socket.local = std::move(*local);
  socket.remote = std::move(*remote);
  // The state is hex, so 0A reads as 10, TCP_LISTEN; uid and inode below are decimal.
  if (!parse_number(next_field(rest), socket.state, 16)) return std::nullopt;
  next_field(rest);  // tx_queue:rx_queue
  next_field(rest);  // tr:tm->when
  next_field(rest);  // retrnsmt
  if (!parse_number(next_field(rest), socket.uid, 10)) return std::nullopt;
  next_field(rest);  // timeout
  // Fields after the inode are ignored.
  if (!parse_number(next_field(rest), socket.inode, 10)) return std::nullopt;
  return socket;
}

}  // namespace

std::vector<TcpSocket> parse_table(std::string_view text) {
  std::vector<TcpSocket> rows;
  while (!text.empty()) {
    // A last line without a newline is still read; an empty line yields no row.
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (auto row = parse_row(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::vector<TcpSocket> read_tables_blocking() {
  std::vector<TcpSocket> all;
  // A table that cannot be read is skipped, so one family's rows still come back without the
  // other; IPv4 rows come first.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = files::read_text_blocking(path);
    if (!text) continue;
    auto rows = parse_table(*text);
    all.insert(all.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return all;
}

// The first matching non-listening row answers, so a listener never names the owner of a peer even
// if its endpoints match.
std::optional<uid_t> owner_of(const std::vector<TcpSocket>& sockets, const Endpoint& local, const Endpoint& remote) {
  for (const auto& socket : sockets)
    if (socket.state != TCP_LISTEN && socket.local == local && socket.remote == remote) return socket.uid;
  return std::nullopt;
}

namespace {

// The inodes of the sockets a process holds open; empty for another user's
// process or one that has gone. A socket descriptor reads as the link
// "socket:[<inode>]".
std::vector<std::uint64_t> socket_inodes_of(const std::string& proc_root, pid_t pid) {
  std::vector<std::uint64_t> inodes;
  // proc_root is joined as text, so a test tree or the real /proc both work.
  const std::string fd_dir = proc_root + "/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(fd_dir.c_str());
  if (!fds) return inodes;
  while (const dirent* fd = ::readdir(fds)) {
    // Skips "." and "..".
    if (fd->d_name[0] == '.') continue;
    char target[64];
    // readlink writes no terminator, so the view is bounded by n; one byte of the buffer is held
    // back.
    const ssize_t n = ::readlink((fd_dir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with(']')) continue;
    std::uint64_t inode = 0;
    // Strips the 8-byte "socket:[" prefix and the final ']': "socket:[41234]" gives 41234.
    if (parse_number(link.substr(8, link.size() - 9), inode, 10)) inodes.push_back(inode);
  }
  ::closedir(fds);
  return inodes;
}

}  // namespace

// Reads the process's descriptors once and keeps each listening row whose inode it holds; rows
// with inode 0 are skipped.
std::vector<std::uint16_t> listening_ports_of_blocking(const std::vector<TcpSocket>& sockets, pid_t pid,
                                                       const std::string& proc_root) {
  std::vector<std::uint16_t> ports;
  const std::vector<std::uint64_t> inodes = socket_inodes_of(proc_root, pid);
  for (const auto& socket : sockets) {
    if (socket.state != TCP_LISTEN || socket.inode == 0) continue;
    if (std::find(inodes.begin(), inodes.end(), socket.inode) == inodes.end()) continue;
    // A port listened on over both IPv4 and IPv6 appears once.
    if (std::find(ports.begin(), ports.end(), socket.local.port) == ports.end()) ports.push_back(socket.local.port);
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

std::vector<PortListener> listeners_of_port_blocking(const std::vector<TcpSocket>& sockets, std::uint16_t port,
                                                     const std::string& proc_root) {
  std::vector<PortListener> listeners;
  // Maps each listener's inode to its index in listeners, so one pass over /proc fills every
  // listener's pids.
  std::map<std::uint64_t, std::size_t> by_inode;
  for (const auto& socket : sockets) {
    if (socket.state != TCP_LISTEN || socket.local.port != port) continue;
    // A listener with inode 0 is still returned, but it gets no pids.
    if (socket.inode != 0) by_inode.emplace(socket.inode, listeners.size());
    listeners.push_back({socket, {}});
  }
  // With no inodes to match, /proc is not scanned at all.
  if (by_inode.empty()) return listeners;

  DIR* proc = ::opendir(proc_root.c_str());
  if (!proc) return listeners;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    // Names that are not numbers, such as self or net, and pid 0 are skipped.
    if (!parse_number(name, pid, 10) || pid <= 0) continue;
    for (std::uint64_t inode : socket_inodes_of(proc_root, pid)) {
      const auto it = by_inode.find(inode);
      if (it == by_inode.end()) continue;
      auto& pids = listeners[it->second].pids;
      // A process holding the same socket through two descriptors is listed once.
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
  }
  ::closedir(proc);
  // readdir gives no particular order, so the pids are sorted.
  for (auto& listener : listeners) std::sort(listener.pids.begin(), listener.pids.end());
  return listeners;
}

std::vector<PortListener> listeners_of_port_blocking(std::uint16_t port) {
  // Reads this machine's tables and uses the default /proc root.
  return listeners_of_port_blocking(read_tables_blocking(), port);
}

}  // namespace lumaro::base::tcp_sockets
