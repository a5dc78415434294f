// The stream relay against a fake provider: the client's bytes and the
// accounting do not depend on how the upstream body is cut into reads, and
// every way a stream ends gives back its slot, its in-flight count and one
// record exactly once.
#include "proxy/stream_relay.h"

#include "base/json.h"
#include "proxy/messages_frontend.h"
#include "proxy/responses_frontend.h"
#include "fakes/fake_upstream.h"
#include "fakes/run_coro.h"
#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <tuple>

namespace lumaro::proxy {
namespace {

namespace bj = boost::json;
using fakes::FakeUpstream;
using fakes::ScriptedReply;
using fakes::sse;

class NoObserver final : public control::SlotObserver {
 public:
  void on_queued(const control::SlotKey&, int) override {}
  void on_active(const control::SlotKey&, int) override {}
  void on_timeout(const control::SlotKey&) override {}
};

// The client side of a streamed answer; it may leave after some writes.
class Client final : public http::StreamWriter {
 public:
  explicit Client(std::size_t leave_after = SIZE_MAX) : leave_after_(leave_after) {}
  boost::asio::awaitable<bool> write(std::string_view bytes) override {
    if (gone_) co_return false;
    received += bytes;
    if (++writes_ >= leave_after_) {
      gone_ = true;
      if (gone_signal_) gone_signal_->cancel();
    }
    co_return true;
  }
  bool client_gone() const override { return gone_; }
  // The signal lives in the waiting frame: a test's loop ends before its client.
  boost::asio::awaitable<void> wait_client_gone() override {
    boost::asio::steady_timer signal(co_await boost::asio::this_coro::executor,
                                     boost::asio::steady_timer::time_point::max());
    gone_signal_ = &signal;
    boost::system::error_code ec;
    while (!gone_ && !ec) std::tie(ec) = co_await signal.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    gone_signal_ = nullptr;
    if (!gone_) throw boost::system::system_error(ec);
  }
  std::string received;

 private:
  std::size_t leave_after_;
  std::size_t writes_ = 0;
  bool gone_ = false;
  boost::asio::steady_timer* gone_signal_ = nullptr;
};

// Services that count what the relay does instead of touching the process.
struct Harness {
  Harness() {
    s.config = [this] { return cfg; };
    s.inc_active = [this](const std::string&) { ++active; };
    s.dec_active = [this](const std::string&) { --active; ++dec_calls; };
    s.handle_failover = [this](const config::AppConfig&, std::string_view, std::string_view, std::string_view message,
                               int cooldown, std::string_view) {
      failovers.push_back(std::string(message) + "/" + std::to_string(cooldown));
    };
    s.handle_success = [this](const config::AppConfig&, std::string_view, std::string_view) { ++successes; };
    s.provider_cooldown = [this](std::string_view provider, std::string_view, int seconds) {
      cooldowns.push_back(std::string(provider) + "/" + std::to_string(seconds));
    };
    s.limiter = &limiter;
    s.slot_observer = &observer;
    s.scheduler_settings = [](ConfigPtr) {
      control::SchedulerSettings settings;
      settings.limits = std::make_shared<const control::LimiterConfig>();
      return settings;
    };
    s.tracker = &tracker;
    s.record_quota = [this](std::string, std::int64_t tokens) -> boost::asio::awaitable<void> {
      quota.push_back(tokens);
      co_return;
    };
    s.sleep = [this](double seconds) -> boost::asio::awaitable<void> {
      waits.push_back(seconds);
      co_return;
    };
    s.clock = &clock;
  }

  Forward forward(bool convert, std::string model = "m1") const {
    Forward f;
    f.url = up.url() + (convert ? "/chat/completions" : "/v1/messages");
    f.convert = convert;
    f.model = model;
    f.provider = "p1";
    f.body = bj::object{{"model", model},
                        {"stream", true},
                        {"messages", bj::array{bj::object{{"role", "user"}, {"content", "hi there"}}}}};
    return f;
  }

  // One whole stream: schedules a slot, relays, and leaves the record.
  std::string run(Forward first, Client& client, std::function<std::optional<Forward>()> backup = {}) {
    auto entry = std::make_shared<stats::Entry>();
    entry->id = "e1";
    return fakes::run_coro([&]() -> boost::asio::awaitable<std::string> {
      auto acct = std::make_unique<RequestAccounting>(s, "anthropic");
      acct->count_in(entry);
      acct->start_clock();
      acct->target_model = first.model;
      acct->provider = first.provider;
      acct->label = "simple";
      auto scheduled = co_await acct->schedule(cfg);
      EXPECT_TRUE(scheduled.acquired);
      RelayPlan plan;
      plan.cfg = cfg;
      plan.first = std::move(first);
      plan.backup = std::move(backup);
      plan.request = request;
      StreamRelay relay(s, std::move(acct), protocol, std::move(plan));
      co_await relay.run(client);
      co_return client.received;
    }());
  }

  stats::RequestRecord only_record() {
    auto records = tracker.drain_records();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? stats::RequestRecord{} : records.front();
  }

  int free_permits() { return limiter.available("m1", "", "p1"); }

  FakeUpstream up;
  ConfigPtr cfg = std::make_shared<config::AppConfig>();
  base::FakeClock clock;
  control::ConcurrencyLimiter limiter{control::PropsFetch{}, clock};
  NoObserver observer;
  stats::StatsTracker tracker{clock};
  ProxyServices s;
  std::shared_ptr<const ClientProtocol> protocol = std::make_shared<const MessagesProtocol>();
  std::shared_ptr<const CallRequest> request = std::make_shared<const CallRequest>();
  int active = 0;
  int dec_calls = 0;
  int successes = 0;
  std::vector<std::string> failovers;
  std::vector<std::string> cooldowns;
  std::vector<std::int64_t> quota;
  std::vector<double> waits;
};

std::string joined(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += e;
  return out;
}

// Converted streams name their message by a per-stream counter.
std::string without_message_id(std::string s) {
  for (auto at = s.find("msg_stream_"); at != std::string::npos; at = s.find("msg_stream_", at + 1))
    s.erase(at, s.find('"', at) - at);
  return s;
}

TEST(StreamRelay, OutputAndCountsDoNotDependOnHowTheUpstreamIsCut) {
  const std::string messages_body = joined({
      sse("message_start",
          bj::object{{"type", "message_start"},
                     {"message", bj::object{{"id", "m"},
                                            {"usage", bj::object{{"input_tokens", 12},
                                                                 {"cache_read_input_tokens", 3}}}}}}),
      ": keep-alive\n\n",
      sse("content_block_delta",
          bj::object{{"type", "content_block_delta"}, {"delta", bj::object{{"type", "text_delta"}, {"text", "Hé"}}}}),
      sse("message_delta", bj::object{{"type", "message_delta"}, {"usage", bj::object{{"output_tokens", 7}}}}),
      sse("message_stop", bj::object{{"type", "message_stop"}}),
  });
  const std::string chat_body = joined({
      sse("", bj::object{{"choices", bj::array{bj::object{{"index", 0}, {"delta", bj::object{{"content", "Hé"}}}}}}}),
      sse("", bj::object{{"choices", bj::array{bj::object{{"index", 0}, {"delta", bj::object{}}, {"finish_reason", "stop"}}}}}),
      sse("", bj::object{{"choices", bj::array{}}, {"usage", bj::object{{"prompt_tokens", 12}, {"completion_tokens", 7}}}}),
      "data: [DONE]\n\n",
  });
  struct Case {
    const char* name;
    bool convert;
    std::string body;
  };
  for (const auto& c : {Case{"messages", false, messages_body}, Case{"chat", true, chat_body}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.up.push(ScriptedReply::with_events({c.body}));
    Client whole_client;
    const std::string whole = without_message_id(h.run(h.forward(c.convert), whole_client));
    const auto reference = h.only_record();
    EXPECT_EQ(reference.input_tokens, 12);
    EXPECT_EQ(reference.output_tokens, 7);
    if (c.convert) {
      EXPECT_NE(whole.find("event: message_stop"), std::string::npos) << whole;
      EXPECT_EQ(whole.find("[DONE]"), std::string::npos);
    } else {
      EXPECT_EQ(whole, c.body);
      EXPECT_EQ(reference.cache_read_tokens, 3);
    }
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
      h.up.push(ScriptedReply::with_events({c.body.substr(0, cut), c.body.substr(cut)}));
      Client client;
      ASSERT_EQ(without_message_id(h.run(h.forward(c.convert), client)), whole) << "cut at " << cut;
      auto record = h.only_record();
      ASSERT_EQ(record.input_tokens, reference.input_tokens) << "cut at " << cut;
      ASSERT_EQ(record.output_tokens, reference.output_tokens) << "cut at " << cut;
      ASSERT_EQ(record.cache_read_tokens, reference.cache_read_tokens) << "cut at " << cut;
    }
    EXPECT_EQ(h.active, 0);
    EXPECT_EQ(h.free_permits(), control::DEFAULT_MAX_CONCURRENT);
  }
}

TEST(StreamRelay, EveryEndGivesEverythingBackOnce) {
  auto events = FakeUpstream::messages_events("m1");
  ScriptedReply cut_short = ScriptedReply::with_events(events);
  cut_short.drop_after_events = 2;
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::size_t leave_after;  // client writes before it leaves
    bool with_backup;
    const char* status;
    const char* error_type;
    const char* model;
    std::vector<std::string> failovers;  // endings of "<message>/<cooldown>"
    std::vector<std::string> cooldowns;
    std::size_t upstream_requests;
  };
  const Case cases[] = {
      {"normal end", {ScriptedReply::with_events(events)}, SIZE_MAX, false, "success", "", "m1", {}, {}, 1},
      {"upstream 500", {ScriptedReply::with_json(500, bj::object{})}, SIZE_MAX, false, "error", "http_500", "m1", {}, {}, 1},
      {"upstream 429", {ScriptedReply::with_json(429, bj::object{})}, SIZE_MAX, false, "error", "http_429", "m1",
       {"HTTP 429/0"}, {}, 1},
      {"broken after relaying", {cut_short}, SIZE_MAX, false, "error", "RemoteProtocolError", "m1",
       {"/60"}, {"p1/60"}, 1},
      {"three transient failures, no backup",
       {ScriptedReply::dropped(), ScriptedReply::dropped(), ScriptedReply::dropped()}, SIZE_MAX, false, "error",
       "RemoteProtocolError", "m1", {"/60"}, {"p1/60"}, 3},
      {"three transient failures, backup serves",
       {ScriptedReply::dropped(), ScriptedReply::dropped(), ScriptedReply::dropped()}, SIZE_MAX, true, "success", "",
       "m2", {}, {"p1/60"}, 4},
      {"client leaves", {ScriptedReply::with_events(events)}, 1, false, "success", "", "m1", {}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& r : c.replies) h.up.push(r);
    Client client(c.leave_after);
    std::function<std::optional<Forward>()> backup;
    if (c.with_backup) backup = [&h] { return std::optional<Forward>(h.forward(false, "m2")); };
    std::string received = h.run(h.forward(false), client, backup);

    auto record = h.only_record();
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.error_type, c.error_type);
    EXPECT_EQ(record.target_model, c.model);
    EXPECT_EQ(h.dec_calls, 1);
    EXPECT_EQ(h.active, 0);
    EXPECT_EQ(h.free_permits(), control::DEFAULT_MAX_CONCURRENT);
    EXPECT_EQ(h.quota.size(), std::string(c.status) == "success" ? 1u : 0u);
    EXPECT_EQ(h.successes, std::string(c.status) == "success" ? 1 : 0);
    // Fail-over calls as "<message>/<cooldown>"; a transient failure's
    // message is the transport's own text, so only its cooldown is compared.
    ASSERT_EQ(h.failovers.size(), c.failovers.size());
    for (std::size_t i = 0; i < c.failovers.size(); ++i) {
      EXPECT_TRUE(h.failovers[i].ends_with(c.failovers[i])) << h.failovers[i];
    }
    EXPECT_EQ(h.cooldowns, c.cooldowns);
    EXPECT_EQ(h.up.request_count(), c.upstream_requests);
    if (std::string(c.status) == "error") {
      // One error event, after whatever was relayed before it.
      auto at = received.find("event: error");
      ASSERT_NE(at, std::string::npos) << received;
      EXPECT_EQ(received.find("event: error", at + 1), std::string::npos);
      EXPECT_EQ(received.substr(received.size() - 2), "\n\n");
    }
  }
}

TEST(StreamRelay, TransientRetriesWaitHalfASecondThenOne) {
  Harness h;
  h.up.push(ScriptedReply::dropped());
  h.up.push(ScriptedReply::dropped());
  h.up.push(ScriptedReply::with_events(FakeUpstream::messages_events("m1")));
  Client client;
  h.run(h.forward(false), client);
  EXPECT_EQ(h.waits, (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(h.only_record().status, "success");
  EXPECT_TRUE(h.failovers.empty());
}

// The Responses protocol's own rules on the same relay: one attempt, every
// error status counts toward fail-over, a failure ends the stream silently
// without fail-over or cooldown, and the counts alone decide the outcome.
TEST(StreamRelay, ResponsesStreamsFollowTheirOwnRules) {
  ScriptedReply no_usage = ScriptedReply::with_events(
      {sse("response.output_text.delta", bj::object{{"type", "response.output_text.delta"}, {"delta", "x"}})});
  struct Case {
    const char* name;
    ScriptedReply reply;
    const char* received;  // nullptr: the upstream's bytes unchanged
    const char* status;
    const char* error_type;
    std::vector<std::string> failovers;
  };
  const Case cases[] = {
      {"direct stream", ScriptedReply::with_events(FakeUpstream::responses_events("m1")), nullptr, "success", "", {}},
      {"upstream 500", ScriptedReply::with_json(500, bj::object{}),
       "{\"type\":\"error\",\"error\":{\"message\":\"Upstream error 500\"}}\n", "error", "stream_empty_response",
       {"HTTP 500/0"}},
      {"dropped", ScriptedReply::dropped(), "", "error", "stream_empty_response", {}},
      {"no usage reported", no_usage, nullptr, "error", "stream_empty_response", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.protocol = std::make_shared<const ResponsesProtocol>(h.clock);
    h.request = std::make_shared<const CallRequest>(CallRequest{bj::object{{"input", "hi there"}}, std::nullopt});
    h.up.push(c.reply);
    Forward f = h.forward(false);
    f.url = h.up.url() + "/v1/responses";
    Client client;
    std::string received = h.run(std::move(f), client);
    std::string expected;
    if (c.received) {
      expected = c.received;
    } else {
      for (const auto& e : c.reply.events) expected += e;
    }
    EXPECT_EQ(received, expected);
    auto record = h.only_record();
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.error_type, c.error_type);
    // The prompt is estimated from the client's input when nothing was reported.
    EXPECT_GT(record.input_tokens, 0);
    EXPECT_EQ(h.up.request_count(), 1u);
    EXPECT_TRUE(h.waits.empty());
    EXPECT_TRUE(h.cooldowns.empty());
    EXPECT_EQ(h.failovers, c.failovers);
    EXPECT_EQ(h.successes, std::string(c.status) == "success" ? 1 : 0);
    EXPECT_EQ(h.active, 0);
    EXPECT_EQ(h.free_permits(), control::DEFAULT_MAX_CONCURRENT);
  }
}

TEST(RequestAccounting, AnUnfinishedRequestIsAccountedByItsTeardown) {
  Harness h;
  auto entry = std::make_shared<stats::Entry>();
  entry->id = "e1";
  fakes::run_coro([&]() -> boost::asio::awaitable<void> {
    RequestAccounting acct(h.s, "anthropic");
    acct.count_in(entry);
    acct.target_model = "m1";
    acct.provider = "p1";
    auto scheduled = co_await acct.schedule(h.cfg);
    CO_ASSERT(scheduled.acquired);
    EXPECT_EQ(h.free_permits(), control::DEFAULT_MAX_CONCURRENT - 1);
  }());
  auto record = h.only_record();
  EXPECT_EQ(record.status, "error");
  EXPECT_EQ(record.error_type, "Cancelled");
  EXPECT_EQ(h.dec_calls, 1);
  EXPECT_EQ(h.free_permits(), control::DEFAULT_MAX_CONCURRENT);
  EXPECT_TRUE(h.quota.empty());
}

}  // namespace
}  // namespace lumaro::proxy
