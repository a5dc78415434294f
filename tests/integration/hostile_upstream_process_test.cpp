// The gateway binary against an upstream that misbehaves: absurd token
// counts, streams that never finish a frame, answers and lines far too
// large, a provider without a URL for the protocol, an upstream that never
// answers a client that left. What the gateway may spend on each is bounded
// and what it records stays sane.
#include "base/crypto.h"
#include "fakes/eventually.h"
#include "integration/proxy_process.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

namespace lumaro::proxytest {
namespace {

namespace net = boost::asio;

// The gateway's CPU seconds so far (user and system).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name, which may hold blanks, in parentheses.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string word; fields >> word;) f.push_back(word);
  // utime and stime are fields 14 and 15 of the line, 12 and 13 here.
  return (std::stod(f.at(11)) + std::stod(f.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The gateway's peak resident memory, in MiB.
double peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// Sanitized builds run the gateway several times slower, and hold freed
// memory back (ASan's quarantine) and a large shadow of their own: the
// bounds below are the gateway's own, scaled or taken from its start there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
constexpr double SLOWDOWN = SANITIZED ? 10 : 1;
// ThreadSanitizer keeps a shadow and a history of every access, so time and
// memory there say nothing of the gateway's own: the bounds are checked in
// the other builds, and that one looks for races.
#if defined(__SANITIZE_THREAD__)
constexpr bool MEASURED = false;
#else
constexpr bool MEASURED = true;
#endif

constexpr const char* KEY_QUOTA = "lu-token-quota-000000000021";
constexpr const char* KEY_HALF = "lu-half-000000000022";
constexpr const char* KEY_KC = "lu-kc-000000000023";

class HostileUpstream : public ProxyProcess {
 protected:
  // The usual gateway, plus an entry with a 50-token quota and one whose
  // provider has no URL for either chat protocol.
  void start_with(const std::string& extra_yaml = {}) {
    fakes::ServerUnderTestOptions options;
    options.env = {{"LU_LOG_LEVEL", "INFO"}};
    if (SANITIZED) {
      const char* inherited = std::getenv("ASAN_OPTIONS");
      options.env["ASAN_OPTIONS"] = std::string(inherited ? inherited : "") + ":quarantine_size_mb=8";
    }
    options.prepare = [&](const fs::path& data) {
      seed_gateway(data, up_.url(), extra_yaml);
      fs::path db_path = data / "stats.db";
      auto db = std::make_shared<stats::Connection>(db_path, stats::open_database_blocking(db_path));
      stats::EntryStore store(db);
      auto quota = seed_entry("e-token-quota", KEY_QUOTA, "anth", "m-anth");
      quota.quota_type = "tokens";
      quota.quota_token_limit = 50;
      store.create_blocking(quota);
      store.create_blocking(seed_entry("e-half", KEY_HALF, "half", "m-half"));
    };
    gw_ = std::make_unique<fakes::ServerUnderTest>(LUMARO_GATEWAY_BINARY, options);
  }

  // The usual gateway with `overrides` as its user_config.yaml and `entry`
  // as its one entry.
  void start_with_overrides(const std::string& overrides, stats::Entry entry) {
    fakes::ServerUnderTestOptions options;
    options.env = {{"LU_LOG_LEVEL", "INFO"}};
    options.prepare = [&](const fs::path& data) {
      seed_gateway(data, up_.url());
      std::ofstream(data / "user_config.yaml") << overrides;
      fs::path db_path = data / "stats.db";
      auto db = std::make_shared<stats::Connection>(db_path, stats::open_database_blocking(db_path));
      stats::EntryStore(db).create_blocking(entry);
    };
    gw_ = std::make_unique<fakes::ServerUnderTest>(LUMARO_GATEWAY_BINARY, options);
  }

  // A Messages, Chat or Responses request (a Responses one where
  // `responses`), given the time a sanitized build on a busy machine needs
  // to move 100 MiB: longer than the usual 30 s.
  // `extra`: members added to the body.
  Answer send_patiently(const char* key, bool chat, bool stream, bool responses = false, const bj::object& extra = {}) {
    http::Headers headers{{"Content-Type", "application/json"}};
    if (chat) {
      headers.emplace_back("Authorization", std::string("Bearer ") + key);
    } else {
      headers.emplace_back("x-api-key", key);
    }
    const std::string url = gw_->base_url() + (responses ? "/v1/responses"
                                               : chat    ? "/v1/chat/completions"
                                                         : "/v1/messages");
    bj::object asked = responses ? ask_responses(stream) : ask("x", stream);
    for (const auto& member : extra) asked[member.key()] = member.value();
    const std::string body = base::json::dump(asked);
    return fakes::run_coro([&]() -> boost::asio::awaitable<Answer> {
      http::Client client(co_await boost::asio::this_coro::executor);
      auto r = co_await client.request(http::ClientRequest("POST", url, headers, body, http::Timeouts{5, 300, 5}));
      if (!r) co_return Answer{-1, {}, std::string(http::to_string(r.error().kind))};
      co_return Answer{r.value().status, r.value().headers, r.value().body};
    }());
  }

  // `send` on a thread; meanwhile /ready must keep answering at once.
  Answer while_ready_answers(const std::function<Answer()>& send) {
    auto pending = std::async(std::launch::async, send);
    while (pending.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_EQ(get("/ready").status, 200);
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    }
    return pending.get();
  }
};

// A Messages answer in one piece whose usage is `usage`, with a text long
// enough that its estimate alone passes a 50-token quota.
ScriptedReply answer_with_usage(const char* usage) {
  auto answer = FakeUpstream::messages_answer("m-anth");
  std::string text;
  for (int i = 0; i < 40; ++i) text += "The quick brown fox jumps over the lazy dog. ";
  answer["content"] = bj::array{bj::object{{"type", "text"}, {"text", text}}};
  answer["usage"] = bj::parse(usage);
  return ScriptedReply::with_json(200, answer);
}

TEST_F(HostileUpstream, CountsThatAreNoCountsAreEstimatedAndTheQuotaStillPauses) {
  start_with();
  const char* usages[] = {
      R"({"input_tokens":1e19,"output_tokens":1e19})",
      R"({"input_tokens":-7,"output_tokens":12.5})",
      R"({"input_tokens":"30","output_tokens":18446744073709551615})",
      R"({"input_tokens":9223372036854775807,"output_tokens":9223372036854775807})",
  };
  for (const char* usage : usages) {
    up_.push(answer_with_usage(usage));
    EXPECT_EQ(messages(KEY_ANTH, ask()).status, 200) << usage;
  }
  // The first answer alone is over the quota: the entry pauses.
  up_.push(answer_with_usage(usages[0]));
  EXPECT_EQ(messages(KEY_QUOTA, ask()).status, 200);
  up_.reset();
  EXPECT_TRUE(eventually_status([&] { return messages(KEY_QUOTA, ask()); }, 403));

  auto rows = records();
  ASSERT_GE(rows.size(), 5u);
  for (const auto& row : rows) {
    if (row.status != "success") continue;
    EXPECT_GT(row.input_tokens, 0);
    EXPECT_GT(row.output_tokens, 0);
    EXPECT_LT(row.input_tokens + row.output_tokens, 100'000) << row.entry_id;
  }
}

TEST_F(HostileUpstream, ALongRunOfLinesWithoutABlankLineCostsLinearTime) {
  start_with();
  // 4 MiB of data lines of 1 KiB, never a blank line between them.
  const std::string line = "data: {\"type\":\"ping\",\"pad\":\"" + std::string(990, 'p') + "\"}\n";
  std::vector<std::string> events;
  std::string block;
  for (int i = 0; i < 4096; ++i) {
    block += line;
    if (block.size() >= 64 * 1024) events.push_back(std::exchange(block, {}));
  }
  if (!block.empty()) events.push_back(block);
  // The run ends as one event, then the stream finishes properly, so the
  // whole run reaches the client.
  events.push_back("\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  up_.push(ScriptedReply::with_events(events));

  const double before = cpu_seconds(gw_->pid());
  auto answer = messages(KEY_ANTH, ask("x", true));
  const double spent = cpu_seconds(gw_->pid()) - before;
  EXPECT_EQ(answer.status, 200);
  EXPECT_GE(answer.body.size(), 4096 * line.size());
  if (MEASURED) {
    EXPECT_LT(spent, 1.0 * SLOWDOWN);
  }
}

TEST_F(HostileUpstream, AnswersAndLinesPastTheirBoundsFailWithoutTakingTheMemory) {
  start_with();
  const std::size_t mib = 1024 * 1024;
  const std::string pad = "0123456789abcdef";
  struct Case {
    const char* name;
    ScriptedReply reply;
    const char* key;
    bool chat;
    bool stream;
    int status;
    const char* error_type;
  };
  auto line_of_2_mib = [&] { return ScriptedReply::with_events({"data: {\"pad\":\"" + std::string(2 * mib, 'x')}); };
  // Lines of 82 bytes that never end their event; held whole, it would be
  // past the memory bound below.
  auto event_of_256_mib = [&] {
    return ScriptedReply::flood(200, ": " + std::string(79, 'x') + "\n", 256 * mib, "text/event-stream");
  };
  // Data lines that are no JSON and never end their event: a converted
  // stream carries them on, and would hold them all before their frame ends.
  auto converted_event_of_32_mib = [&] {
    return ScriptedReply::flood(200, "data: " + std::string(75, 'x') + "\n", 32 * mib, "text/event-stream");
  };
  const Case cases[] = {
      {"answer of 100 MiB", ScriptedReply::flood(200, pad, 100 * mib), KEY_ANTH, false, false, 502, "ResponseTooLarge"},
      {"chat answer of 100 MiB", ScriptedReply::flood(200, pad, 100 * mib), KEY_OA_CHAT, true, false, 502,
       "ResponseTooLarge"},
      {"error body of 100 MiB", ScriptedReply::flood(500, pad, 100 * mib), KEY_ANTH, false, false, 500, "http_500"},
      {"stream line of 2 MiB", line_of_2_mib(), KEY_ANTH, false, true, 200, "ResponseTooLarge"},
      {"chat stream line of 2 MiB", line_of_2_mib(), KEY_OA_CHAT, true, true, 200, "ResponseTooLarge"},
      {"stream event of 256 MiB", event_of_256_mib(), KEY_ANTH, false, true, 200, "ResponseTooLarge"},
      {"chat stream event of 256 MiB", event_of_256_mib(), KEY_OA_CHAT, true, true, 200, "ResponseTooLarge"},
      {"converted chat stream event of 32 MiB", converted_event_of_32_mib(), KEY_OPENAI, true, true, 200,
       "ResponseTooLarge"},
  };
  const double base_rss = SANITIZED ? peak_rss_mib(gw_->pid()) : 0;
  for (const auto& c : cases) {
    up_.push(c.reply);
    auto answer = while_ready_answers([&] { return send_patiently(c.key, c.chat, c.stream); });
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body.substr(0, 300);
    EXPECT_LE(answer.body.size(), mib + 4096) << c.name;
    if (c.stream) {
      // The stream ends with the protocol's own error frame.
      const auto frame = c.chat ? std::string("data: {\"error\"") : std::string("event: error");
      EXPECT_NE(answer.body.find(frame), std::string::npos) << c.name << ": " << answer.body.substr(0, 300);
    }
  }
  if (MEASURED) {
    EXPECT_LT(peak_rss_mib(gw_->pid()) - base_rss, 150.0);
  }
  // Still serving, with no cooldown from any of it.
  EXPECT_EQ(messages(KEY_ANTH, ask()).status, 200);

  auto rows = records();
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rows[i].status, "error") << cases[i].name;
    EXPECT_EQ(rows[i].error_type, cases[i].error_type) << cases[i].name;
  }
  EXPECT_EQ(rows.back().status, "success");
}

// What a Chat provider streams long, in pieces of 4,000 bytes, about
// `total` bytes in all: one tool call's arguments (a large file, say), a
// custom tool's input, or reasoning.
enum class Long { call, custom_call, reasoning };
ScriptedReply streamed_long(std::size_t total, Long what = Long::call) {
  auto chunk = [](const bj::value& delta, const bj::value& finish = nullptr) {
    return "data: " +
           base::json::dump(bj::object{
               {"choices", bj::array{bj::object{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}}) +
           "\n\n";
  };
  auto arguments = [&](std::string text) {
    return chunk(bj::object{
        {"tool_calls", bj::array{bj::object{{"index", 0}, {"function", bj::object{{"arguments", std::move(text)}}}}}}});
  };
  auto reasoning = [&](std::string text) { return chunk(bj::object{{"reasoning_content", std::move(text)}}); };
  const bool call = what != Long::reasoning;
  const std::string piece = call ? arguments(std::string(4000, 'a')) : reasoning(std::string(4000, 'a'));
  auto reply = ScriptedReply::flood(200, piece, total / piece.size() * piece.size(), "text/event-stream");
  const std::string usage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":9}}\n\n";
  if (!call) {
    reply.flood_head = chunk(bj::object{{"role", "assistant"}, {"reasoning_content", ""}});
    reply.flood_tail =
        chunk(bj::object{{"content", "Done."}}) + chunk(bj::object{}, "stop") + usage + "data: [DONE]\n\n";
    return reply;
  }
  const bool custom = what == Long::custom_call;
  reply.flood_head = chunk(bj::object{
      {"role", "assistant"},
      {"tool_calls", bj::array{bj::object{{"index", 0},
                                          {"id", "call_big"},
                                          {"type", "function"},
                                          {"function", bj::object{{"name", custom ? "apply_patch" : "write_file"},
                                                                  {"arguments", ""}}}}}}});
  reply.flood_head += arguments(custom ? "{\"input\":\"" : "{\"content\":\"");
  reply.flood_tail = arguments("\"}") + chunk(bj::object{}, "tool_calls") + usage + "data: [DONE]\n\n";
  return reply;
}

// A converted stream holds nothing of a tool call a Messages client can be
// given piece by piece, and what it must keep for a Responses client's
// closing events is bounded as an answer in one piece: past it the stream
// fails, the memory stays bounded, and other clients are served meanwhile.
TEST_F(HostileUpstream, AToolCallStreamedFromAChatProviderIsNeverHeldWithoutBound) {
  start_with();
  const std::size_t mib = 1024 * 1024;
  struct Case {
    const char* name;
    std::size_t total;
    bool responses;
    const char* error_type;  // empty: the answer is served
  } cases[] = {
      {"50 MB to a Messages client", 50'000'000, false, ""},
      {"150 MB to a Responses client", 150'000'000, true, "ResponseTooLarge"},
  };
  const double base_rss = SANITIZED ? peak_rss_mib(gw_->pid()) : 0;
  for (const auto& c : cases) {
    up_.push(streamed_long(c.total));
    auto answer = while_ready_answers(
        [&] { return send_patiently(c.responses ? KEY_RESP_CHAT : KEY_CHAT, c.responses, true, c.responses); });
    EXPECT_EQ(answer.status, 200) << c.name;
    EXPECT_LE(answer.body.size(), 80 * mib) << c.name;
    if (c.responses) {
      // The response fails once what it keeps passes the bound.
      EXPECT_NE(answer.body.find("event: response.failed"), std::string::npos) << c.name;
      continue;
    }
    // Served whole, the call's pieces one by one as they came.
    std::size_t pieces = 0;
    for (auto at = answer.body.find("input_json_delta"); at != std::string::npos;
         at = answer.body.find("input_json_delta", at + 1))
      ++pieces;
    EXPECT_GT(pieces, 10'000u) << c.name;
    EXPECT_GT(answer.body.size(), 50'000'000u) << c.name;
    EXPECT_NE(answer.body.find("\"stop_reason\":\"tool_use\""), std::string::npos) << c.name;
    EXPECT_TRUE(answer.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << c.name;
  }
  if (MEASURED) {
    EXPECT_LT(peak_rss_mib(gw_->pid()) - base_rss, 150.0);
  }
  auto rows = records();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rows[i].status, *cases[i].error_type != '\0' ? "error" : "success") << cases[i].name;
    EXPECT_EQ(rows[i].error_type, cases[i].error_type) << cases[i].name;
  }
}

// A Responses client's stream whose one item of about 40-55 MB completes
// under the bound: its closing events repeat the item's text three times or
// more, and what the gateway adds to it (a custom call's input, the
// reasoning's encrypted_content) is written from what is kept, a piece at a
// time, and counts nothing against the bound. The memory stays within the
// table's bound above, other clients are served during the close, and no
// item is reported completed in a response that then fails.
class CloseToTheBound : public HostileUpstream {
 protected:
  struct Case {
    std::size_t total;
    Long what;
    bj::object extra;  // of the request
    const char* type;  // of the response's first item
    const char* kept;  // its member that holds the text (a reasoning item's: its content)
    const char* prefix;
    const char* suffix;
  };

  void completes(const Case& c) {
    start_with();
    const double base_rss = SANITIZED ? peak_rss_mib(gw_->pid()) : 0;
    up_.push(streamed_long(c.total, c.what));
    auto answer = while_ready_answers([&] { return send_patiently(KEY_RESP_CHAT, true, true, true, c.extra); });
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.find("event: response.failed"), std::string::npos);
    if (MEASURED) {
      EXPECT_LT(peak_rss_mib(gw_->pid()) - base_rss, 150.0);
    }
    // The final response holds the item whole.
    const std::string completed = "event: response.completed\ndata: ";
    const auto at = answer.body.rfind(completed);
    ASSERT_NE(at, std::string::npos) << answer.body.substr(0, 300);
    const std::string_view data = std::string_view(answer.body).substr(at + completed.size());
    auto response = base::json::parse_object(data.substr(0, data.find('\n')));
    ASSERT_TRUE(response.has_value());
    const auto& item = response->at("response").at("output").at(0).as_object();
    EXPECT_EQ(item.at("type"), c.type);
    // (A reasoning item has no status.)
    if (c.what != Long::reasoning) {
      EXPECT_EQ(item.at("status"), "completed");
    }
    const auto& kept =
        c.what == Long::reasoning ? item.at("content").at(0).at("text").as_string() : item.at(c.kept).as_string();
    const std::string_view text(kept.data(), kept.size());
    EXPECT_GT(text.size(), c.total * 9 / 10);
    EXPECT_TRUE(text.starts_with(c.prefix) && text.ends_with(c.suffix)) << text.substr(0, 100);
    if (c.what == Long::reasoning) {
      // The gateway's own encrypted_content: the reasoning's text, sealed.
      const auto& sealed = item.at("encrypted_content").as_string();
      const std::string_view encoded(sealed.data(), sealed.size());
      auto decoded = base::crypto::base64_decode(encoded.substr(encoded.rfind(':') + 1));
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, text);
    }
    // Each repeat is whole: the .done events and output_item.done before it.
    EXPECT_GT(answer.body.size(), 3 * text.size());

    auto rows = records();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "success");
    EXPECT_EQ(rows[0].output_tokens, 9);
  }
};

TEST_F(CloseToTheBound, AToolCallCompletesToAResponsesClientPieceByPiece) {
  completes({55'000'000, Long::call, {}, "function_call", "arguments", "{\"content\":\"aaaa", "aaaa\"}"});
}

TEST_F(CloseToTheBound, ACustomToolsInputCompletesWrittenFromTheArgumentsKept) {
  completes({40'000'000,
             Long::custom_call,
             {{"tools", bj::array{bj::object{{"type", "custom"}, {"name", "apply_patch"}}}}},
             "custom_tool_call",
             "input",
             "aaaa",
             "aaaa"});
}

TEST_F(CloseToTheBound, ReasoningCompletesWithItsEncryptedContentWrittenFromTheTextKept) {
  completes({36'000'000,
             Long::reasoning,
             {{"include", bj::array{"reasoning.encrypted_content"}}},
             "reasoning",
             "content",
             "aaaa",
             "aaaa"});
}

TEST_F(HostileUpstream, AProvidersKeyNeverGoesToTheVolcanoUrl) {
  // The volcano section points at a fake of its own; provider "half" has
  // only a Responses URL, so neither chat protocol has anywhere to go there.
  FakeUpstream volcano;
  const std::string u = up_.url();
  start_with_overrides(
      fmt::format("volcano: {{anthropic_url: '{1}', openai_url: '{1}', api_key: 'k-volcano'}}\n"
                  "providers:\n"
                  "  anth: {{anthropic_url: '{0}', api_key: 'k-anth', models: [m-anth, m-main]}}\n"
                  "  half: {{responses_url: '{0}', api_key: 'k-half', models: [m-half]}}\n"
                  "models: {{pro: m-main, pro_provider: anth, pro_backups: [{{provider: half, model: m-half}}]}}\n",
                  u, volcano.url()),
      seed_entry("e-half", KEY_HALF, "half", "m-half"));

  struct Case {
    const char* name;
    const char* key;
    bool stream;
    int dropped;   // connections the first choice drops
    bool refused;  // a 400 that names the provider and the addresses it lacks
  };
  const Case cases[] = {
      {"after a fail-over", KEY_MAIN, false, 3, false},
      {"after a fail-over, streamed", KEY_MAIN, true, 3, false},
      {"chosen directly", KEY_HALF, false, 0, true},
      {"chosen directly, streamed", KEY_HALF, true, 0, true},
  };
  for (const auto& c : cases) {
    up_.reset();
    for (int i = 0; i < c.dropped; ++i) up_.push(ScriptedReply::dropped());
    auto answer = messages(c.key, ask("x", c.stream));
    EXPECT_NE(answer.status, 500) << c.name << ": " << answer.body;
    EXPECT_EQ(up_.request_count(), static_cast<std::size_t>(c.dropped)) << c.name;
    if (c.refused) {
      EXPECT_EQ(answer.status, 400) << c.name;
      EXPECT_EQ(answer.json()["error"].at("type"), "invalid_request_error") << c.name << ": " << answer.body;
      EXPECT_NE(answer.body.find("Provider 'half' has no Messages address (anthropic_url) and no Chat Completions "
                                 "address (openai_url) for model 'm-half'"),
                std::string::npos)
          << c.name << ": " << answer.body;
    }
  }
  for (const auto& sent : volcano.requests()) {
    EXPECT_NE(sent.header("x-api-key").value_or(""), "k-half");
    EXPECT_EQ(sent.header("Authorization").value_or("").find("k-half"), std::string::npos);
  }
  EXPECT_EQ(volcano.request_count(), 0u);
}

// A first choice with no URL for the protocol goes to its backup at once,
// with the backup's key; nothing reaches the volcano URL.
TEST_F(HostileUpstream, AFirstChoiceWithoutAUrlGoesToItsBackup) {
  FakeUpstream volcano;
  const std::string u = up_.url();
  start_with_overrides(
      fmt::format("volcano: {{anthropic_url: '{1}', api_key: 'k-volcano'}}\n"
                  "providers:\n"
                  "  anth: {{anthropic_url: '{0}', api_key: 'k-anth', models: [m-anth]}}\n"
                  "  half: {{responses_url: '{0}', api_key: 'k-half', models: [m-main]}}\n"
                  "models: {{pro: m-main, pro_provider: half, pro_backups: [{{provider: anth, model: m-anth}}]}}\n",
                  u, volcano.url()),
      seed_entry("e-half", KEY_HALF, "half", "m-main"));

  for (bool stream : {false, true}) {
    up_.reset();
    auto answer = messages(KEY_HALF, ask("x", stream));
    EXPECT_EQ(answer.status, 200) << stream << ": " << answer.body;
    ASSERT_EQ(up_.request_count(), 1u) << stream << ": " << answer.body;
    EXPECT_EQ(up_.requests()[0].header("x-api-key").value_or(""), "k-anth");
  }
  EXPECT_EQ(volcano.request_count(), 0u);
  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.status, "success");
    EXPECT_EQ(row.target_model, "m-anth");
    EXPECT_EQ(row.provider, "anth");
  }
}

// Fail-over to another provider of the model passes over one without an
// address for the request's protocol (only a Responses one here) and asks
// the one that can serve it.
TEST_F(HostileUpstream, ProviderFailoverPassesOverAProviderWithoutAnAddressForTheProtocol) {
  const std::string u = up_.url();
  start_with_overrides(fmt::format("providers:\n"
                                   "  kcf: {{anthropic_url: '{0}', api_key: 'k-kcf', models: [kc-model]}}\n"
                                   "  kcr: {{responses_url: '{0}', api_key: 'k-kcr', models: [kc-model]}}\n"
                                   "  kcm: {{anthropic_url: '{0}', api_key: 'k-kcm', models: [kc-model]}}\n"
                                   "models: {{pro: kc-model, pro_provider: kcf}}\n",
                                   u),
                       seed_entry("e-kc", KEY_KC, "kcf", "kc-model"));

  // The first choice fails three times and rests.
  up_.reset();
  for (int i = 0; i < 3; ++i) up_.push(ScriptedReply::dropped());
  auto failed = messages(KEY_KC, ask("x", false));
  EXPECT_EQ(failed.status, 502) << failed.body;
  for (bool stream : {false, true}) {
    up_.reset();
    auto answer = messages(KEY_KC, ask("x", stream));
    EXPECT_EQ(answer.status, 200) << stream << ": " << answer.body;
    ASSERT_EQ(up_.request_count(), 1u) << stream << ": " << answer.body;
    EXPECT_EQ(up_.requests()[0].header("x-api-key").value_or(""), "k-kcm");
  }
}

TEST_F(HostileUpstream, AClientThatLeavesAnAnswerInOnePieceFreesItsSlotAtOnce) {
  start_with("concurrency: {per_model: {m-anth: 1}, queue_timeout: {entry_specific: 2}}\n");
  ScriptedReply never;
  never.delay = 3600;
  up_.push(never);

  // The first client asks over a raw connection and leaves after 1 s.
  net::io_context io;
  net::ip::tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), gw_->port()});
  const std::string body = base::json::dump(ask());
  net::write(socket, net::buffer("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "x-api-key: " +
                                 std::string(KEY_ANTH) + "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body));
  ASSERT_TRUE(up_.wait_for_requests(1, 10));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  socket.close();

  // The next client gets the one slot well within its queue time.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(messages(KEY_ANTH, ask()).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  // The abandoned call has ended once no request of the entry is in flight;
  // a retry of it would have come before that.
  EXPECT_TRUE(fakes::eventually([&] { return activity() == R"({"activity":{}})"; }, 5)) << activity();
  EXPECT_EQ(up_.request_count(), 2u);

  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_EQ(rows[0].error_type, "Cancelled");
  EXPECT_EQ(rows[1].status, "success");
}

TEST_F(HostileUpstream, AClientThatHalfClosesAfterItsStreamRequestGetsItsStream) {
  start_with();
  net::io_context io;
  net::ip::tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), gw_->port()});
  const std::string body = base::json::dump(ask("x", true));
  net::write(socket, net::buffer("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Connection: close\r\nx-api-key: " +
                                 std::string(KEY_ANTH) + "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body));
  socket.shutdown(net::ip::tcp::socket::shutdown_send);
  std::string answer;
  boost::system::error_code ec;
  net::read(socket, net::dynamic_buffer(answer), ec);
  EXPECT_NE(answer.find("event: message_stop"), std::string::npos) << answer;

  auto rows = records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "success");
  EXPECT_EQ(rows[0].output_tokens, FakeUpstream::CANNED_OUTPUT_TOKENS);
}

}  // namespace
}  // namespace lumaro::proxytest
