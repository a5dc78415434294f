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
#include "stats/connection.h"
#include "stats/entry.h"
#include "stats/entry_store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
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

inline constexpr const char* KEY_ANTH = "lu-anth-000000000001";
inline constexpr const char* KEY_CHAT = "lu-chat-000000000002";
inline constexpr const char* KEY_DS = "lu-ds-000000000003";
inline constexpr const char* KEY_MAIN = "lu-main-000000000004";
inline constexpr const char* KEY_PAUSED = "lu-paused-000000000005";
inline constexpr const char* KEY_DISABLED = "lu-disabled-000000000006";
inline constexpr const char* KEY_OPENAI = "lu-openai-000000000007";
// Entries of Chat Completions and Responses clients.
inline constexpr const char* KEY_OA_CHAT = "lu-oa-chat-000000000008";
inline constexpr const char* KEY_OA_MAIN = "lu-oa-main-000000000009";
inline constexpr const char* KEY_OA_BOTH = "lu-oa-both-000000000010";
inline constexpr const char* KEY_OA_PAUSED = "lu-oa-paused-000000000011";
inline constexpr const char* KEY_RESP = "lu-resp-000000000012";
// Entries allowed one successful call.
inline constexpr const char* KEY_OA_QUOTA = "lu-oa-quota-000000000013";
inline constexpr const char* KEY_RESP_QUOTA = "lu-resp-quota-000000000014";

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

  // Providers all served by the fake upstream, and one entry per case.
  void seed(const fs::path& data, const std::string& extra_yaml) {
    std::string u = up_.url();
    std::ofstream(data / "user_config.yaml")
        << "volcano: {anthropic_url: '" << u << "', api_key: 'k-volcano'}\n"
        << "providers:\n"
        << "  anth: {anthropic_url: '" << u << "', api_key: 'k-anth', models: [m-anth, m-main]}\n"
        << "  chat: {openai_url: '" << u << "', api_key: 'k-chat', models: [m-chat]}\n"
        << "  deepseek: {anthropic_url: '" << u << "', api_key: 'k-ds', models: [m-ds]}\n"
        << "  back: {openai_url: '" << u << "', api_key: 'k-back', models: [m-backup]}\n"
        << "  both: {anthropic_url: '" << u << "', openai_url: '" << u << "', api_key: 'k-both', models: [m-both]}\n"
        << "  resp: {openai_url: '" << u << "', responses_url: '" << u << "', api_key: 'k-resp', models: [m-resp]}\n"
        << "models: {pro: m-main, pro_provider: anth, pro_backups: [{provider: back, model: m-backup}]}\n"
        << extra_yaml;
    {
      fs::path db_path = data / "stats.db";
      auto db = std::make_shared<stats::Connection>(db_path, stats::open_database(db_path));
      stats::EntryStore store(db);
      store.init_table();
      auto add = [&](auto&&... fields) { store.create(entry(fields...)); };
      add("e-anth", KEY_ANTH, "anth", "m-anth");
      add("e-chat", KEY_CHAT, "chat", "m-chat");
      add("e-ds", KEY_DS, "deepseek", "m-ds");
      add("e-main", KEY_MAIN, "anth", "m-main");
      add("e-paused", KEY_PAUSED, "anth", "m-anth", "paused");
      add("e-disabled", KEY_DISABLED, "anth", "m-anth", "disabled");
      add("e-openai", KEY_OPENAI, "anth", "m-anth", "active", "openai");
      add("e-oa-chat", KEY_OA_CHAT, "chat", "m-chat", "active", "openai");
      add("e-oa-main", KEY_OA_MAIN, "anth", "m-main", "active", "openai");
      add("e-oa-both", KEY_OA_BOTH, "both", "m-both", "active", "openai");
      add("e-oa-paused", KEY_OA_PAUSED, "chat", "m-chat", "paused", "openai");
      add("e-resp", KEY_RESP, "resp", "m-resp", "active", "responses");
      add("e-oa-quota", KEY_OA_QUOTA, "anth", "m-anth", "active", "openai", 1);
      add("e-resp-quota", KEY_RESP_QUOTA, "resp", "m-resp", "active", "responses", 1);
    }
  }

  // An entry that sends every request to one provider's model.
  static stats::Entry entry(std::string id, std::string key, std::string provider, std::string model,
                            std::string status = "active", std::string protocol = "anthropic",
                            std::int64_t call_limit = -1) {
    stats::Entry e;
    e.id = id;
    e.name = id;
    e.type = "custom";
    e.protocol = protocol;
    e.api_key = key;
    e.api_key_hash = stats::hash_api_key(key);
    e.api_key_prefix = stats::prefix_api_key(key);
    e.routing_policy = "specific_model";
    e.routing_provider = provider;
    e.routing_model = model;
    e.status = status;
    if (call_limit >= 0) {
      e.quota_type = "calls";
      e.quota_call_limit = call_limit;
    }
    return e;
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

  FakeUpstream up_;
  std::unique_ptr<fakes::ServerUnderTest> gw_;
};

}  // namespace lumaro::proxytest
