// Requests whose clients leave before their answer, against the gateway
// binary: a request that waits for its slot when its client closes leaves
// the queue at once and is never sent, streamed or not; a stream whose
// client leaves once it was sent ends at once; their connections are closed
// and their records say they were cancelled.
#include "proxy_process.h"

#include "fakes/eventually.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace lumaro {
namespace {

using namespace lumaro::proxytest;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class ClientGoneProcess : public ProxyProcess {
 protected:
  // The descriptors the gateway holds open.
  std::size_t gateway_descriptors() const {
    const fs::path fds = "/proc/" + std::to_string(gw_->pid()) + "/fd";
    std::error_code ec;
    std::size_t count = 0;
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) ++count;
    return count;
  }

  // A Messages request written whole on a connection of its own, whose
  // answer is never read.
  tcp::socket send_unread(net::io_context& io, bool stream) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), gw_->port()));
    const std::string body = base::json::dump(ask("x", stream));
    const std::string request =
        "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "x-api-key: " +
        std::string(KEY_ANTH) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    net::write(socket, net::buffer(request));
    return socket;
  }
};

TEST_F(ClientGoneProcess, QueuedRequestsWhoseClientsLeaveAreNeverSent) {
  start("concurrency: {per_model: {m-anth: 1}, queue_timeout: {entry_specific: 60}}\n");
  ScriptedReply slow;
  slow.delay = 3;  // holds the only slot while the others queue and leave
  up_.push(slow);
  std::thread holder([&] { EXPECT_EQ(messages(KEY_ANTH, ask()).status, 200); });
  ASSERT_TRUE(up_.wait_for_requests(1, 10));
  const std::size_t descriptors = gateway_descriptors();

  net::io_context io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(send_unread(io, i % 2 == 1));
  ASSERT_TRUE(fakes::eventually([&] { return live("anth:m-anth")["queued_requests"] == 8; }));
  for (auto& client : clients) client.close();

  // Out of the queue while the slot is still held, and their connections closed.
  EXPECT_TRUE(fakes::eventually([&] { return live("anth:m-anth")["queued_requests"] == 0; }, 1));
  EXPECT_TRUE(fakes::eventually([&] { return gateway_descriptors() <= descriptors; }, 1))
      << gateway_descriptors() << " descriptors, " << descriptors << " before";
  holder.join();
  // A request still queued would go before this one.
  EXPECT_EQ(messages(KEY_ANTH, ask()).status, 200);
  EXPECT_EQ(up_.request_count(), 2u);

  auto rows = records();
  ASSERT_EQ(rows.size(), 10u);
  int cancelled = 0, served = 0;
  for (const auto& row : rows) {
    cancelled += row.error_type == "Cancelled" ? 1 : 0;
    served += row.status == "success" ? 1 : 0;
  }
  EXPECT_EQ(cancelled, 8);
  EXPECT_EQ(served, 2);
}

// The client of a stream reads the answer's header and closes while the
// provider has not begun: the call ends then, not at the provider's first
// event, and gives its slot back.
TEST_F(ClientGoneProcess, StreamWhoseClientLeavesBeforeItsFirstEventEndsAtOnce) {
  start();
  ScriptedReply thinking = ScriptedReply::with_events(FakeUpstream::messages_events("m-anth"));
  thinking.delay = 20;
  up_.push(thinking);
  net::io_context io;
  tcp::socket client = send_unread(io, true);
  std::string head;
  net::read_until(client, net::dynamic_buffer(head), "\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  ASSERT_TRUE(up_.wait_for_requests(1, 10));
  client.close();

  EXPECT_TRUE(fakes::eventually([&] { return live("anth:m-anth")["active_requests"] == 0; }, 1));
  EXPECT_EQ(activity(), R"({"activity":{}})");
  auto rows = records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error_type, "Cancelled");
}

}  // namespace
}  // namespace lumaro
