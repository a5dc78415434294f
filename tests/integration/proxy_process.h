// The gateway binary against a fake provider, for the process tests of the
// protocol front ends: providers of every protocol served by one
// FakeUpstream, one entry per case, requests over real HTTP, and the
// request_log rows the gateway wrote. Each test owns its fixture; the child
// gateway and the fake run on their own threads.
#pragma once

#include "base/json.h"
#include "fakes/fake_upstream.h"
#include "fakes/run_coro.h"
#include "fakes/server_under_test.h"
#include "http/client.h"
#include "integration/proxy_seed.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <iostream>

namespace lumaro::proxytest {

namespace fs = std::filesystem;
namespace bj = boost::json;
using fakes::FakeUpstream;
using fakes::ScriptedReply;

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::optional<std::string_view> header(std::string_view n) const { return http::find_header(headers, n); }
  bj::object json() const { return base::json::parse_object(body).value_or(bj::object()); }
};

inline Answer post(const std::string& url, const std::string& body, http::Headers headers) {
  return fakes::run_coro([&]() -> boost::asio::awaitable<Answer> {
    http::Client client(co_await boost::asio::this_coro::executor);
    headers.emplace_back("Content-Type", "application/json");
    auto r = co_await client.request(http::ClientRequest("POST", url, headers, body, http::Timeouts{5, 30, 5}));
    if (!r) co_return Answer{-1, {}, std::string(http::to_string(r.error().kind)) + ": " + r.error().message};
    co_return Answer{r.value().status, r.value().headers, r.value().body};
  }());
}

// Every "event: <name>" of an SSE body, in order.
inline std::vector<std::string> event_names(const std::string& body) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while ((at = body.find("event: ", at)) != std::string::npos) {
    auto end = body.find('\n', at);
    names.push_back(body.substr(at + 7, end - at - 7));
    at = end;
  }
  return names;
}

struct Row {
  std::string status, error_type, target_model, provider, entry_id, protocol;
  std::int64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0;
};

// A provider as the gateway must reach it: the key it was asked with, the
// model and path upstream, and the provider's own credential header.
struct ForwardCase {
  const char* key;
  const char* model;
  const char* path;
  const char* auth_header;
  const char* auth_value;
};

class ProxyProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && gw_) std::cerr << "--- gateway output ---\n" << gw_->stderr_text();
  }

  void start(const std::string& extra_yaml = {}) {
    fakes::ServerUnderTestOptions options;
    options.env = {{"LU_LOG_LEVEL", "INFO"}};
    options.prepare = [&](const fs::path& data) { seed(data, extra_yaml); };
    gw_ = std::make_unique<fakes::ServerUnderTest>(LUMARO_GATEWAY_BINARY, options);
  }

  void seed(const fs::path& data, const std::string& extra_yaml) { seed_gateway(data, up_.url(), extra_yaml); }

  // An entry that sends every request to one provider's model.
  template <class... Fields>
  static stats::Entry entry(Fields&&... fields) {
    return seed_entry(std::forward<Fields>(fields)...);
  }

  Answer messages(const char* key, bj::object body, http::Headers extra = {}) {
    extra.emplace_back("x-api-key", key);
    return post(gw_->base_url() + "/v1/messages", base::json::dump(body), extra);
  }

  Answer chat(const char* key, bj::object body, http::Headers extra = {}) {
    extra.emplace_back("Authorization", std::string("Bearer ") + key);
    return post(gw_->base_url() + "/v1/chat/completions", base::json::dump(body), extra);
  }

  Answer responses(const char* key, bj::object body) {
    return post(gw_->base_url() + "/v1/responses", base::json::dump(body),
                {{"Authorization", std::string("Bearer ") + key}});
  }

  // The live metrics of one "<provider>:<model>".
  bj::object live(const std::string& slot) {
    auto stats = base::json::parse_object(get("/_service/stats").body).value_or(bj::object());
    const auto* models = base::json::get_object(stats, "models");
    const auto* one = models ? base::json::get_object(*models, slot) : nullptr;
    return one ? *one : bj::object();
  }

  static bj::object ask(std::string model = "whatever", bool stream = false) {
    bj::object body{{"model", model},
                    {"max_tokens", 64},
                    {"messages", bj::array{bj::object{{"role", "user"}, {"content", "Say hello to the test."}}}}};
    if (stream) body["stream"] = true;
    return body;
  }

  // The gateway's records, written by its reporter when it stops.
  std::vector<Row> records() {
    EXPECT_TRUE(gw_->stop()) << gw_->stderr_text();
    SQLite::Database db((gw_->data_dir() / "stats.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT status, error_type, target_model, provider, entry_id, protocol, input_tokens, "
                        "output_tokens, cache_read_tokens FROM request_log ORDER BY id");
    std::vector<Row> rows;
    while (q.executeStep()) {
      rows.push_back(Row{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                         q.getColumn(3).getString(), q.getColumn(4).getString(), q.getColumn(5).getString(),
                         q.getColumn(6).getInt64(), q.getColumn(7).getInt64(), q.getColumn(8).getInt64()});
    }
    return rows;
  }

  Answer get(const std::string& path) {
    return fakes::run_coro([&]() -> boost::asio::awaitable<Answer> {
      http::Client client(co_await boost::asio::this_coro::executor);
      auto r = co_await client.request(http::ClientRequest("GET", gw_->base_url() + path));
      if (!r) co_return Answer{-1, {}, "unreachable"};
      co_return Answer{r.value().status, r.value().headers, r.value().body};
    }());
  }
  // Sends `send` until the gateway answers with `status` (a paused entry
  // reaches the key cache shortly after the quota ran out); false when it
  // never does.
  bool eventually_status(const std::function<Answer()>& send, int status) {
    for (int i = 0; i < 50; ++i) {
      if (send().status == status) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string activity() { return get("/_service/entry-activity").body; }

  // The one request the upstream received since its reset went to the case's
  // path and model with the provider's own key, never the client's.
  fakes::RecordedRequest expect_forwarded(const ForwardCase& c) {
    EXPECT_EQ(up_.request_count(), 1u);
    auto sent = up_.last_request();
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.header(c.auth_header).value_or(""), c.auth_value);
    EXPECT_EQ(sent.json()["model"], c.model);
    EXPECT_EQ(sent.body.find("lu-"), std::string::npos);
    return sent;
  }

  FakeUpstream up_;
  std::unique_ptr<fakes::ServerUnderTest> gw_;
};

}  // namespace lumaro::proxytest
