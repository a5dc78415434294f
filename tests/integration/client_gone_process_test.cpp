// Requests whose clients leave before their answer, against the gateway
// binary: a request that waits for its slot when its client closes leaves
// the queue at once and is never sent, streamed or not, whatever the client
// sent before it closed; a stream whose client leaves once it was sent ends
// at once; their connections are closed and their records say they were
// cancelled. A client that leaves while its text is classified leaves no
// verdict on that text.
#include "proxy_process.h"

#include "fakes/eventually.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
  tcp::socket send_unread(net::io_context& io, bool stream, const char* key = KEY_ANTH) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), gw_->port()));
    const std::string body = base::json::dump(ask("x", stream));
    const std::string request =
        "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "x-api-key: " +
        std::string(key) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    net::write(socket, net::buffer(request));
    return socket;
  }
};

// Whatever the clients sent before they left (nothing more, a stray line
// end, which servers must take, or the start of a pipelined request), a
// queued request whose client left is never sent.
TEST_F(ClientGoneProcess, QueuedRequestsWhoseClientsLeaveAreNeverSent) {
  start("concurrency: {per_model: {m-anth: 1}, queue_timeout: {entry_specific: 60}}\n");
  struct Case {
    const char* name;
    std::string sent_before_leaving;
  };
  const Case cases[] = {
      {"nothing more", ""},
      {"a stray line end", "\r\n"},
      {"the start of a pipelined request", "POST /v1/messages HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up_.reset();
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
    for (auto& client : clients) {
      if (!c.sent_before_leaving.empty()) net::write(client, net::buffer(c.sent_before_leaving));
      client.close();
    }

    // Out of the queue while the slot is still held, and their connections closed.
    EXPECT_TRUE(fakes::eventually([&] { return live("anth:m-anth")["queued_requests"] == 0; }, 1));
    EXPECT_TRUE(fakes::eventually([&] { return gateway_descriptors() <= descriptors; }, 1))
        << gateway_descriptors() << " descriptors, " << descriptors << " before";
    holder.join();
    EXPECT_EQ(up_.request_count(), 1u);
  }
  // A request still queued would go before this one.
  EXPECT_EQ(messages(KEY_ANTH, ask()).status, 200);
  EXPECT_EQ(up_.request_count(), 2u);

  auto rows = records();
  ASSERT_EQ(rows.size(), 9u * std::size(cases) + 1);
  int cancelled = 0, served = 0;
  for (const auto& row : rows) {
    cancelled += row.error_type == "Cancelled" ? 1 : 0;
    served += row.status == "success" ? 1 : 0;
  }
  EXPECT_EQ(cancelled, 8 * static_cast<int>(std::size(cases)));
  EXPECT_EQ(served, static_cast<int>(std::size(cases)) + 1);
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

constexpr const char* KEY_AUTO = "lu-auto-000000000030";

// A gateway whose entry KEY_AUTO routes by classification: the classifier
// m-cls has a fake provider of its own; complex requests go to m-pro, simple
// ones to m-flash.
class ClassifyingGateway : public ClientGoneProcess {
 protected:
  void seed(const fs::path& data, const std::string& extra_yaml) override {
    seed_gateway(data, up_.url(), extra_yaml);
    std::ofstream(data / "user_config.yaml")
        << "providers:\n"
        << "  cls: {openai_url: '" << cls_.url() << "', api_key: k-cls, models: [m-cls]}\n"
        << "  anth: {anthropic_url: '" << up_.url() << "', api_key: k-anth, models: [m-flash, m-pro]}\n"
        << "models: {classifier: m-cls, classifier_provider: cls, flash: m-flash, flash_provider: anth, "
           "pro: m-pro, pro_provider: anth}\n";
    fs::path db_path = data / "stats.db";
    auto db = std::make_shared<stats::Connection>(db_path, stats::open_database_blocking(db_path));
    stats::Entry routed = fakes::entry_row("e-auto", KEY_AUTO);
    routed.routing_policy = "auto";
    stats::EntryStore(db).create_blocking(routed);
  }

  static ScriptedReply classified_as(std::string_view category) {
    const std::string verdict = "{\"category\": \"" + std::string(category) + "\", \"confidence\": 0.95}";
    return ScriptedReply::with_json(
        200, bj::object{{"choices", bj::array{bj::object{{"message", bj::object{{"content", verdict}}}}}}});
  }

  FakeUpstream cls_;
};

// Clients that leave while their text is classified end their requests,
// each with its record as any departure has, and that is no verdict on the
// text: nothing is cached or recorded as a failed classification, and the
// same text from a client that stays is classified afresh.
TEST_F(ClassifyingGateway, ClientsThatLeaveDuringTheirClassificationAreRecordedAndLeaveNoVerdict) {
  start();
  net::io_context io;
  std::vector<tcp::socket> leaving;
  for (int i = 0; i < 2; ++i) {
    ScriptedReply slow = classified_as("simple");
    slow.delay = 3;  // the clients leave long before
    cls_.push(slow);
    leaving.push_back(send_unread(io, i == 1, KEY_AUTO));
  }
  ASSERT_TRUE(cls_.wait_for_requests(2, 10));
  for (auto& client : leaving) client.close();
  // Given up once their classifications have ended.
  auto given_up = [&] {
    const std::string text = gw_->stderr_text();
    std::size_t count = 0;
    for (std::size_t at = text.find("Client disconnected before the answer"); at != std::string::npos;
         at = text.find("Client disconnected before the answer", at + 1))
      ++count;
    return count;
  };
  ASSERT_TRUE(fakes::eventually([&] { return given_up() == 2; }, 5)) << gw_->stderr_text();

  cls_.push(classified_as("complex"));
  EXPECT_EQ(messages(KEY_AUTO, ask()).status, 200);
  EXPECT_EQ(cls_.request_count(), 3u);
  EXPECT_EQ(up_.request_count(), 1u);
  EXPECT_EQ(up_.last_request().json()["model"], "m-pro");
  EXPECT_EQ(gw_->stderr_text().find("Classifier failed"), std::string::npos);

  // Nothing is counted against a model for the departures: none was chosen.
  const auto stats = base::json::parse_object(get("/_service/stats").body).value_or(bj::object());
  ASSERT_NE(base::json::get_object(stats, "models"), nullptr);
  for (const auto& [slot, figures] : *base::json::get_object(stats, "models")) {
    SCOPED_TRACE(std::string(slot));
    EXPECT_FALSE(slot.empty() || slot.ends_with(":"));
    EXPECT_EQ(base::json::get_int(figures.as_object(), "error_calls"), 0);
  }

  // One record per departure; the classification and the request served
  // are the only others, and no failure is among them.
  auto rows = records();
  ASSERT_EQ(rows.size(), 4u);
  int cancelled = 0;
  for (const auto& row : rows) {
    if (row.error_type == "Cancelled") {
      ++cancelled;
      EXPECT_EQ(row.status, "error");
    } else {
      EXPECT_EQ(row.status, "success") << row.target_model << " " << row.error_type;
    }
  }
  EXPECT_EQ(cancelled, 2);
}

}  // namespace
}  // namespace lumaro
