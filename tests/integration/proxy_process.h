// The gateway binary against a fake provider, for the process tests of the
// protocol front ends: providers of every protocol served by one
// FakeUpstream, one entry per case, requests over real HTTP, and the
// request_log rows the gateway wrote. Each test owns its fixture; the child
// gateway and the fake run on their own threads.
#pragma once

#include "base/json.h"
#include "fakes/eventually.h"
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
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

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

// What follows `field` ("event: ", "data: ") on each such line of an SSE
// body, in order, without the line end ("\n" or "\r\n").
inline std::vector<std::string> sse_values(const std::string& body, std::string_view field) {
  std::vector<std::string> values;
  std::size_t at = 0;
  while ((at = body.find(field, at)) != std::string::npos) {
    auto end = body.find('\n', at);
    std::string value = body.substr(at + field.size(), end - at - field.size());
    if (value.ends_with('\r')) value.pop_back();
    values.push_back(std::move(value));
    at = end;
  }
  return values;
}

// Every event name of an SSE body, in order.
inline std::vector<std::string> event_names(const std::string& body) { return sse_values(body, "event: "); }

struct Row {
  std::string status, error_type, target_model, provider, entry_id, protocol;
  std::int64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, reasoning_tokens = 0;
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

// An upstream error status and the error a stream carries for it: the
// type of the status, whatever the provider calls it; the provider's own
// message where its body says one (message null), else the gateway's words
// for the status.
struct StreamErrorCase {
  int status;
  bool body_says;
  const char* type;
  const char* message;
};
inline constexpr StreamErrorCase STREAM_ERROR_CASES[] = {
    {500, true, "api_error", nullptr},
    {429, false, "rate_limit_error", "Upstream rate limited (429). Please retry."},
};

// The configuration that gives `model` one slot and a queue of 1 s.
inline std::string one_slot(const std::string& model) {
  return "concurrency: {per_model: {" + model + ": 1}, queue_timeout: {entry_specific: 1}}\n";
}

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

  virtual void seed(const fs::path& data, const std::string& extra_yaml) { seed_gateway(data, up_.url(), extra_yaml); }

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
    return written_records();
  }

  // The records in the gateway's database, however it stopped.
  std::vector<Row> written_records() {
    SQLite::Database db((gw_->data_dir() / "stats.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT status, error_type, target_model, provider, entry_id, protocol, input_tokens, "
                        "output_tokens, cache_read_tokens, reasoning_tokens FROM request_log ORDER BY id");
    std::vector<Row> rows;
    while (q.executeStep()) {
      rows.push_back(Row{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                         q.getColumn(3).getString(), q.getColumn(4).getString(), q.getColumn(5).getString(),
                         q.getColumn(6).getInt64(), q.getColumn(7).getInt64(), q.getColumn(8).getInt64(),
                         q.getColumn(9).getInt64()});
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
    return fakes::eventually([&] { return send().status == status; }, 5);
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

  // A Responses request with a function tool and a hosted one.
  static bj::object ask_responses(bool stream = false) {
    bj::object body{
        {"model", "whatever"},
        {"input", bj::array{bj::object{
                      {"type", "message"},
                      {"role", "user"},
                      {"content", bj::array{bj::object{{"type", "input_text"}, {"text", "Say hello to the test."}}}}}}},
        {"max_output_tokens", 64},
        {"tools", bj::array{bj::object{{"type", "function"}, {"name", "read"}, {"parameters", bj::object{}}},
                            bj::object{{"type", "web_search"}}}}};
    if (stream) body["stream"] = true;
    return body;
  }

  // `send` twice at once for a model of one_slot(): the provider holds the
  // first for 3 s, so the second waits past its queue time. The second's
  // answer, once the first has been served.
  Answer refused_behind_a_slow_request(const std::function<Answer()>& send) {
    ScriptedReply slow;
    slow.delay = 3;
    up_.push(slow);
    std::thread first([&] { EXPECT_EQ(send().status, 200); });
    EXPECT_TRUE(up_.wait_for_requests(1, 10));
    auto refused = send();
    first.join();
    return refused;
  }

  // Three dropped connections to the first choice, then the role's backup
  // (m-backup at the Chat provider "back") answers. Checks what the backup
  // received and returns the client's answer.
  Answer served_by_the_backup(const std::function<Answer()>& send) {
    up_.reset();
    up_.close_idle_connections();  // the drop fails a counted attempt, not a reused connection
    for (int i = 0; i < 3; ++i) up_.push(ScriptedReply::dropped());
    auto answer = send();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(up_.request_count(), 4u);
    auto backup = up_.last_request();
    EXPECT_EQ(backup.path, "/chat/completions");
    EXPECT_EQ(backup.json()["model"], "m-backup");
    EXPECT_EQ(backup.header("Authorization").value_or(""), "Bearer k-back");
    return answer;
  }

  // A refusal's JSON: the body in one piece, the first data frame of a stream.
  static std::optional<bj::object> refusal_json(const Answer& answer, bool stream) {
    return base::json::parse_object(stream ? answer.body.substr(answer.body.find("data: ") + 6) : answer.body);
  }

  // An error object's `code`, or none at all when `code` is "".
  static void expect_code(const bj::object& error, const char* code) {
    if (*code) {
      EXPECT_EQ(error.at("code"), code);
    } else {
      EXPECT_FALSE(error.contains("code"));
    }
  }

  // After one queue time-out and `successes` served calls: the slot's live
  // figures count each once, and no entry is left active.
  void expect_one_queue_timeout(const std::string& slot, int successes) {
    auto figures = live(slot);
    EXPECT_EQ(figures["timeout_calls"], 1);
    EXPECT_EQ(figures["error_calls"], 0);
    EXPECT_EQ(figures["success_calls"], successes);
    EXPECT_EQ(activity(), R"({"activity":{}})");
  }

  // A success of the client's `protocol` with the fake's canned usage.
  static void expect_canned_success(const Row& row, const char* protocol) {
    EXPECT_EQ(row.status, "success");
    EXPECT_EQ(row.protocol, protocol);
    EXPECT_EQ(row.input_tokens, FakeUpstream::CANNED_INPUT_TOKENS);
    EXPECT_EQ(row.output_tokens, FakeUpstream::CANNED_OUTPUT_TOKENS);
  }

  // `count` records, the first of them the queue time-out.
  static void expect_timeout_first(const std::vector<Row>& rows, std::size_t count) {
    ASSERT_EQ(rows.size(), count);
    EXPECT_EQ(rows[0].status, "timeout");
    EXPECT_EQ(rows[0].error_type, "queue_timeout");
  }

  // Every record is a success of the backup.
  static void expect_backup_successes(const std::vector<Row>& rows, std::size_t count) {
    ASSERT_EQ(rows.size(), count);
    for (const auto& row : rows) {
      EXPECT_EQ(row.status, "success");
      EXPECT_EQ(row.target_model, "m-backup");
      EXPECT_EQ(row.provider, "back");
    }
  }

  FakeUpstream up_;
  std::unique_ptr<fakes::ServerUnderTest> gw_;
};

}  // namespace lumaro::proxytest
