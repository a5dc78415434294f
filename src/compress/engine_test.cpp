#include "compress/engine.h"

#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>
#include <vector>

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "base/json.h"
#include "fakes/agent_session.h"
#include "fakes/eventually.h"
#include "fakes/run_coro.h"
#include "stats/test_support.h"

namespace lumaro::compress {
namespace {

namespace bj = boost::json;
using stats::testing_support::TempDir;
using stats::testing_support::utc;
using stats::testing_support::UtcClock;

// n characters of the assistant's prose (then the user's, in turn), the last
// a trailing blank that standard trims: about n / 3.5 tokens.
bj::array prose_messages(std::size_t chars, std::size_t count = 1) {
  bj::array messages;
  for (std::size_t i = 0; i < count; ++i)
    messages.push_back(
        bj::object{{"role", i % 2 ? "user" : "assistant"}, {"content", std::string(chars - 1, 'a') + " "}});
  return messages;
}

stats::Entry entry(std::int64_t compress_enabled = 1, std::string protocol = "anthropic") {
  stats::Entry e;
  e.id = "e1";
  e.protocol = std::move(protocol);
  e.compress_enabled = compress_enabled;
  return e;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_->init_blocking(true);
    Capabilities caps;
    caps.text_compression = true;
    caps.length_prediction = true;
    runtime_.set_capabilities(caps);
    runtime_.initialize_subsystems();
  }

  // The result, once its hourly count is written too.
  CompressResult run(const stats::Entry& e, std::string_view label, const bj::array& messages) {
    auto result = fakes::run_coro(engine_->compress(e, label, messages, "m"));
    engine_->wait_for_stats_blocking();
    return result;
  }
  std::int64_t scalar(const std::string& sql) {
    return db_->run_blocking([&](SQLite::Database& db) {
      SQLite::Statement q(db, sql);
      return q.executeStep() ? q.getColumn(0).getInt64() : -1;
    });
  }
  void exec(const std::string& sql) {
    db_->run_blocking([&](SQLite::Database& db) { db.exec(sql); });
  }

  TempDir dir_;
  UtcClock clock_{utc(2026, 3, 1, 9, 30)};
  int calls_ = 0;
  headroom::CompressOptions last_options_;
  std::string thread_name_;  // of the last library call
  std::optional<headroom::Compressed> scripted_;
  // The scripted result's messages are then copies constructed from the
  // incoming ones, in their storage, as a library may build them.
  bool scripted_copies_input_ = false;
  CompressRuntime runtime_{HubEnvironment{}, [this](const bj::array& m, const headroom::CompressOptions& o,
                                                    const headroom::CompressConfig*) {
                             ++calls_;
                             last_options_ = o;
                             char name[16] = {};
                             pthread_getname_np(pthread_self(), name, sizeof name);
                             thread_name_ = name;
                             if (scripted_ && scripted_copies_input_)
                               return headroom::Compressed{bj::array(m),
                                                           scripted_->tokens_before,
                                                           scripted_->tokens_after,
                                                           scripted_->tokens_saved,
                                                           scripted_->compression_ratio,
                                                           scripted_->transforms};
                             if (scripted_) return *scripted_;
                             return headroom::compress(m, o, nullptr);
                           }};
  std::shared_ptr<stats::Connection> db_ =
      std::make_shared<stats::Connection>(dir_ / "stats.db", stats::open_database_blocking(dir_ / "stats.db"));
  std::shared_ptr<CompressStore> store_ = std::make_shared<CompressStore>(db_, clock_);
  std::map<std::string, std::string> categories_ = {{"agg", "aggressive"}, {"quiet", "off"}, {"gone", "deleted"}};
  std::shared_ptr<CompressEngine> engine_ = std::make_shared<CompressEngine>(
      store_, runtime_, clock_, [this](std::string_view id) -> std::optional<std::string> {
        auto it = categories_.find(std::string(id));
        if (it == categories_.end()) return std::nullopt;
        return it->second;
      });
};

TEST_F(EngineTest, DecisionTable) {
  auto long_prompt = prose_messages(4000);
  auto short_prompt = prose_messages(1727);  // 4 + 493 = 497 tokens: under 500
  struct Case {
    stats::Entry entry;
    const char* label;
    const bj::array* messages;
    bool compress;
    const char* expect;  // skip reason or profile
  } cases[] = {
      {entry(), "classifier", &long_prompt, false, "classifier_request"},
      {entry(), "classifier_backup", &long_prompt, false, "classifier_request"},
      {entry(), "classification", &long_prompt, false, "classifier_request"},
      {entry(), "classifications", &long_prompt, true, "standard"},
      {entry(0), "", &long_prompt, false, "entry_disabled"},
      {entry(-1, "openai"), "", &long_prompt, false, "entry_default_off"},
      {entry(1, "openai"), "", &long_prompt, true, "standard"},
      {entry(-1, "anthropic"), "", &long_prompt, true, "standard"},
      {entry(), "cat_agg", &short_prompt, false, "too_short"},
      {entry(), "cat_agg", &long_prompt, true, "aggressive"},
      {entry(), "cache_cat_agg", &long_prompt, true, "aggressive"},
      {entry(), "semcache_cat_agg", &long_prompt, true, "standard"},
      {entry(), "cat_quiet", &long_prompt, false, "profile_off"},
      {entry(), "cat_gone", &long_prompt, true, "standard"},
      {entry(), "cat_unknown", &long_prompt, true, "standard"},
  };
  for (const auto& c : cases) {
    auto d = engine_->decide_blocking(c.entry, c.label, *c.messages, "m");
    EXPECT_EQ(d.should_compress, c.compress) << c.label << " " << c.entry.protocol;
    EXPECT_EQ(d.should_compress ? d.profile_id : d.skip_reason, c.expect) << c.label << " " << c.entry.protocol;
  }

  exec("DELETE FROM compress_profiles WHERE id = 'standard'");
  engine_->invalidate_cache();
  EXPECT_EQ(engine_->decide_blocking(entry(), "cat_gone", long_prompt, "m").skip_reason, "no_profile");
  store_->update_settings_blocking(*base::json::parse_object(R"({"enabled": false})"));
  engine_->invalidate_cache();
  EXPECT_EQ(engine_->decide_blocking(entry(), "", long_prompt, "m").skip_reason, "global_off");
}

// Refusals on the switches alone are decided from a fresh settings snapshot
// without the pool; they answer and count exactly as the pool's road does,
// and a snapshot due for its check goes back to the pool, which sees edits.
TEST_F(EngineTest, SwitchRefusalsFromAFreshSnapshotAnswerAndCountAsThePoolDoes) {
  auto messages = prose_messages(4000);
  struct Case {
    stats::Entry entry;
    const char* label;
    const char* reason;
  } cases[] = {
      {entry(0), "", "entry_disabled"},
      {entry(-1, "openai"), "", "entry_default_off"},
      {entry(), "classifier", "classifier_request"},
  };
  int counted = 0;
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {  // the second one from the snapshot
      auto r = run(c.entry, c.label, messages);
      EXPECT_TRUE(r.skipped) << c.reason;
      EXPECT_EQ(r.skip_reason, c.reason);
      EXPECT_TRUE(r.messages.empty()) << c.reason;  // the caller sends its own
      EXPECT_EQ(scalar("SELECT requests_skipped FROM compress_stats WHERE entry_id = 'e1'"), ++counted) << c.reason;
    }
  }
  EXPECT_EQ(calls_, 0);

  auto other = std::make_shared<stats::Connection>(dir_ / "stats.db", stats::open_database_blocking(dir_ / "stats.db"));
  clock_.advance(0.5);
  CompressStore(other, clock_).update_settings_blocking(*base::json::parse_object(R"({"enabled": false})"));
  EXPECT_EQ(run(entry(0), "", messages).skip_reason, "entry_disabled") << "the snapshot is still fresh";
  clock_.advance(CompressEngine::CHANGE_CHECK_INTERVAL - 0.5);
  EXPECT_EQ(run(entry(0), "", messages).skip_reason, "global_off");
}

TEST_F(EngineTest, ProfilesChooseWhatTheLibraryIsAskedFor) {
  auto messages = prose_messages(4000, 8);
  auto settings = store_->get_settings_blocking();
  engine_->execute(messages, "m", settings, *store_->get_profile_blocking("aggressive"));
  EXPECT_EQ(last_options_.protect_recent, 6);
  EXPECT_EQ(last_options_.min_tokens, 200);
  EXPECT_EQ(last_options_.target_ratio, 0.3);
  EXPECT_TRUE(last_options_.compress_user_messages);
  EXPECT_FALSE(last_options_.per_message);

  // standard: message by message, the global values and no ratio, however
  // long the question (a predicted ratio would depend on the latest question
  // and change earlier messages from one turn to the next).
  engine_->execute(messages, "m", settings, *store_->get_profile_blocking("standard"));
  EXPECT_TRUE(last_options_.per_message);
  EXPECT_EQ(last_options_.protect_recent, 4);
  EXPECT_EQ(last_options_.min_tokens, 500);
  EXPECT_EQ(last_options_.target_ratio, std::nullopt);
  EXPECT_FALSE(runtime_.predictor().predict(prose_messages(40000, 3), "m").estimated_tokens);
  EXPECT_FALSE(last_options_.compress_user_messages);

  // A profile of one's own without a ratio is message by message too; its
  // lower minimum would let a message be rewritten only once the list passed
  // the global one, so the global minimum is its floor.
  store_->create_profile_blocking(
      *base::json::parse_object(R"({"id": "lean", "display_name": "Lean", "min_tokens_override": 200})"));
  auto lean = store_->get_profile_blocking("lean");
  ASSERT_TRUE(lean);
  engine_->execute(messages, "m", settings, *lean);
  EXPECT_TRUE(last_options_.per_message);
  EXPECT_EQ(last_options_.min_tokens, 500);

  runtime_.set_capabilities(Capabilities{});
  EXPECT_EQ(engine_->execute(messages, "m", settings, *store_->get_profile_blocking("standard")).skip_reason,
            "compression_unavailable");
}

TEST_F(EngineTest, SkipsAreCountedWithoutAProfileAndCompressionsWithTheirTokens) {
  auto messages = prose_messages(4000);
  auto skipped = run(entry(0), "", messages);
  EXPECT_TRUE(skipped.skipped);
  EXPECT_TRUE(skipped.messages.empty());
  EXPECT_EQ(scalar("SELECT requests_skipped FROM compress_stats WHERE profile_id = '' AND entry_id = 'e1'"), 1);

  scripted_ = headroom::Compressed{prose_messages(100), 1000, 640, 360, 0.36, {"x"}};
  auto done = run(entry(), "", messages);
  EXPECT_FALSE(done.skipped);
  EXPECT_EQ(done.profile_id, "standard");
  EXPECT_EQ(done.tokens_saved, 360);
  EXPECT_EQ(scalar("SELECT tokens_before - tokens_after FROM compress_stats WHERE profile_id = 'standard'"), 360);
}

// A result that is not skipped is what the front ends send; one that would
// reach the provider unchanged is skipped and counted so. Message by message
// (standard) a rewrite goes out even when it saves no whole token; a lossy
// profile's must save one.
TEST_F(EngineTest, OnlyWhatGoesOutRewrittenCountsAsCompressed) {
  // One trailing blank: 2001 and 2000 characters are both 571 tokens.
  const bj::array trailing_blank{bj::object{{"role", "assistant"}, {"content", std::string(2000, 'a') + " "}}};
  const bj::array trimmed{bj::object{{"role", "assistant"}, {"content", std::string(2000, 'a')}}};
  struct Case {
    const char* name;
    const char* label;
    bj::array messages;
    bool skipped;
  } cases[] = {
      // The list reaches the threshold, none of its messages does.
      {"standard, short messages", "", prose_messages(1000, 3), true},
      {"standard, no whole token saved", "", trailing_blank, false},
      {"aggressive, no whole token saved", "cat_agg", trailing_blank, true},
  };
  for (const auto& c : cases) {
    auto result = run(entry(), c.label, c.messages);
    EXPECT_EQ(result.skipped, c.skipped) << c.name;
    EXPECT_EQ(result.skip_reason, c.skipped ? "no_saving" : "") << c.name;
    if (!c.skipped) {
      EXPECT_EQ(result.messages, trimmed) << c.name;
      EXPECT_EQ(result.tokens_saved, 0) << c.name;
    }
  }
  EXPECT_EQ(scalar("SELECT requests_compressed FROM compress_stats WHERE profile_id = 'standard'"), 1);
  EXPECT_EQ(scalar("SELECT requests_skipped FROM compress_stats WHERE profile_id = 'standard'"), 1);
  EXPECT_EQ(scalar("SELECT requests_compressed FROM compress_stats WHERE profile_id = 'aggressive'"), 0);
  EXPECT_EQ(scalar("SELECT requests_skipped FROM compress_stats WHERE profile_id = 'aggressive'"), 1);
}

TEST_F(EngineTest, ABusyDatabaseDelaysTheCountNotTheRequest) {
  auto other = std::make_shared<stats::Connection>(dir_ / "stats.db", stats::open_database_blocking(dir_ / "stats.db"));
  engine_->get_settings_blocking();  // read before the database is locked
  std::unique_ptr<SQLite::Transaction> held;
  other->run_blocking([&](SQLite::Database& db) {
    held = std::make_unique<SQLite::Transaction>(db, SQLite::TransactionBehavior::IMMEDIATE);
  });
  // Another process holds the write lock: the request still gets its result.
  auto result = fakes::run_coro(engine_->compress(entry(), "", prose_messages(4000), "m"));
  EXPECT_FALSE(result.skipped);
  other->run_blocking([&](SQLite::Database&) { held->commit(); });
  engine_->wait_for_stats_blocking();
  EXPECT_EQ(scalar("SELECT requests_compressed FROM compress_stats WHERE profile_id = 'standard'"), 1);
}

TEST_F(EngineTest, ResultCacheServesCopiesForFiveMinutes) {
  auto messages = prose_messages(4000);
  scripted_ = headroom::Compressed{prose_messages(100), 1000, 640, 360, 0.36, {"x"}};
  auto first = run(entry(), "", messages);
  first.messages.clear();  // must not reach the cached copy
  clock_.advance(299);
  auto second = run(entry(), "", messages);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(second.messages, prose_messages(100));
  EXPECT_EQ(scalar("SELECT requests_compressed FROM compress_stats WHERE profile_id = 'standard'"), 2);
  clock_.advance(2);
  run(entry(), "", messages);
  EXPECT_EQ(calls_, 2);
  // Another profile is another key.
  run(entry(), "cat_agg", messages);
  EXPECT_EQ(calls_, 3);
}

// A request's body lives in an arena that ends with the request, and
// JSON copied out of it by construction still points there. A result kept
// in the cache must not: served again after the arena is gone, it would be
// read from freed memory (AddressSanitizer stops the test).
TEST_F(EngineTest, ACachedResultOutlivesTheArenaOfItsRequest) {
  const std::string body = base::json::dump(bj::object{{"messages", prose_messages(4000, 3)}});
  scripted_ = headroom::Compressed{{}, 1000, 640, 360, 0.36, {"x"}};
  scripted_copies_input_ = true;
  {
    bj::monotonic_resource arena;
    bj::value request = bj::parse(body, &arena);
    EXPECT_FALSE(run(entry(), "", request.at("messages").as_array()).skipped);
  }
  auto again = run(entry(), "", base::json::parse(body)->at("messages").as_array());
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(again.messages, prose_messages(4000, 3));
}

TEST_F(EngineTest, ResultKeyFollowsTheDataNotItsMemberOrder) {
  auto a = *base::json::parse(R"([{"role":"user","content":"say \"hi\"","n":1.5}])");
  auto reordered = *base::json::parse(R"([{"n":1.5,"content":"say \"hi\"","role":"user"}])");
  EXPECT_EQ(result_cache_key(a.as_array(), "standard"), result_cache_key(reordered.as_array(), "standard"));
  EXPECT_TRUE(result_cache_key(a.as_array(), "standard").ends_with(":standard"));
  for (const char* other :
       {R"([{"role":"user","content":"say \"hi!\"","n":1.5}])", R"([{"role":"user","content":"say \"hi\"","n":1.25}])",
        R"([{"role":"user","content":"say \"hi\"","n":"1.5"}])",
        R"([{"role":"user","content":"say \"hi\""},{"n":1.5}])"})
    EXPECT_NE(result_cache_key(a.as_array(), "standard"),
              result_cache_key(base::json::parse(other)->as_array(), "standard"))
        << other;
}

TEST_F(EngineTest, TheLibraryRunsOnThreadsNamedForCompression) {
  run(entry(), "", prose_messages(4000));
  EXPECT_TRUE(thread_name_ == "compress-1" || thread_name_ == "compress-2") << thread_name_;
}

// Tool outputs of an agent's session: a build log with one error, a JSON
// answer, a numbered file read, a listing and a diff.
std::vector<std::string> session_outputs() {
  std::string build;
  for (int i = 0; i < 200; ++i) {
    build += "[" + std::to_string(i) + "/200] Building CXX object src/x/CMakeFiles/x.dir/f" + std::to_string(i) +
             ".cpp.o   \n";
    if (i == 120)
      build += "src/x/f120.cpp:42:13: error: 'bar' was not declared in this scope\n   42 |   bar();\n      |   ^~~\n";
  }
  bj::array rows;
  for (int i = 0; i < 120; ++i) rows.push_back(bj::object{{"id", i}, {"name", "user " + std::to_string(i)}});
  std::string read;
  for (int i = 1; i <= 300; ++i) read += fmt::format("{:6}\t  int v{} = {};\n", i, i, i);
  std::string listing = "total 12\n";
  for (int i = 0; i < 80; ++i)
    listing += fmt::format("-rw-r--r--  1 dev  dev  {:6} Dec 15 03:56 file{}.txt\n", i * 37, i);
  std::string diff = "diff --git a/a.txt b/a.txt\n@@ -1,3 +1,3 @@\n keep\n \n-old\n+new\n";
  for (int i = 0; i < 100; ++i)
    diff += "@@ -" + std::to_string(10 * i + 20) + ",2 +" + std::to_string(10 * i + 20) + ",2 @@\n x  \n-a" +
            std::to_string(i) + "\n+b" + std::to_string(i) + "\n";
  return {build, base::json::dump_indented(bj::object{{"rows", rows}}, 2), read, listing, diff};
}

bj::array session(bool messages_protocol) {
  return fakes::agent_session("Fix the build, please.", session_outputs(), "Looking.  \n", messages_protocol);
}

// The session replayed as an agent sends it, the whole history each turn.
// Under standard every message goes out the same on every turn it is part
// of. A lossy profile cuts an old tool output once, on the turn it leaves the
// protected tail, and sends that form on every later turn; nothing else
// changes, so the provider's cached prefix is broken once per cut at most.
TEST_F(EngineTest, EachMessageGoesOutTheSameOnEveryTurn) {
  categories_["cons"] = "conservative";
  struct Case {
    const char* label;
    std::size_t protect;  // the profile's protected tail
  } cases[] = {{"cat_cons", 8}, {"", 4}, {"cat_agg", 6}};
  for (bool messages_protocol : {true, false})
    for (const auto& c : cases) {
      const bj::array whole = session(messages_protocol);
      std::vector<std::optional<bj::value>> sent(whole.size());
      std::vector<int> changes(whole.size(), 0);
      bool cut = false;
      for (std::size_t end = 3; end <= whole.size(); end += 2) {
        bj::array turn(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(end));
        auto result = run(entry(), c.label, turn);
        EXPECT_FALSE(result.skipped) << c.label << " turn " << end << ": " << result.skip_reason;
        const bj::array& out = result.skipped ? turn : result.messages;
        ASSERT_EQ(out.size(), turn.size());
        for (const auto& t : result.transforms_applied) cut = cut || t == headroom::HEAD_TAIL;
        for (std::size_t i = 0; i < end; ++i) {
          if (sent[i] && out[i] != *sent[i]) {
            ++changes[i];
            // Only on the turn the message left the tail: the one before
            // had it inside, this one has it outside.
            EXPECT_TRUE(end - 2 - i <= c.protect && end - i > c.protect)
                << c.label << " message " << i << " changed at turn " << end;
          }
          sent[i] = out[i];
        }
      }
      for (std::size_t i = 0; i < whole.size(); ++i)
        EXPECT_LE(changes[i], std::string_view(c.label).empty() ? 0 : 1) << c.label << " message " << i;
      // The lossy profiles did cut, and kept the build's error.
      EXPECT_EQ(cut, !std::string_view(c.label).empty()) << c.label;
      std::string first_output = bj::serialize(*sent[2]);
      EXPECT_NE(first_output.find("error: 'bar' was not declared in this scope"), std::string::npos) << c.label;
    }
}

// Counts of calls finishing together share a delayed write; none is lost
// or written twice.
TEST_F(EngineTest, CountsOfConcurrentCallsAreWrittenOnceEach) {
  const auto messages = prose_messages(10);
  constexpr int THREADS = 4, CALLS = 50;
  std::vector<std::thread> callers;
  for (int t = 0; t < THREADS; ++t) {
    callers.emplace_back([&, t] {
      const stats::Entry refused = entry(t % 2 == 0 ? 0 : -1, "openai");
      for (int i = 0; i < CALLS; ++i) fakes::run_coro(engine_->compress(refused, "", messages, "m"));
    });
  }
  for (auto& c : callers) c.join();
  // Nobody waits: the delayed writer alone must bring them in.
  const char* skipped = "SELECT COALESCE(SUM(requests_skipped), 0) FROM compress_stats WHERE entry_id = 'e1'";
  fakes::eventually([&] { return scalar(skipped) == THREADS * CALLS; }, 3);
  EXPECT_EQ(scalar(skipped), THREADS * CALLS);
  engine_->wait_for_stats_blocking();
  EXPECT_EQ(scalar(skipped), THREADS * CALLS);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM compress_stats WHERE entry_id = 'e1'"), 1);
}

TEST_F(EngineTest, TheOldestResultLeavesAFullCache) {
  scripted_ = headroom::Compressed{prose_messages(10), 1000, 640, 360, 0.36, {}};
  for (std::size_t i = 0; i <= CompressEngine::RESULT_CACHE_MAX; ++i) {
    run(entry(), "", prose_messages(4000 + i));
    clock_.advance(0.01);
  }
  int before = calls_;
  run(entry(), "", prose_messages(4000 + CompressEngine::RESULT_CACHE_MAX));  // newest: cached
  EXPECT_EQ(calls_, before);
  run(entry(), "", prose_messages(4001));  // second oldest: still cached
  EXPECT_EQ(calls_, before);
  run(entry(), "", prose_messages(4000));  // oldest: evicted
  EXPECT_EQ(calls_, before + 1);
}

TEST_F(EngineTest, InflationGuardRevertsGrownResultsOnlyWhenOn) {
  auto messages = prose_messages(4000);
  scripted_ = headroom::Compressed{prose_messages(10), 1000, 1100, -100, -0.1, {}};
  auto guarded = run(entry(), "", messages);
  EXPECT_TRUE(guarded.skipped);
  EXPECT_EQ(guarded.skip_reason, "inflation_guard");
  EXPECT_TRUE(guarded.messages.empty());  // reverted: the caller sends its own

  // Without the guard a grown result is not sent either (the front ends send
  // only what the engine does not skip), so it is not counted compressed.
  store_->update_settings_blocking(*base::json::parse_object(R"({"inflation_guard": false})"));
  engine_->invalidate_cache();
  auto unguarded = run(entry(), "", messages);
  EXPECT_TRUE(unguarded.skipped);
  EXPECT_EQ(unguarded.skip_reason, "no_saving");
  run(entry(), "", messages);
  EXPECT_EQ(calls_, 3) << "a result that saved nothing was cached";
  EXPECT_EQ(scalar("SELECT requests_compressed FROM compress_stats WHERE profile_id = 'standard'"), 0);

  scripted_ = headroom::Compressed{prose_messages(10), 0, 0, 5, 0, {}};
  EXPECT_EQ(run(entry(), "", messages).skip_reason, "zero_tokens_before");
}

TEST_F(EngineTest, EditsByAnotherConnectionArriveWithinThreeSeconds) {
  auto messages = prose_messages(4000);
  EXPECT_FALSE(run(entry(), "", messages).skipped);
  auto other = std::make_shared<stats::Connection>(dir_ / "stats.db", stats::open_database_blocking(dir_ / "stats.db"));
  CompressStore elsewhere(other, clock_);
  clock_.advance(0.5);
  elsewhere.update_settings_blocking(*base::json::parse_object(R"({"enabled": false})"));
  clock_.advance(2.0);
  EXPECT_FALSE(run(entry(), "", messages).skipped) << "checked more often than every 3 s";
  clock_.advance(1.0);
  EXPECT_EQ(run(entry(), "", messages).skip_reason, "global_off");

  elsewhere.update_settings_blocking(*base::json::parse_object(R"({"enabled": true})"));
  elsewhere.update_profile_blocking("standard", *base::json::parse_object(R"({"protect_recent_override": 7})"));
  clock_.advance(3.0);
  EXPECT_FALSE(run(entry(), "", messages).skipped);
  EXPECT_EQ(last_options_.protect_recent, 7);
}

class AdapterTest : public ::testing::Test {
 protected:
  static CapabilitiesPtr text_caps(bool image = false) {
    Capabilities c;
    c.text_compression = true;
    c.image_compression = image;
    return std::make_shared<const Capabilities>(c);
  }
};

TEST_F(AdapterTest, UninitialisedOrWithoutTextCompressionSkips) {
  auto messages = prose_messages(100);
  HeadroomClient client;
  EXPECT_EQ(client.compress(messages, "", {}).skip_reason, "headroom_not_initialized");
  client.initialize(std::make_shared<const Capabilities>());
  EXPECT_EQ(client.compress(messages, "", {}).skip_reason, "headroom_not_initialized");
  EXPECT_EQ(client.get_version(), "");
  client.initialize(text_caps());
  EXPECT_EQ(client.compress({}, "", {}).skip_reason, "empty_messages");
  EXPECT_EQ(client.get_version(), std::string(headroom::version()));
}

TEST_F(AdapterTest, LibraryFailuresBecomeSkipsAndEmptyCountsTryTheFallback) {
  HeadroomClient throwing([](auto&&...) -> headroom::Compressed { throw std::out_of_range("boom"); });
  throwing.initialize(text_caps());
  auto failed = throwing.compress(prose_messages(10), "", {});
  EXPECT_EQ(failed.skip_reason, "error:std::out_of_range");
  EXPECT_EQ(failed.messages, prose_messages(10));

  HeadroomClient client([](auto&&...) { return headroom::Compressed{}; });
  client.initialize(text_caps());
  bj::array pretty;
  for (int i = 0; i < 200; ++i) pretty.push_back(bj::object{{"key", i}});
  std::string json_text = base::json::dump_indented(pretty, 4);
  auto messages = prose_messages(150, 6);
  messages[0] = bj::object{{"role", "tool"}, {"content", json_text}};
  messages[1] = bj::object{{"role", "assistant"}, {"content", std::string(150, 'b')}};
  AdapterCall call;
  call.min_tokens = 100;
  auto fallback = client.compress(messages, "", call);
  EXPECT_FALSE(fallback.skipped);
  EXPECT_EQ(fallback.transforms_applied, std::vector<std::string>{"smartcrusher_fallback"});
  EXPECT_EQ(fallback.messages[0].as_object().at("content").as_string(), base::json::dump(pretty));
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(fallback.messages[i], messages[i]);

  // A tool text the crusher barely shortens (under 5 %) changes nothing.
  messages[0] = bj::object{{"role", "tool"}, {"content", std::string(4800, 'x') + std::string(200, '\n')}};
  EXPECT_EQ(client.compress(messages, "", call).skip_reason, "headroom_internal_failure");
}

TEST_F(AdapterTest, TokenEstimateCountsTextContentOnly) {
  auto messages = *base::json::parse(R"([{"role":"user","content":"0123456789"},
      {"role":"user","content":[{"type":"text","text":"abcde"},{"type":"image","source":{}}]}])");
  EXPECT_EQ(adapter_token_estimate(messages.as_array()), 5);
}

TEST_F(AdapterTest, ImageStepAddsTheDetailSavingAndNeverGoesBelowZero) {
  auto images = *base::json::parse(R"([{"role":"user","content":[
      {"type":"image_url","image_url":{"url":"a","detail":"high"}},
      {"type":"image_url","image_url":{"url":"b","detail":"high"}}]}])");
  CompressResult r;
  r.messages = images.as_array();
  r.tokens_before = 5000;
  r.tokens_after = 4000;
  r.tokens_saved = 1000;
  auto lowered = compress_image_in_result(r);
  EXPECT_EQ(lowered.tokens_saved, 3040);
  EXPECT_EQ(lowered.tokens_after, 1960);
  EXPECT_EQ(lowered.transforms_applied, std::vector<std::string>{"image_compression"});

  r.tokens_before = 1500;
  r.tokens_after = 1500;
  r.tokens_saved = 0;
  auto floor = compress_image_in_result(r);
  EXPECT_EQ(floor.tokens_after, 0);
  EXPECT_EQ(floor.tokens_saved, 1500);

  auto anthropic = *base::json::parse(R"([{"role":"user","content":[{"type":"image","source":{"data":"x"}}]}])");
  r.messages = anthropic.as_array();
  auto unchanged = compress_image_in_result(r);
  EXPECT_EQ(unchanged.tokens_saved, 0);
  EXPECT_TRUE(unchanged.transforms_applied.empty());
}

TEST(LengthPredictorTest, RatioLadder) {
  struct Case {
    std::int64_t tokens;
    std::optional<double> ratio;
  } cases[] = {{10001, 0.3}, {10000, 0.5}, {5001, 0.5},         {5000, 0.7},      {2001, 0.7},
               {2000, 0.85}, {501, 0.85},  {500, std::nullopt}, {0, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(LengthPredictor::suggest_target_ratio({true, c.tokens}), c.ratio) << c.tokens;
  EXPECT_EQ(LengthPredictor::suggest_target_ratio({false, 20000}), std::nullopt);
}

TEST(ResultTest, DictRoundTripAndDefaults) {
  CompressResult r = CompressResult::skip(prose_messages(3), "too_short");
  r.transforms_applied = {"a"};
  r.latency_ms = 1.5;
  EXPECT_EQ(CompressResult::from_dict(r.to_dict()), r);
  auto empty = CompressResult::from_dict({});
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_FALSE(empty.skipped);
}

}  // namespace
}  // namespace lumaro::compress
