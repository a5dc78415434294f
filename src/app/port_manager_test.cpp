#include "app/port_manager.h"

#include "app/supervision_files.h"

#include "base/clock.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "fakes/test_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

namespace lumaro::app {
namespace {

namespace asio = boost::asio;
using base::FakeClock;
using base::TempDir;

// Listeners named by the test; the rest of the port manager is real.
class ListedListeners final : public PortListenerLookup {
 public:
  explicit ListedListeners(std::map<int, pid_t> by_port) : by_port_(std::move(by_port)) {}
  std::vector<pid_t> listener_pids(std::uint16_t port) override {
    auto it = by_port_.find(port);
    if (it == by_port_.end()) return {};
    return {it->second};
  }

 private:
  std::map<int, pid_t> by_port_;
};

// A loopback listener on a port of the range when it is free, else nullptr.
std::unique_ptr<asio::ip::tcp::acceptor> hold(asio::io_context& io, int port) {
  boost::system::error_code ec;
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io);
  asio::ip::tcp::endpoint where(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor->open(where.protocol(), ec);
  if (!ec) acceptor->bind(where, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  return ec ? nullptr : std::move(acceptor);
}

PortState record(int port, const std::string& status, std::optional<double> allocated_at = 100.0) {
  PortState s;
  s.allocated_port = port;
  s.status = status;
  s.allocated_at = allocated_at;
  return s;
}

struct Fixture {
  TempDir dir;
  FakeClock clock;
  void write(const PortState& s) { base::files::atomic_write_blocking(dir / "port.state", dump_port_state(s)); }
  // This test program stands for the service: its own listeners are "ours"
  // only when it ran with --server, which it did not.
  PortManager manager(std::map<int, pid_t> listeners = {}) {
    return PortManager(dir.path(), "/proc/self/exe", clock, std::make_unique<ListedListeners>(std::move(listeners)));
  }
};

TEST(PortManager, AllocationFollowsTheRecord) {
  asio::io_context io;
  // The edge cases need 8788 free; a machine that uses it cannot run them.
  if (is_port_in_use("127.0.0.1", 8788) || is_port_in_use("127.0.0.1", 8790)) GTEST_SKIP() << "8788 or 8790 busy";
  {
    Fixture f;
    auto m = f.manager();
    EXPECT_EQ(m.get_or_allocate_port(), 8788);
    EXPECT_EQ(m.read_blocking(), std::nullopt);  // the gateway's only once it served there
    m.mark_active(8788);
    auto s = m.read_blocking().value();
    EXPECT_EQ(s.status, "active");
    EXPECT_EQ(s.allocated_at, s.last_verified);
    EXPECT_EQ(s.allocated_at, f.clock.now());
    EXPECT_EQ(s.signature, port_signature(::getpid(), 8788));
    EXPECT_EQ(m.get_allocated_port(), 8788);
  }
  {  // a free recorded port is kept though 8788 is free too
    Fixture f;
    f.write(record(8790, "active"));
    auto m = f.manager();
    EXPECT_EQ(m.get_or_allocate_port(), 8790);
    EXPECT_EQ(m.read_blocking()->last_verified, f.clock.now());
  }
  {  // held by another program: 8788, allocated_at carried over
    Fixture f;
    f.write(record(8790, "active"));
    auto other = hold(io, 8790);
    ASSERT_TRUE(other);
    auto m = f.manager({{8790, ::getppid()}});
    EXPECT_EQ(m.get_or_allocate_port(), 8788);
    m.mark_active(8788);
    EXPECT_EQ(m.read_blocking()->allocated_at, 100.0);
  }
  {  // released (the service was stopped): kept while free, as agents were given it
    Fixture f;
    f.write(record(8790, "released"));
    auto m = f.manager();
    EXPECT_EQ(m.get_or_allocate_port(), 8790);
    EXPECT_EQ(m.get_allocated_port(), 8790);
  }
  {  // a range without 8788: 8788 all the same, the range written back
    Fixture f;
    PortState s;
    s.port_range = {9100, 9110};
    f.write(s);
    auto m = f.manager();
    EXPECT_EQ(m.get_or_allocate_port(), 8788);
    m.mark_active(8788);
    EXPECT_EQ(m.read_blocking()->port_range, (std::pair{9100, 9110}));
  }
}

// A move away from a recorded port another program holds is recorded once
// the gateway served on the new port, naming the port the apps were given,
// whether the service was running or stopped. Later starts that keep the
// new port keep the move; it ends when the gateway serves on the apps' port
// again, or when apps are applied again at the new one.
TEST(PortManager, AMoveIsRecordedOnceServedAndKeptUntilTheAppsCatchUp) {
  asio::io_context io;
  const int low = fakes::free_port();
  for (const char* status : {"active", "released"}) {
    SCOPED_TRACE(status);
    Fixture f;
    auto before = record(low, status);
    before.port_range = {low, low + 3};
    f.write(before);
    const fakes::PortHold other_default(DEFAULT_PORT);
    auto other = hold(io, low);
    if (!other) GTEST_SKIP() << "port " << low << " busy";
    auto m = f.manager({{low, ::getppid()}});
    const int moved = m.get_or_allocate_port();
    EXPECT_NE(moved, low);
    EXPECT_EQ(m.read_blocking()->allocated_port, low);  // not served yet
    EXPECT_EQ(m.read_blocking()->moved_from, std::nullopt);
    m.mark_active(moved);
    auto after = m.read_blocking().value();
    EXPECT_EQ(after.allocated_port, moved);
    EXPECT_EQ(after.moved_from, low);
    EXPECT_NE(dump_port_state(after).find("moved_from: " + std::to_string(low)), std::string::npos);
    // The next start keeps the new port; the apps still point at the old one.
    EXPECT_EQ(f.manager().get_or_allocate_port(), moved);
    f.manager().mark_active(moved);
    EXPECT_EQ(f.manager().read_blocking()->moved_from, low);
    // Applied again somewhere else than the gateway's port: nothing changes.
    config::clear_port_move_blocking(f.dir / "port.state", low);
    EXPECT_EQ(f.manager().read_blocking()->moved_from, low);
    if (std::string(status) == "active") {
      // Applied again at the gateway's port: the move is done with.
      config::clear_port_move_blocking(f.dir / "port.state", moved);
      EXPECT_EQ(f.manager().read_blocking()->moved_from, std::nullopt);
      EXPECT_EQ(f.manager().read_blocking()->allocated_port, moved);
    } else {
      // Served on the apps' port again: no move left.
      f.manager().mark_active(low);
      EXPECT_EQ(f.manager().read_blocking()->allocated_port, low);
      EXPECT_EQ(f.manager().read_blocking()->moved_from, std::nullopt);
    }
  }
}

// A record whose move member cannot be a port is still the record of its
// port: a start beside that free port keeps it, and no move is invented.
TEST(PortManager, AnUnreadableMoveKeepsTheRecordedPort) {
  const int port = fakes::free_port();
  const std::string recorded = "allocated_port: " + std::to_string(port) + "\nstatus: active\n";
  for (const char* moved_from : {"18446744073709551615", "9223372036854775807", "4294967297", "-5", "0", "65536",
                                 "text", "8788.5", "[8788]", "{port: 8788}", "null"}) {
    SCOPED_TRACE(moved_from);
    Fixture f;
    base::files::atomic_write_blocking(f.dir / "port.state", recorded + "moved_from: " + moved_from + "\n");
    auto read = f.manager().read_blocking();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->allocated_port, port);
    EXPECT_EQ(read->moved_from, std::nullopt);
    EXPECT_EQ(f.manager().get_or_allocate_port(), port);
    EXPECT_EQ(f.manager().read_blocking()->moved_from, std::nullopt);
  }
  {  // other members of the wrong kind cost the record nothing either
    Fixture f;
    base::files::atomic_write_blocking(
        f.dir / "port.state",
        recorded + "version: x\nallocated_at: soon\nlast_verified: [1]\nsignature: 7\nmoved_from: 8788\n");
    auto read = f.manager().read_blocking();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->allocated_port, port);
    EXPECT_EQ(read->moved_from, 8788);
    EXPECT_EQ(f.manager().get_or_allocate_port(), port);
  }
}

TEST(PortManager, ScansTheRangeWhenDefaultIsTakenAndFailsWhenAllAre) {
  asio::io_context io;
  Fixture f;
  // A range of three ports, the first two held here; 8788 held too.
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held;
  auto first = hold(io, 0);
  ASSERT_TRUE(first);
  const int low = first->local_endpoint().port();
  first.reset();
  auto s = record(low, "released");
  s.port_range = {low, low + 2};
  f.write(s);
  auto d = hold(io, 8788);
  if (!d && !is_port_in_use("127.0.0.1", 8788)) GTEST_SKIP() << "8788 unusable";
  for (int p = low; p < low + 2; ++p) {
    auto a = hold(io, p);
    if (!a) GTEST_SKIP() << "port " << p << " busy";
    held.push_back(std::move(a));
  }
  if (is_port_in_use("127.0.0.1", low + 2)) GTEST_SKIP() << "port busy";
  EXPECT_EQ(f.manager().get_or_allocate_port(), low + 2);
  auto last = hold(io, low + 2);
  ASSERT_TRUE(last);
  f.write(s);
  try {
    f.manager().get_or_allocate_port();
    ADD_FAILURE() << "allocated a port in a full range";
  } catch (const PortAllocationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "无法在端口范围 " + std::to_string(low) + "-" + std::to_string(low + 2) + " 内找到可用端口");
  }
}

TEST(PortManager, VerificationNeedsTheRecordedServiceOnThePort) {
  asio::io_context io;
  Fixture f;
  auto listener = hold(io, 0);
  const int port = listener->local_endpoint().port();
  base::files::atomic_write_blocking(f.dir / "server.pid", std::to_string(::getpid()));
  // This process listens and is recorded, but it is no service process.
  EXPECT_EQ(f.manager({{port, ::getpid()}}).verify_port(port), PortVerifyResult::port_others);
  base::files::atomic_write_blocking(f.dir / "server.pid", "abc");
  EXPECT_EQ(f.manager({{port, ::getpid()}}).verify_port(port), PortVerifyResult::port_others);
  listener.reset();
  EXPECT_EQ(f.manager().verify_port(port), PortVerifyResult::port_free);
}

TEST(PortManager, RangesAndRecordsAsRead) {
  struct Case {
    const char* yaml;
    std::pair<int, int> range;
  };
  const Case cases[] = {
      {"port_range: 9000\n", PORT_RANGE},          {"port_range: [1, 2, 3]\n", PORT_RANGE},
      {"port_range: [9000, 8000]\n", PORT_RANGE},  {"port_range: [0, 100]\n", PORT_RANGE},
      {"port_range: [9000, 70000]\n", PORT_RANGE}, {"port_range: [9000, 9010]\n", {9000, 9010}},
  };
  for (const auto& c : cases) {
    Fixture f;
    base::files::atomic_write_blocking(f.dir / "port.state", c.yaml);
    EXPECT_EQ(f.manager().read_blocking().value().port_range, c.range) << c.yaml;
  }
}

TEST(PortManager, MarkActiveAndReleaseOnlyTheirPort) {
  Fixture f;
  f.write(record(8790, "active"));
  auto m = f.manager();
  m.release_port(8791);
  EXPECT_EQ(m.read_blocking()->status, "active");
  m.release_port();
  EXPECT_EQ(m.read_blocking()->status, "released");
  EXPECT_EQ(m.get_allocated_port(), std::nullopt);
  m.mark_active(8790);
  EXPECT_EQ(m.read_blocking()->status, "active");
  EXPECT_EQ(m.read_blocking()->last_verified, f.clock.now());
}

// The port of a service found answering is recorded only where no port is
// active; a record it replaces keeps its range and first allocation time.
TEST(PortManager, AdoptingRecordsThePortOnlyWhenNoneIsActive) {
  PortState released = record(8790, "released");
  released.port_range = {9000, 9100};
  struct Case {
    const char* name;
    std::optional<PortState> before;
    int port;
    std::optional<double> allocated_at;
    std::pair<int, int> range;
  };
  FakeClock clock;
  for (const Case& k : {Case{"no record", std::nullopt, 31000, clock.now(), PORT_RANGE},
                        Case{"released", released, 31000, 100.0, {9000, 9100}},
                        Case{"active elsewhere", record(8790, "active"), 8790, 100.0, PORT_RANGE}}) {
    SCOPED_TRACE(k.name);
    Fixture f;
    if (k.before) f.write(*k.before);
    auto m = f.manager();
    m.adopt_port(31000);
    auto after = m.read_blocking().value();
    EXPECT_EQ(after.allocated_port, k.port);
    EXPECT_EQ(after.status, "active");
    EXPECT_EQ(after.allocated_at, k.allocated_at);
    EXPECT_EQ(after.port_range, k.range);
    EXPECT_EQ(m.get_allocated_port(), k.port);
  }
}

TEST(PortManager, MigrationCopiesTheOldPortOnce) {
  struct Case {
    const char* user_config;  // nullptr: no file
    std::optional<int> port;
  };
  const Case cases[] = {
      {"server:\n  port: 9000\n", 9000}, {"server:\n  port: 0\n", std::nullopt},
      {"other: 1\n", std::nullopt},      {"", std::nullopt},
      {nullptr, std::nullopt},           {"server: 5\n", std::nullopt},
      {"server: [", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_config ? c.user_config : "(none)");
    TempDir dir;
    FakeClock clock;
    if (c.user_config) base::files::atomic_write_blocking(dir / "user_config.yaml", c.user_config);
    EXPECT_TRUE(migrate_from_old_format(dir.path(), clock));
    PortManager m(dir.path(), "/proc/self/exe", clock);
    auto s = m.read_blocking();
    EXPECT_EQ(s ? s->allocated_port : std::nullopt, c.port);
    if (!s) continue;
    EXPECT_EQ(s->status, "active");
    const auto before = base::files::read_text_blocking(dir / "port.state");
    base::files::atomic_write_blocking(dir / "user_config.yaml", "server:\n  port: 9500\n");
    EXPECT_TRUE(migrate_from_old_format(dir.path(), clock));
    EXPECT_EQ(base::files::read_text_blocking(dir / "port.state"), before);
  }
}

// The kernel's tables as /proc/net/tcp and tcp6 print them: 127.0.0.1:8788
// listened on by uid 1000 (and connected to by 65534), 8789 listened on by
// 65534 over IPv4 and by 1000 over IPv6, 8790 by 65534 over IPv6 only.
constexpr const char* TCP_TABLE =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:2254 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 100 1\n"
    "   1: 0100007F:C350 0100007F:2254 01 00000000:00000000 00:00000000 00000000 65534        0 101 1\n"
    "   2: 00000000:2255 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 102 1\n";
constexpr const char* TCP6_TABLE =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:2256 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000 65534        0 200 1\n"
    "   1: 00000000000000000000000000000000:2255 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 201 1\n";

TEST(PortManager, AListenerIsOursOnlyWhenEverySocketListeningOnItsPortIsOurs) {
  struct Case {
    const char* name;
    std::uint16_t port;
    uid_t uid;
    bool ours;
  };
  const Case cases[] = {
      {"our listener; another user's connection to it does not count", 8788, 1000, true},
      {"another user's listener", 8788, 65534, false},
      {"another user listens on the same port over IPv4", 8789, 1000, false},
      {"another user listens on the same port over IPv6", 8789, 65534, false},
      {"a listener in the IPv6 table only", 8790, 65534, true},
      {"nobody listens", 8791, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(port_listeners_belong_to(TCP_TABLE, TCP6_TABLE, c.port, c.uid), c.ours);
  }
  EXPECT_FALSE(port_listeners_belong_to("", "", 8788, 1000));
}

TEST(PortManager, ListenerToolOutputs) {
  EXPECT_EQ(lsof_listener_argv(8788), (std::vector<std::string>{"lsof", "-ti", ":8788", "-sTCP:LISTEN"}));
  EXPECT_EQ(netstat_argv(), (std::vector<std::string>{"netstat", "-ano"}));
  EXPECT_EQ(ps_command_argv(42), (std::vector<std::string>{"ps", "-p", "42", "-o", "command="}));
  EXPECT_TRUE(is_service_command_line("/Applications/Ondova-Pro --server\n"));
  EXPECT_FALSE(is_service_command_line("/usr/bin/python3 app.py\n"));
  EXPECT_FALSE(is_service_command_line(""));
  EXPECT_EQ(parse_lsof_listener("4321\n4322\n"), 4321);
  EXPECT_EQ(parse_lsof_listener("abc\n"), std::nullopt);
  EXPECT_EQ(parse_lsof_listener(""), std::nullopt);
  const char* netstat =
      "  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1012\r\n"
      "  TCP    127.0.0.1:8788         127.0.0.1:50000        ESTABLISHED     77\r\n"
      "  TCP    127.0.0.1:8788         0.0.0.0:0              LISTENING       5555\r\n";
  EXPECT_EQ(parse_netstat_listener(netstat, 8788), 5555);
  EXPECT_EQ(parse_netstat_listener(netstat, 8789), std::nullopt);
}

}  // namespace
}  // namespace lumaro::app
