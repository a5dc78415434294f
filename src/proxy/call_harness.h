// A test bench for the proxy's calls and streams: a fake provider, a
// services table that counts what the code under test does instead of
// touching the process, a real limiter, tracker and fake clock, and a client
// that may leave. Test-only; one harness per test, on the test's thread.
#pragma once

#include "base/clock.h"
#include "fakes/fake_upstream.h"
#include "fakes/run_coro.h"
#include "http/server.h"
#include "proxy/admission.h"
#include "proxy/forwarded_call.h"
#include "proxy/messages_frontend.h"
#include "proxy/stream_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace lumaro::proxy::harness {

namespace bj = boost::json;
using fakes::FakeUpstream;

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
  // Receives `leave_after` writes, then leaves (0: before the first byte).
  boost::asio::awaitable<bool> write(std::string_view bytes) override {
    if (gone_ || writes_ >= leave_after_) {
      leave();
      co_return false;
    }
    received += bytes;
    if (++writes_ >= leave_after_) leave();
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
  void leave() {
    gone_ = true;
    if (gone_signal_) gone_signal_->cancel();
  }

  std::size_t leave_after_;
  std::size_t writes_ = 0;
  bool gone_ = false;
  boost::asio::steady_timer* gone_signal_ = nullptr;
};

// Services that count what the relay does instead of touching the process.
// Harness::Doubles implements every interface of ProxyServices, so a method
// the front ends gain is a compile error here until the harness answers it.
struct Harness {
  class Doubles final : public Configuration,
                        public EntryGate,
                        public Routing,
                        public Scheduling,
                        public Compressor,
                        public Accounting {
   public:
    explicit Doubles(Harness& h) : h_(h) {}

    ConfigPtr snapshot() override { return h_.cfg; }

    boost::asio::awaitable<EntryPtr> authenticate(std::string key) override {
      if (h_.authenticate) co_return co_await h_.authenticate(std::move(key));
      co_return nullptr;
    }
    boost::asio::awaitable<EntryPtr> lookup(std::string) override { co_return nullptr; }
    void inc_active(const std::string&) override { ++h_.active; }
    void dec_active(const std::string&) override {
      --h_.active;
      ++h_.dec_calls;
    }

    boost::asio::awaitable<router::RoutingResult> resolve_model(const config::AppConfig& cfg,
                                                                const router::RequestView& request,
                                                                http::Client& client, const stats::Entry* entry,
                                                                std::string_view hint,
                                                                router::RoutingContext& ctx) override {
      if (h_.resolve_model) co_return co_await h_.resolve_model(cfg, request, client, entry, hint, ctx);
      co_return router::RoutingResult{};
    }
    std::string select_healthy_provider(const config::AppConfig&, std::string_view, std::string_view preferred,
                                        const router::RoutingContext&) override {
      return std::string(preferred);
    }
    bool is_provider_available(const config::AppConfig&, std::string_view) override { return true; }
    router::BackupChoice backup_for(const config::AppConfig&, std::string_view, std::string_view, std::string_view,
                                    const router::RoutingContext&) override {
      return h_.backup;
    }
    void handle_failover(const config::AppConfig&, std::string_view, std::string_view, std::string_view message,
                         int cooldown, std::string_view) override {
      h_.failovers.push_back(std::string(message) + "/" + std::to_string(cooldown));
    }
    void handle_success(const config::AppConfig&, std::string_view, std::string_view) override { ++h_.successes; }
    void provider_cooldown(std::string_view provider, std::string_view, int seconds) override {
      h_.cooldowns.push_back(std::string(provider) + "/" + std::to_string(seconds));
    }

    control::SchedulerSettings settings(ConfigPtr) override {
      control::SchedulerSettings settings;
      settings.limits = std::make_shared<const control::LimiterConfig>();
      return settings;
    }
    control::ConcurrencyLimiter& limiter() override { return h_.limiter; }
    control::SlotObserver& slot_observer() override { return h_.observer; }
    boost::asio::awaitable<void> sleep(double seconds) override {
      h_.waits.push_back(seconds);
      co_return;
    }

    boost::asio::awaitable<compress::CompressResult> compress(const stats::Entry&, std::string_view,
                                                              const boost::json::array&, std::string_view) override {
      compress::CompressResult skipped;
      skipped.skipped = true;
      co_return skipped;
    }

    stats::StatsTracker& tracker() override { return h_.tracker; }
    boost::asio::awaitable<void> record_quota(std::string, std::int64_t tokens) override {
      h_.quota.push_back(tokens);
      co_return;
    }

   private:
    Harness& h_;
  };

  Harness() = default;
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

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

  // A request of entry e1 for m1 at p1 that holds its slot.
  boost::asio::awaitable<std::unique_ptr<RequestAccounting>> admitted(std::string_view protocol,
                                                                      const std::string& model = "m1") {
    auto entry = std::make_shared<stats::Entry>();
    entry->id = "e1";
    auto acct = std::make_unique<RequestAccounting>(s, std::string(protocol));
    acct->count_in(entry);
    acct->start_clock();
    acct->target_model = model;
    acct->provider = "p1";
    acct->label = "simple";
    auto scheduled = co_await acct->schedule(cfg);
    EXPECT_TRUE(scheduled.acquired);
    co_return acct;
  }

  // One whole stream: schedules a slot, relays, and leaves the record.
  std::string run(Forward first, Client& client, std::function<std::optional<Forward>()> backup = {}) {
    return fakes::run_coro([&]() -> boost::asio::awaitable<std::string> {
      auto acct = co_await admitted("anthropic", first.model);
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

  // One whole call from its slot on, on the caller's loop; the volcano
  // section points every protocol at the fake provider. A streamed answer
  // is relayed to `client` and what it received becomes the body.
  boost::asio::awaitable<http::Response> call_on_loop(std::shared_ptr<const ClientProtocol> p, boost::json::object body,
                                                      Client* client = nullptr) {
    auto c = std::make_shared<config::AppConfig>();
    c->volcano.anthropic_url = c->volcano.openai_url = c->volcano.responses_url = up.url();
    if (configure) configure(*c);
    cfg = c;
    Admission a;
    a.cfg = cfg;
    a.acct = co_await admitted(p->record_name());
    a.routing = std::make_shared<router::RoutingContext>();
    CallRequest request = p->read_request(std::move(body));
    auto reply = co_await forward_call(s, std::move(p), std::move(a), std::move(request));
    if (auto* stream = std::get_if<http::StreamResponse>(&reply)) {
      Client own;
      Client& out = client ? *client : own;
      co_await stream->producer(out);
      co_return http::Response{stream->status, stream->headers, out.received};
    }
    co_return std::get<http::Response>(std::move(reply));
  }

  // The same on a loop of its own.
  http::Response call(std::shared_ptr<const ClientProtocol> p, boost::json::object body, Client* client = nullptr) {
    return fakes::run_coro(call_on_loop(std::move(p), std::move(body), client));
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
  Doubles doubles{*this};
  ProxyServices s{.configuration = doubles,
                  .entries = doubles,
                  .routing = doubles,
                  .scheduling = doubles,
                  .compressor = doubles,
                  .accounting = doubles,
                  .clock = clock};
  std::shared_ptr<const ClientProtocol> protocol = std::make_shared<const MessagesProtocol>();
  std::shared_ptr<const CallRequest> request = std::make_shared<const CallRequest>();
  int active = 0;
  int dec_calls = 0;
  int successes = 0;
  std::vector<std::string> failovers;
  std::vector<std::string> cooldowns;
  std::vector<std::int64_t> quota;
  std::vector<double> waits;
  router::BackupChoice backup;  // none unless a test names one
  // Changes to the configuration call_on_loop builds.
  std::function<void(config::AppConfig&)> configure;
  // What authentication and routing answer; none: no entry, nowhere to go.
  std::function<boost::asio::awaitable<EntryPtr>(std::string key)> authenticate;
  std::function<boost::asio::awaitable<router::RoutingResult>(
      const config::AppConfig& cfg, const router::RequestView& request, http::Client& client, const stats::Entry* entry,
      std::string_view hint, router::RoutingContext& ctx)>
      resolve_model;
};

}  // namespace lumaro::proxy::harness
