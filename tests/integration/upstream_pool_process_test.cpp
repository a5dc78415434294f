// The gateway's kept-alive upstream connections, seen from a front that
// counts the connections the gateway opens to its fake provider.
#include "fakes/eventually.h"
#include "fakes/upstream_front.h"
#include "proxy_process.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace lumaro {
namespace {

using namespace lumaro::proxytest;

class UpstreamPoolProcess : public ProxyProcess {
 protected:
  void start_fronted(const std::string& extra_yaml = {}) {
    fakes::ServerUnderTestOptions options;
    options.env = {{"LU_LOG_LEVEL", "DEBUG"}};
    options.prepare = [&](const fs::path& data) { seed_gateway(data, front_.url(), extra_yaml); };
    gw_ = std::make_unique<fakes::ServerUnderTest>(LUMARO_GATEWAY_BINARY, options);
  }

  Answer ask_once() { return messages(KEY_ANTH, ask()); }

  fakes::UpstreamFront front_{up_.port()};
};

TEST_F(UpstreamPoolProcess, SequentialRequestsShareOneConnection) {
  start_fronted();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(ask_once().status, 200) << i;
  EXPECT_EQ(front_.accepted(), 1u);
  auto rows = records();
  ASSERT_EQ(rows.size(), 100u);
  for (const auto& row : rows) EXPECT_EQ(row.status, "success");
}

// The provider closes the idle connection: it is never used again, and the
// next request goes out once, on a new connection, with no retry.
TEST_F(UpstreamPoolProcess, AConnectionClosedWhileIdleIsNeverUsed) {
  start_fronted();
  ASSERT_EQ(ask_once().status, 200);
  front_.close_connections();
  auto second = ask_once();
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(front_.accepted(), 2u);
  EXPECT_EQ(up_.request_count(), 2u);
  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].status, "success");
  const std::string log = gw_->stderr_text();
  EXPECT_EQ(log.find("retrying"), std::string::npos) << log;
  EXPECT_EQ(log.find("failover"), std::string::npos) << log;
}

// Two idle connections wait in the pool; a stream cut after its header is a
// transient failure, and its retry must open a third, not take the other.
TEST_F(UpstreamPoolProcess, ATransientFailuresRetryUsesANewConnection) {
  start_fronted();
  ScriptedReply slow;
  slow.delay = 0.5;
  up_.push(slow);
  up_.push(slow);
  std::thread other([&] { EXPECT_EQ(ask_once().status, 200); });
  EXPECT_EQ(ask_once().status, 200);
  other.join();
  ASSERT_EQ(front_.accepted(), 2u);

  ScriptedReply cut = ScriptedReply::with_events(FakeUpstream::messages_events("m-anth"));
  cut.drop_after_events = 0;
  up_.push(cut);
  auto answer = messages(KEY_ANTH, ask("x", true));
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("message_stop"), std::string::npos) << answer.body;
  EXPECT_EQ(front_.accepted(), 3u);
  EXPECT_EQ(up_.request_count(), 4u);
}

// A stream its client left is cut upstream too: its connection is closed,
// never handed to the next request.
TEST_F(UpstreamPoolProcess, AStreamItsClientLeftNeverReturnsItsConnection) {
  start_fronted();
  ScriptedReply slow = ScriptedReply::with_events(FakeUpstream::messages_events("m-anth"));
  slow.event_delay = 0.3;
  up_.push(slow);
  fakes::run_coro([&]() -> boost::asio::awaitable<void> {
    http::Client client(co_await boost::asio::this_coro::executor);
    http::Headers headers{{"x-api-key", KEY_ANTH}, {"Content-Type", "application/json"}};
    auto opened = co_await client.open_stream(http::ClientRequest(
        "POST", gw_->base_url() + "/v1/messages", headers, base::json::dump(ask("x", true)), http::Timeouts{5, 10, 5}));
    CO_ASSERT(opened.ok());
    auto line = co_await opened.value().read_line();
    CO_ASSERT(line.ok() && line.value() && *line.value() == "event: message_start");
    opened.value().close();
  }());
  EXPECT_TRUE(fakes::eventually([&] { return activity() == R"({"activity":{}})"; }, 5)) << activity();
  EXPECT_EQ(ask_once().status, 200);
  EXPECT_EQ(front_.accepted(), 2u);
  EXPECT_EQ(records().size(), 2u);
}

// Many requests at once over pooled connections with faults mixed in
// (dropped connections, streams cut after their header, slow answers), then
// a stop while streams are still running: one record per request, and no
// request left holding its slot.
TEST_F(UpstreamPoolProcess, SoakWithFaultsAndAStopMidStream) {
  start_fronted("concurrency: {per_model: {m-anth: 8}}\n");
  constexpr int THREADS = 6;
  constexpr int PER_THREAD = 12;
  for (int i = 0; i < THREADS * PER_THREAD; ++i) {
    switch (i % 4) {
      case 0: up_.push(ScriptedReply::dropped()); break;
      case 1: {
        ScriptedReply cut = ScriptedReply::with_events(FakeUpstream::messages_events("m-anth"));
        cut.drop_after_events = 0;
        up_.push(cut);
        break;
      }
      case 2: {
        ScriptedReply slow;
        slow.delay = 0.05;
        up_.push(slow);
        break;
      }
      default: break;  // the canned answer
    }
  }
  std::vector<std::thread> clients;
  for (int t = 0; t < THREADS; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        auto answer = messages(KEY_ANTH, ask("x", (t + i) % 2 == 0));
        EXPECT_GT(answer.status, 0) << answer.body;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_TRUE(fakes::eventually([&] { return activity() == R"({"activity":{}})"; }, 5)) << activity();

  up_.reset();
  for (int i = 0; i < 3; ++i) {
    ScriptedReply slow = ScriptedReply::with_events(FakeUpstream::messages_events("m-anth"));
    slow.event_delay = 0.5;
    up_.push(slow);
  }
  std::vector<std::thread> streams;
  for (int i = 0; i < 3; ++i) streams.emplace_back([&] { messages(KEY_ANTH, ask("x", true)); });
  EXPECT_TRUE(up_.wait_for_requests(3, 10));
  auto rows = records();  // stops the gateway while the three stream on
  for (auto& s : streams) s.join();
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(THREADS * PER_THREAD + 3));
}

}  // namespace
}  // namespace lumaro
