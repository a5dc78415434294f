/*
 * Tests the table parser on fixed rows, broken ones included, then checks owner and listener
 * lookup against live loopback sockets and against a fake /proc tree of descriptor links. Tests
 * that read the real tables skip when they are empty. Tests on the fixed rows skip on big-endian
 * machines, because the address words would read back in the other byte order.
 */
#include "base/tcp_sockets.h"

#include "base/temp_dir.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <tuple>

namespace lumaro::base::tcp_sockets {
namespace {

namespace asio = boost::asio;

// Rows as a little-endian Linux machine prints them.
constexpr const char* TCP4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:225F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41234 1 0 100 0 0 10 "
    "0\n"
    "   1: 0100007F:D431 0100007F:225F 01 00000000:00000000 00:00000000 00000000 65534        0 41299 1 0 20 4 30 10 "
    "-1\n"
    "   2: garbage\n"
    "   3: 0200007F:D432 0100007F:225F 01 00000000:00000000 00:00000000 00000000   abc        0 41300 1\n";
// Row 0 is an IPv6 loopback connection; row 1 uses IPv4-mapped addresses, which the parser reports
// as IPv4.
constexpr const char* TCP6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:225F 00000000000000000000000001000000:D500 01 00000000:00000000 "
    "00:00000000 00000000     0        0 500 1\n"
    "   1: 0000000000000000FFFF00000100007F:D501 0000000000000000FFFF00000100007F:225F 01 00000000:00000000 "
    "00:00000000 00000000    42        0 501 1\n";

TEST(TcpSockets, ParsesRowsOfBothTables) {
  // The address words in the rows match only little-endian memory order.
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "rows written for little-endian";
  auto v4 = parse_table(TCP4);
  ASSERT_EQ(v4.size(), 2u);  // the heading and the two broken rows are skipped
  EXPECT_EQ(v4[0].local, (Endpoint{"127.0.0.1", 8799}));
  EXPECT_EQ(v4[0].remote, (Endpoint{"0.0.0.0", 0}));
  EXPECT_EQ(v4[0].state, TCP_LISTEN);
  EXPECT_EQ(v4[0].uid, 1000u);
  EXPECT_EQ(v4[0].inode, 41234u);
  // Row 1's local port D431 is 54321 in hex; its uid 65534 is read as decimal.
  EXPECT_EQ(v4[1].local, (Endpoint{"127.0.0.1", 54321}));
  EXPECT_EQ(v4[1].state, TCP_ESTABLISHED);
  EXPECT_EQ(v4[1].uid, 65534u);

  auto v6 = parse_table(TCP6);
  ASSERT_EQ(v6.size(), 2u);
  EXPECT_EQ(v6[0].local, (Endpoint{"::1", 8799}));
  EXPECT_EQ(v6[1].local, (Endpoint{"127.0.0.1", 54529}));  // IPv4-mapped, shown as IPv4
  EXPECT_EQ(v6[1].uid, 42u);

  // The client's end of a connection to the listener names its owner; the
  // listener itself never answers for a peer.
  EXPECT_EQ(owner_of(v4, {"127.0.0.1", 54321}, {"127.0.0.1", 8799}), 65534u);
  // A listener row is excluded even though both endpoints match it.
  EXPECT_EQ(owner_of(v4, {"127.0.0.1", 8799}, {"0.0.0.0", 0}), std::nullopt);
  // A wrong remote port finds nothing.
  EXPECT_EQ(owner_of(v4, {"127.0.0.1", 54321}, {"127.0.0.1", 8800}), std::nullopt);
  // Matches the tcp6 row with an IPv4 query because the mapped address was turned into IPv4; D501
  // is 54529.
  EXPECT_EQ(owner_of(v6, {"127.0.0.1", 54529}, {"127.0.0.1", 8799}), 42u);
}

TEST(TcpSockets, FindsTheOwnerOfALiveLoopbackConnection) {
  // Skips where this machine has no readable tables.
  if (read_tables_blocking().empty()) GTEST_SKIP() << "no /proc/net/tcp here";
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor acceptor(io);
    asio::ip::tcp::endpoint where(asio::ip::make_address(host), 0);
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.bind(where, ec);
    // A family that cannot be opened or bound is skipped rather than failed.
    if (ec) continue;  // no IPv6 loopback here
    acceptor.listen();
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto server_side = acceptor.accept();
    // Seen from the server socket, the peer is the client's local end, so passing peer as local
    // finds the client's row, owned by this process's effective uid.
    const Endpoint peer{server_side.remote_endpoint().address().to_string(), server_side.remote_endpoint().port()};
    const Endpoint here{server_side.local_endpoint().address().to_string(), server_side.local_endpoint().port()};
    auto tables = read_tables_blocking();
    EXPECT_EQ(owner_of(tables, peer, here), ::geteuid());
    bool listed = false;
    // The accepted socket shares the listener's address and port, so here also names the listening
    // row.
    for (const auto& s : tables) listed |= s.state == TCP_LISTEN && s.local == here;
    EXPECT_TRUE(listed);
  }
}

TEST(TcpSockets, ListenersOfAPortNameTheirOwners) {
  if (read_tables_blocking().empty()) GTEST_SKIP() << "no /proc/net/tcp here";
  asio::io_context io;
  // Port 0 asks the system for a free port, read back on the next line.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  // A connection to it is no listener.
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto listeners = listeners_of_port_blocking(port);
  // The connection rows on this port are not in LISTEN state, so only the acceptor counts.
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].socket.local, (Endpoint{"127.0.0.1", port}));
  // The acceptor's descriptor is held by this process, so its pid is the only owner.
  EXPECT_EQ(listeners[0].pids, std::vector<pid_t>{::getpid()});

  // After closing, the listening row is gone; the connection remains but is no listener.
  acceptor.close();
  EXPECT_TRUE(listeners_of_port_blocking(port).empty());
}

TEST(TcpSockets, ListenerOwnersComeFromDescriptorLinks) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "rows written for little-endian";
  // A /proc of two processes: 12 holds the listener twice (a copy of the
  // descriptor), 40 holds other sockets, "self" and "net" are no pids.
  TempDir proc{"lumaro-proc"};
  // The links need not point at real files: readlink returns their text, which is all
  // socket_inodes_of reads.
  for (const auto& [pid, fd, target] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"12", "3", "socket:[41234]"},
           {"12", "7", "socket:[41234]"},
           {"40", "3", "socket:[41299]"},
           {"40", "4", "/dev/null"},
           {"self", "3", "socket:[41234]"},
       }) {
    std::filesystem::create_directories(proc / pid / "fd");
    std::filesystem::create_symlink(target, proc / pid / "fd" / fd);
  }
  // Only the listener on 8799 matches; its inode 41234 appears twice under 12 and once under self,
  // which is not a number and is skipped.
  auto listeners = listeners_of_port_blocking(parse_table(TCP4), 8799, proc.path().string());
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].socket.inode, 41234u);
  EXPECT_EQ(listeners[0].pids, std::vector<pid_t>{12});
  // 54321 is a connection's port, not a listener's.
  EXPECT_TRUE(listeners_of_port_blocking(parse_table(TCP4), 54321, proc.path().string()).empty());
  // The other way round: the ports a process listens on. 40's socket is a
  // connection; an unknown pid has none.
  EXPECT_EQ(listening_ports_of_blocking(parse_table(TCP4), 12, proc.path().string()), std::vector<std::uint16_t>{8799});
  // Pid 40 holds only inode 41299, a connection's, and /dev/null is no socket link.
  EXPECT_TRUE(listening_ports_of_blocking(parse_table(TCP4), 40, proc.path().string()).empty());
  // There is no folder for pid 77, so opendir fails and the result is empty.
  EXPECT_TRUE(listening_ports_of_blocking(parse_table(TCP4), 77, proc.path().string()).empty());
}

}  // namespace
}  // namespace lumaro::base::tcp_sockets
