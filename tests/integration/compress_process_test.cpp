// Prompt compression through the gateway binary: what reaches the provider,
// the request record and the hourly counts, the reasons a request is sent
// as it came, and edits of the settings by another process reaching a
// running gateway.
#include "fakes/eventually.h"
#include "proxy_process.h"

#include "compress_turns.h"
#include "fakes/eventually.h"

#include "compress/compress_store.h"
#include "compress/headroom.h"
#include "token_counter/fallback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

namespace lumaro {
namespace {

using namespace lumaro::proxytest;

constexpr const char* KEY_NO_COMPRESS = "lu-nocomp-000000000101";
constexpr const char* KEY_CHAT_COMPRESS = "lu-chatcomp-000000000102";
constexpr const char* KEY_RESP_DIRECT = "lu-respdir-000000000103";
constexpr const char* KEY_RESP_CONVERTED = "lu-respconv-000000000104";

struct StatsRow {
  std::string entry_id, profile_id;
  std::int64_t compressed = 0, skipped = 0, before = 0, after = 0;
};

class CompressProcess : public ProxyProcess {
 protected:
  // The gateway with compression switched on in its database (a fresh one
  // stores it off: no GPU here), plus an entry that refuses compression and
  // a Chat Completions entry that asks for it.
  void start_compressing() {
    fakes::ServerUnderTestOptions options;
    options.env = {{"LU_LOG_LEVEL", "INFO"}};
    options.prepare = [&](const fs::path& data) {
      seed(data, "");
      auto db =
          std::make_shared<stats::Connection>(data / "stats.db", stats::open_database_blocking(data / "stats.db"));
      stats::EntryStore entries(db);
      auto refusing = entry("e-nocomp", KEY_NO_COMPRESS, "anth", "m-anth");
      refusing.compress_enabled = 0;
      entries.create_blocking(refusing);
      auto asking = entry("e-chat-comp", KEY_CHAT_COMPRESS, "chat", "m-chat", "active", "openai");
      asking.compress_enabled = 1;
      entries.create_blocking(asking);
      // Responses clients that ask for it, of a provider with a Responses
      // address (sent as they came) and of one without (converted).
      for (auto [id, key, provider, model] : {std::tuple{"e-resp-direct", KEY_RESP_DIRECT, "resp", "m-resp"},
                                              std::tuple{"e-resp-converted", KEY_RESP_CONVERTED, "chat", "m-chat"}}) {
        auto responses = entry(id, key, provider, model, "active", "responses");
        responses.compress_enabled = 1;
        entries.create_blocking(responses);
      }
      compress::CompressStore store(db);
      store.init_blocking(false);
      store.update_settings_blocking(bj::object{{"enabled", true}});
    };
    gw_ = std::make_unique<fakes::ServerUnderTest>(LUMARO_GATEWAY_BINARY, options);
    // Until its start-up thread is done the gateway forwards prompts as they
    // came (compression unavailable).
    ASSERT_TRUE(fakes::eventually(
        [&] { return gw_->stderr_text().find("Compression start-up finished") != std::string::npos; }, 5))
        << gw_->stderr_text();
  }

  // A coding agent's turn: a long system prompt, a tool call whose result is
  // a large pretty-printed listing, and a recent tail of short turns.
  static bj::object agent_turn() {
    std::string system;
    for (int i = 0; i < 120; ++i) system += "Rule " + std::to_string(i) + ": keep diffs small and explain why.   \n\n";
    bj::array files;
    for (int i = 0; i < 300; ++i)
      files.push_back(
          bj::object{{"path", "src/module_" + std::to_string(i % 13) + "/file_" + std::to_string(i) + ".cpp"},
                     {"size", 1000 + i * 37},
                     {"tags", bj::array{"cpp", "source"}}});
    bj::array messages{
        bj::object{{"role", "user"}, {"content", "List the sources, then build."}},
        bj::object{{"role", "assistant"},
                   {"content", bj::array{bj::object{{"type", "text"}, {"text", "Listing files."}},
                                         bj::object{{"type", "tool_use"},
                                                    {"id", "toolu_list"},
                                                    {"name", "list_files"},
                                                    {"input", bj::object{{"root", "src"}}}}}}},
        bj::object{{"role", "user"},
                   {"content", bj::array{bj::object{{"type", "tool_result"},
                                                    {"tool_use_id", "toolu_list"},
                                                    {"content", base::json::dump_indented(files, 4)}}}}},
        bj::object{
            {"role", "assistant"},
            {"content", bj::array{bj::object{
                            {"type", "tool_use"}, {"id", "toolu_build"}, {"name", "build"}, {"input", bj::object()}}}}},
        bj::object{
            {"role", "user"},
            {"content", bj::array{bj::object{
                            {"type", "tool_result"}, {"tool_use_id", "toolu_build"}, {"content", "ok   \n\n\n"}}}}},
        bj::object{{"role", "assistant"}, {"content", "The build passes.   \n\n\n"}},
        bj::object{{"role", "user"}, {"content", "Now explain the layout.   \n\n\n"}},
    };
    return bj::object{{"model", "m-anth"}, {"max_tokens", 256}, {"system", system}, {"messages", messages}};
  }

  // The gateway's standard error is read as it arrives: on a loaded machine
  // a line written before the answer may reach the test after it.
  bool logged(const std::string& text) const {
    return fakes::eventually([&] { return gw_->stderr_text().find(text) != std::string::npos; }, 5);
  }

  // The hourly counts, read after the gateway stopped (records()).
  std::vector<StatsRow> stats_rows() {
    SQLite::Database db((gw_->data_dir() / "stats.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT entry_id, profile_id, requests_compressed, requests_skipped, tokens_before, "
                        "tokens_after FROM compress_stats ORDER BY entry_id, profile_id");
    std::vector<StatsRow> rows;
    while (q.executeStep())
      rows.push_back(StatsRow{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt64(),
                              q.getColumn(3).getInt64(), q.getColumn(4).getInt64(), q.getColumn(5).getInt64()});
    return rows;
  }

  std::pair<std::int64_t, double> saved_by_compress() {
    SQLite::Database db((gw_->data_dir() / "stats.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT tokens_saved_by_compress, compression_ratio FROM request_log ORDER BY id LIMIT 1");
    if (!q.executeStep()) return {-1, -1.0};
    return {q.getColumn(0).getInt64(), q.getColumn(1).getDouble()};
  }
};

// Every tool_use id of the assistant turns, each followed by its result in
// the next message.
void expect_tool_pairs(const bj::array& messages) {
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& content = messages[i].at("content");
    if (!content.is_array()) continue;
    for (const auto& block : content.get_array()) {
      if (block.at("type") != "tool_use") continue;
      ASSERT_LT(i + 1, messages.size());
      const auto& next = messages[i + 1].at("content").get_array();
      bool answered = std::any_of(next.begin(), next.end(), [&](const bj::value& b) {
        return b.at("type") == "tool_result" && b.at("tool_use_id") == block.at("id");
      });
      EXPECT_TRUE(answered) << block.at("id");
      ++pairs;
    }
  }
  EXPECT_EQ(pairs, 2u);
}

TEST_F(CompressProcess, AgentTurnReachesTheProviderSmallerAndValidAndIsCounted) {
  start_compressing();
  bj::object body = agent_turn();
  auto answer = messages(KEY_ANTH, body);
  ASSERT_EQ(answer.status, 200) << answer.body;

  ASSERT_EQ(up_.request_count(), 1u);
  auto sent = up_.last_request();
  EXPECT_LT(sent.body.size(), base::json::dump(body).size() * 3 / 4);
  bj::object forwarded = sent.json();
  // The top-level system prompt is not part of the message list.
  EXPECT_EQ(forwarded.at("system"), body.at("system"));
  const auto& out = forwarded.at("messages").get_array();
  const auto& in = body.at("messages").get_array();
  ASSERT_EQ(out.size(), in.size());
  expect_tool_pairs(out);
  // The listing lost only white space: it reads back as the same data.
  auto listing = [](const bj::array& m) { return bj::parse(m[2].at("content").at(0).at("content").get_string()); };
  EXPECT_EQ(listing(out), listing(in));
  EXPECT_LT(out[2].at("content").at(0).at("content").get_string().size(),
            in[2].at("content").at(0).at("content").get_string().size());
  // Every other message is far below the threshold on its own and goes out
  // byte for byte as it came, trailing blanks and all: the threshold is each
  // message's, so none of them changes when a later turn makes the list long.
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i != 2) {
      EXPECT_EQ(bj::serialize(out[i]), bj::serialize(in[i])) << i;
    }
  }
  EXPECT_EQ(out.back(), in.back());
  EXPECT_TRUE(logged("Compress [standard] via [e-anth]")) << gw_->stderr_text();

  auto rows = records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "success");
  auto [saved, ratio] = saved_by_compress();
  EXPECT_GT(saved, 0);
  EXPECT_GT(ratio, 0.0);
  EXPECT_LT(ratio, 1.0);
  auto counted = stats_rows();
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].entry_id, "e-anth");
  EXPECT_EQ(counted[0].profile_id, "standard");
  EXPECT_EQ(counted[0].compressed, 1);
  EXPECT_EQ(counted[0].skipped, 0);
  EXPECT_EQ(counted[0].before - counted[0].after, saved);
}

TEST_F(CompressProcess, ChatToolMessagesAreCompressedWithTheirCallsIntact) {
  start_compressing();
  bj::object body = chat_tool_turn();
  auto answer = chat(KEY_CHAT_COMPRESS, body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(up_.request_count(), 1u);
  bj::object forwarded = up_.last_request().json();
  const auto& out = forwarded.at("messages").get_array();
  const auto& in = body.at("messages").get_array();
  ASSERT_EQ(out.size(), in.size());
  // The tool's answer lost its white space, and nothing else.
  EXPECT_EQ(out[3].at("tool_call_id"), "call_build");
  EXPECT_EQ(out[2].at("tool_calls"), in[2].at("tool_calls"));
  EXPECT_LT(out[3].at("content").get_string().size(), in[3].at("content").get_string().size());
  EXPECT_EQ(bj::parse(out[3].at("content").get_string()), bj::parse(in[3].at("content").get_string()));
  for (std::size_t i : {0u, 1u, 4u, 5u, 6u, 7u}) EXPECT_EQ(out[i], in[i]) << i;
  records();
  EXPECT_GT(saved_by_compress().first, 0);
}

// The raw text of a body's "messages" array, as it was sent.
std::string_view messages_text(std::string_view body) {
  std::size_t begin = body.find("\"messages\":");
  if (begin == std::string_view::npos) return {};
  begin = body.find('[', begin);
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = begin; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return body.substr(begin, i - begin + 1);
    }
  }
  return {};
}

// An agent resends its whole history each turn. Under standard each message
// goes out as it did the first time, whatever later turns bring (a list that
// passes the threshold, a rewrite that saves no whole token, one that saves
// much), so every request to the provider starts with the bytes of the one
// before and its prompt cache keeps matching. Only the turns whose request
// went out rewritten count as compressed.
TEST_F(CompressProcess, EachTurnStartsWithThePreviousRequestByteForByte) {
  start_compressing();
  const auto outputs = session_outputs();
  // The premises, on the gateway's own estimate.
  auto tokens = [](const bj::value& m) { return token_counter::estimate_message_tokens(m); };
  ASSERT_LT(tokens(bj::object{{"role", "tool"}, {"content", outputs[1]}}), 500);
  ASSERT_GE(tokens(bj::object{{"role", "tool"}, {"content", outputs[2]}}), 500);
  ASSERT_EQ(token_counter::estimate_tokens(compress::headroom::normalize_whitespace(outputs[2])),
            token_counter::estimate_tokens(outputs[2]));

  struct Form {
    bool messages_form;
    const char* key;
    const char* entry_id;
    const char* model;
  } forms[] = {{true, KEY_ANTH, "e-anth", "m-anth"}, {false, KEY_CHAT_COMPRESS, "e-chat-comp", "m-chat"}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.entry_id);
    up_.reset();
    const bj::array whole = agent_session(f.messages_form);
    const std::size_t turns = outputs.size();
    for (std::size_t turn = 1; turn <= turns; ++turn) {
      bj::array history(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(1 + 2 * turn));
      const auto list_tokens = token_counter::estimate_messages_tokens(history);
      ASSERT_EQ(list_tokens < 500, turn == 1) << list_tokens;
      bj::object body{{"model", f.model}, {"max_tokens", 256}, {"messages", history}};
      auto answer = f.messages_form ? messages(f.key, body) : chat(f.key, body);
      ASSERT_EQ(answer.status, 200) << answer.body;
    }
    auto sent = up_.requests();
    ASSERT_EQ(sent.size(), turns);
    for (std::size_t t = 1; t < turns; ++t) {
      std::string_view before = messages_text(sent[t - 1].body), now = messages_text(sent[t].body);
      ASSERT_FALSE(before.empty());
      before.remove_suffix(1);  // its closing bracket
      EXPECT_TRUE(now.starts_with(before) && now[before.size()] == ',')
          << "turn " << t + 1 << " changed what turn " << t << " sent";
    }
    // What each turn added: the short grep as it came, the log without its
    // blank, the JSON compacted.
    auto last_output = [&](std::size_t t) {
      const bj::value m = sent[t].json().at("messages").as_array().back();
      return std::string(f.messages_form ? m.at("content").at(0).at("content").as_string()
                                         : m.at("content").as_string());
    };
    EXPECT_EQ(last_output(0), outputs[0]);
    EXPECT_EQ(last_output(1), outputs[1]);
    EXPECT_EQ(last_output(2), compress::headroom::normalize_whitespace(outputs[2]));
    EXPECT_LT(last_output(3).size(), outputs[3].size() / 2);
    EXPECT_TRUE(logged(std::string("Compress skipped via [") + f.entry_id + "] (reason=no_saving)"))
        << gw_->stderr_text();
  }

  records();
  auto counted = stats_rows();
  ASSERT_EQ(counted.size(), 4u);  // per entry: skipped before a profile, and standard
  for (const auto& row : counted) {
    SCOPED_TRACE(row.entry_id + "/" + row.profile_id);
    if (row.profile_id.empty()) {  // turn 1, too short
      EXPECT_EQ(row.skipped, 1);
      EXPECT_EQ(row.compressed, 0);
    } else {  // turn 2 went out as it came; 3 and 4 rewritten
      EXPECT_EQ(row.profile_id, "standard");
      EXPECT_EQ(row.skipped, 1);
      EXPECT_EQ(row.compressed, 2);
    }
  }
}

// A Responses request sent to a Responses address carries the client's body,
// not the message list compression works on: compression is not asked and
// nothing is counted. Converted to Chat Completions it is compressed and
// counted.
TEST_F(CompressProcess, ResponsesRequestsAreCompressedAndCountedOnlyWhereTheMessagesAreSent) {
  start_compressing();
  const std::string output(chat_tool_turn().at("messages").at(3).at("content").as_string());
  struct Case {
    const char* key;
    const char* entry_id;
    const char* model;
    const char* path;
    bool compressed;
  } cases[] = {{KEY_RESP_DIRECT, "e-resp-direct", "m-resp", "/v1/responses", false},
               {KEY_RESP_CONVERTED, "e-resp-converted", "m-chat", "/chat/completions", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry_id);
    up_.reset();
    bj::object body{
        {"model", c.model},
        {"input",
         bj::array{
             bj::object{{"role", "user"}, {"content", "Build it."}},
             bj::object{{"type", "function_call"}, {"call_id", "call_build"}, {"name", "build"}, {"arguments", "{}"}},
             bj::object{{"type", "function_call_output"}, {"call_id", "call_build"}, {"output", output}},
             bj::object{{"role", "assistant"}, {"content", "Built."}},
             bj::object{{"role", "user"}, {"content", "Thanks."}}}}};
    auto answer = responses(c.key, body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_EQ(up_.request_count(), 1u);
    auto sent = up_.last_request();
    EXPECT_TRUE(sent.path.ends_with(c.path)) << sent.path;
    if (c.compressed) {
      const bj::array messages = sent.json().at("messages").as_array();
      ASSERT_EQ(messages.size(), 5u);
      EXPECT_LT(messages[2].at("content").as_string().size(), output.size() * 3 / 4);
    } else {
      EXPECT_EQ(sent.json().at("input"), body.at("input"));
    }
  }
  records();
  auto counted = stats_rows();
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].entry_id, "e-resp-converted");
  EXPECT_EQ(counted[0].profile_id, "standard");
  EXPECT_EQ(counted[0].compressed, 1);
}

TEST_F(CompressProcess, SkippedRequestsTravelAsTheyCameAndAreCountedWithoutAProfile) {
  start_compressing();
  struct Case {
    const char* key;
    const char* entry_id;
    bj::object body;
    const char* reason;
  };
  const Case cases[] = {
      {KEY_ANTH, "e-anth", ask("m-anth"), "too_short"},
      {KEY_NO_COMPRESS, "e-nocomp", agent_turn(), "entry_disabled"},
      // A client of another protocol is compressed only when its entry asks.
      {KEY_OA_CHAT, "e-oa-chat", chat_tool_turn(), "entry_default_off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    up_.reset();
    const bj::object& body = c.body;
    auto answer = body.at("model") == "m-chat" ? chat(c.key, body) : messages(c.key, body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_EQ(up_.request_count(), 1u);
    EXPECT_EQ(up_.last_request().json().at("messages"), body.at("messages"));
    EXPECT_TRUE(logged(std::string("Compress skipped via [") + c.entry_id + "] (reason=" + c.reason + ")"))
        << gw_->stderr_text();
  }
  records();
  auto counted = stats_rows();
  ASSERT_EQ(counted.size(), std::size(cases));
  for (const auto& row : counted) {
    SCOPED_TRACE(row.entry_id);
    EXPECT_EQ(row.profile_id, "");
    EXPECT_EQ(row.compressed, 0);
    EXPECT_EQ(row.skipped, 1);
    EXPECT_EQ(row.before, 0);
    EXPECT_EQ(row.after, 0);
  }
  EXPECT_EQ(saved_by_compress().first, 0);
}

TEST_F(CompressProcess, EditsByAnotherProcessReachTheRunningGatewayWithinThreeSeconds) {
  start_compressing();
  bj::object body = agent_turn();
  const std::size_t original = base::json::dump(body).size();
  ASSERT_EQ(messages(KEY_ANTH, body).status, 200);
  ASSERT_LT(up_.last_request().body.size(), original);

  auto db_path = gw_->data_dir() / "stats.db";
  auto db = std::make_shared<stats::Connection>(db_path, stats::open_database_blocking(db_path));
  compress::CompressStore store(db);
  using Clock = std::chrono::steady_clock;
  // Sends the turn once the edit is three seconds old; the provider sees it
  // whole and the gateway says why.
  auto after_three_seconds = [&](Clock::time_point edited, const std::string& reason) {
    std::this_thread::sleep_until(edited + std::chrono::seconds(3));
    up_.reset();
    ASSERT_EQ(messages(KEY_ANTH, body).status, 200);
    EXPECT_EQ(up_.last_request().json().at("messages"), body.at("messages")) << reason;
    EXPECT_TRUE(logged("Compress skipped via [e-anth] (reason=" + reason + ")")) << gw_->stderr_text();
  };

  // A profile edit: the fallback profile removed behind the dashboard's back.
  db->run_blocking([](SQLite::Database& d) { d.exec("DELETE FROM compress_profiles WHERE id = 'standard'"); });
  after_three_seconds(Clock::now(), "no_profile");

  ASSERT_TRUE(std::holds_alternative<compress::CompressSettings>(
      store.update_settings_blocking(bj::object{{"enabled", false}})));
  after_three_seconds(Clock::now(), "global_off");
}

}  // namespace
}  // namespace lumaro
