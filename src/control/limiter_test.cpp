#include "control/limiter.h"

#include "base/json.h"
#include "control/control_testing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <map>

namespace lumaro::control {
namespace {

namespace asio = boost::asio;
using testing::settle;
using testing::spawn;

// Providers and the models they list, for the expansion of plain model names.
LimiterConfig config_with(PerModelLimits per_model, std::map<std::string, std::vector<std::string>> listing = {},
                          std::vector<LocalProvider> local = {}, std::vector<std::string> roles = {}) {
  LimiterConfig c;
  c.per_model = std::move(per_model);
  c.providers_for_model = [listing](std::string_view model) {
    std::vector<std::string> out;
    for (const auto& [provider, models] : listing)
      for (const auto& m : models)
        if (m == model) out.push_back(provider);
    return out;
  };
  c.local_providers = std::move(local);
  c.role_models = std::move(roles);
  return c;
}

// A /props endpoint per URL; counts the calls.
struct FakeProps {
  std::map<std::string, PropsAnswer> answers;
  std::vector<std::string> calls;

  PropsFetch fetch() {
    return [this](std::string url, double) -> asio::awaitable<PropsAnswer> {
      calls.push_back(url);
      auto it = answers.find(url);
      co_return it != answers.end() ? it->second : PropsAnswer{0, "", "connection refused"};
    };
  }
};

std::map<std::string, int> caps(const ConcurrencyLimiter& limiter) {
  std::map<std::string, int> out;
  for (const auto& s : limiter.get_all_status()) out[s.key.str()] = s.max_concurrent;
  return out;
}

struct LimiterTest : ::testing::Test {
  asio::io_context io;
  base::FakeClock clock;
  FakeProps props;
  ConcurrencyLimiter limiter{props.fetch(), clock};

  void configure(const LimiterConfig& c) {
    auto t = spawn(io, limiter.configure(c));
    settle(io);
    ASSERT_TRUE(t->done && !t->error);
  }
  void ensure_synced(const LimiterConfig& c) {
    auto t = spawn(io, limiter.ensure_synced(c));
    settle(io);
    ASSERT_TRUE(t->done && !t->error);
  }
};

TEST_F(LimiterTest, ExpandsKeysToProviderSlots) {
  struct Case {
    const char* name;
    PerModelLimits per_model;
    std::map<std::string, int> expected;
  };
  const std::map<std::string, std::vector<std::string>> listing = {{"p1", {"m1"}}, {"p2", {"m1", "m2"}}};
  const Case cases[] = {
      {"plain name at every listing provider", {{"m1", 3}}, {{"p1:m1", 3}, {"p2:m1", 3}}},
      {"provider key needs no listing", {{"p1::m2", 5}}, {{"p1:m2", 5}}},
      {"unlisted model keeps its own name", {{"m9", 4}}, {{"m9", 4}}},
      {"later plain entry wins", {{"p1::m1", 5}, {"m1", 3}}, {{"p1:m1", 3}, {"p2:m1", 3}}},
      {"later provider entry wins", {{"m1", 3}, {"p1::m1", 5}}, {{"p1:m1", 5}, {"p2:m1", 3}}},
      {"model names keep their colons", {{"p1::qwen3:8b", 1}}, {{"p1:qwen3:8b", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConcurrencyLimiter fresh{props.fetch(), clock};
    auto t = spawn(io, fresh.configure(config_with(c.per_model, listing)));
    settle(io);
    ASSERT_TRUE(t->done && !t->error);
    EXPECT_EQ(caps(fresh), c.expected);
  }
}

TEST_F(LimiterTest, ProviderLookupFailureCountsAsNoProvider) {
  auto c = config_with({{"m1", 3}});
  c.providers_for_model = [](std::string_view) -> std::vector<std::string> { throw std::runtime_error("boom"); };
  configure(c);
  EXPECT_EQ(caps(limiter), (std::map<std::string, int>{{"m1", 3}}));
}

TEST_F(LimiterTest, ReconfigureResizesInPlaceAndKeepsUnmentionedSlots) {
  const std::map<std::string, std::vector<std::string>> listing = {{"p1", {"m1", "m2"}}};
  configure(config_with({{"m1", 3}, {"m2", 2}}, listing));
  ModelSlot* before = limiter.find(make_slot_key("m1", "", "p1"));

  testing::LogCapture log("lumaro.limiter");
  ensure_synced(config_with({{"m1", 5}}, listing));
  EXPECT_EQ(limiter.find(make_slot_key("m1", "", "p1")), before);
  EXPECT_EQ(caps(limiter), (std::map<std::string, int>{{"p1:m1", 5}, {"p1:m2", 2}}));
  EXPECT_TRUE(log.contains("Update p1:m1: 3 → 5 concurrent"));
}

TEST_F(LimiterTest, EnsureSyncedWithTheSameMappingDoesNothing) {
  auto c = config_with({{"m1", 3}}, {}, {{"local", "http://127.0.0.1:8080/v1", ""}});
  configure(c);
  limiter.set_slot("m1", "", 7);  // a change the same mapping must not undo
  ensure_synced(c);
  EXPECT_EQ(limiter.find(make_slot_key("m1"))->max_concurrent(), 7);
  EXPECT_EQ(props.calls.size(), 1u);
}

// The mapping of one configuration snapshot, shared by its requests: held
// by the limiter after the first sync, yet never hiding a mapping that
// another configure asked for since.
TEST_F(LimiterTest, SharedMappingSyncsOnceAndYieldsToALaterConfigure) {
  auto shared = std::make_shared<const LimiterConfig>(config_with({{"m1", 3}}));
  auto sync_shared = [&] {
    auto t = spawn(io, limiter.ensure_synced(shared));
    settle(io);
    ASSERT_TRUE(t->done && !t->error);
  };
  sync_shared();
  EXPECT_EQ(caps(limiter), (std::map<std::string, int>{{"m1", 3}}));

  configure(config_with({{"m1", 5}}));  // start-up or the status page, with a mapping of their own
  EXPECT_EQ(caps(limiter), (std::map<std::string, int>{{"m1", 5}}));
  ensure_synced(*shared);
  EXPECT_EQ(caps(limiter), (std::map<std::string, int>{{"m1", 3}}));

  configure(config_with({{"m1", 5}}));
  sync_shared();
  EXPECT_EQ(caps(limiter), (std::map<std::string, int>{{"m1", 3}}));
}

TEST_F(LimiterTest, RoleModelsGetSlotsWithoutAMappingEntry) {
  const std::map<std::string, std::vector<std::string>> listing = {{"p1", {"flash"}}, {"p2", {"flash"}}};
  configure(config_with({{"p1::flash", 4}}, listing, {}, {"flash", "classifier", ""}));
  EXPECT_EQ(caps(limiter), (std::map<std::string, int>{{"p1:flash", 4}, {"p2:flash", 2}, {"classifier", 2}}));
}

TEST_F(LimiterTest, LocalProviderCapacityClampsTheLimit) {
  props.answers["http://127.0.0.1:8080/props"] = {200, R"({"total_slots": 2})", ""};
  const LocalProvider local{"local", "http://127.0.0.1:8080/v1/", ""};
  testing::LogCapture log("lumaro.limiter");
  configure(config_with({{"m1", 8}}, {{"local", {"m1"}}}, {local}, {"m1"}));
  EXPECT_EQ(caps(limiter), (std::map<std::string, int>{{"local:m1", 2}}));
  EXPECT_TRUE(log.contains("Local LLM 'local' 仅支持 2 个并发槽位，用户配置 8 超出，自动钳位为 2"));
}

TEST_F(LimiterTest, CapacityIsCachedForFiveMinutesAndFailuresAreNot) {
  const LocalProvider up{"up", "http://up/v1", ""};
  const LocalProvider down{"down", "", "http://down/"};
  props.answers["http://up/props"] = {200, R"({"total_slots": 1})", ""};
  auto c = config_with({{"m1", 8}}, {{"up", {"m1"}}, {"down", {"m1"}}}, {up, down});

  testing::LogCapture log("lumaro.limiter");
  configure(c);
  EXPECT_EQ(caps(limiter), (std::map<std::string, int>{{"down:m1", 8}, {"up:m1", 1}}));
  EXPECT_TRUE(log.contains("Failed to query llama-server capacity at http://down/props: connection refused"));

  configure(c);
  EXPECT_EQ(props.calls, (std::vector<std::string>{"http://up/props", "http://down/props", "http://down/props"}));

  clock.advance(300);
  configure(c);
  EXPECT_EQ(props.calls.size(), 5u);
}

TEST(LocalCapacity, PropsUrl) {
  struct Case {
    LocalProvider provider;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {{"a", "http://h:8080/v1/", ""}, "http://h:8080/props"},
      {{"a", "http://h:8080/v1", "http://other"}, "http://h:8080/props"},
      {{"a", "http://h:8080/", ""}, "http://h:8080/props"},
      {{"a", "", "http://h:9000/api/v1"}, "http://h:9000/api/props"},
      {{"a", "http://h/v1/v1", ""}, "http://h/v1/props"},
      {{"a", "", ""}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(props_url(c.provider), c.url) << c.provider.openai_url;
}

TEST(LocalCapacity, ParsePropsAnswer) {
  struct Case {
    PropsAnswer answer;
    std::optional<int> slots;
  };
  const Case cases[] = {
      {{200, R"({"total_slots": 4, "model_path": "x"})", ""}, 4},
      {{500, R"({"total_slots": 4})", ""}, std::nullopt},
      {{200, R"({"total_slots": 0})", ""}, std::nullopt},
      {{200, R"({"total_slots": -3})", ""}, std::nullopt},
      {{200, R"({"total_slots": 2.5})", ""}, std::nullopt},
      {{200, R"({"total_slots": "4"})", ""}, std::nullopt},
      {{200, R"({"total_slots": true})", ""}, std::nullopt},
      {{200, R"([4])", ""}, std::nullopt},
      {{200, "not json", ""}, std::nullopt},
      {{0, "", "ConnectTimeout: timed out"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_props_answer(c.answer).first, c.slots) << c.answer.body;
}

TEST_F(LimiterTest, ProbingDoesNotHoldTheLoopAndAStaleResultNeverOverridesANewerMapping) {
  // The first configure waits on a slow server; meanwhile the mapping
  // changes again and is applied at once.
  asio::steady_timer server(io, asio::steady_timer::time_point::max());
  ConcurrencyLimiter slow{[&](std::string, double) -> asio::awaitable<PropsAnswer> {
                            co_await server.async_wait(asio::as_tuple(asio::use_awaitable));
                            co_return PropsAnswer{200, R"({"total_slots": 1})", ""};
                          },
                          clock};
  const LocalProvider local{"local", "http://l/v1", ""};
  auto first = spawn(io, slow.configure(config_with({{"m1", 8}}, {{"local", {"m1"}}}, {local})));
  settle(io);
  EXPECT_FALSE(first->done);

  auto second = spawn(io, slow.configure(config_with({{"m2", 3}})));
  settle(io);
  ASSERT_TRUE(second->done);
  EXPECT_EQ(caps(slow), (std::map<std::string, int>{{"m2", 3}}));

  server.cancel();
  settle(io);
  ASSERT_TRUE(first->done && !first->error);
  EXPECT_EQ(caps(slow), (std::map<std::string, int>{{"m2", 3}}));
  EXPECT_EQ(slow.lookup_limit("m1"), 2);
}

TEST_F(LimiterTest, AnAbandonedConfigureIsRetriedByTheNextSync) {
  asio::steady_timer server(io, asio::steady_timer::time_point::max());
  int calls = 0;
  ConcurrencyLimiter slow{[&](std::string, double) -> asio::awaitable<PropsAnswer> {
                            if (++calls == 1) co_await server.async_wait(asio::use_awaitable);
                            co_return PropsAnswer{200, R"({"total_slots": 1})", ""};
                          },
                          clock};
  auto c = config_with({{"m1", 8}}, {{"local", {"m1"}}}, {{"local", "http://l", ""}});
  auto abandoned = spawn(io, slow.ensure_synced(c));
  settle(io);
  abandoned->cancel();
  settle(io);
  ASSERT_TRUE(abandoned->failed());
  EXPECT_TRUE(caps(slow).empty());

  auto retry = spawn(io, slow.ensure_synced(c));
  settle(io);
  ASSERT_TRUE(retry->done && !retry->error);
  EXPECT_EQ(caps(slow), (std::map<std::string, int>{{"local:m1", 1}}));
}

TEST_F(LimiterTest, AvailableSumsMatchingSlots) {
  limiter.set_slot("m1", "", 1, "p1");
  limiter.set_slot("m1", "", 2, "p2");
  limiter.set_slot("m1", "c7", 1, "p1");
  limiter.set_slot("qwen3:m1", "", 5, "p1");  // a different model that merely ends like m1
  struct Case {
    const char* model;
    const char* context;
    const char* provider;
    int available;
  };
  const Case cases[] = {
      {"m1", "", "", 4},   {"m1", "c7", "", 1}, {"m1", "", "p3", 2},     {"m1", "", "p2", 2},
      {"m1", "c8", "", 2}, {"m9", "", "", 2},   {"qwen3:m1", "", "", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limiter.available(c.model, c.context, c.provider), c.available)
        << c.model << " / " << c.context << " / " << c.provider;
  }
}

TEST_F(LimiterTest, LookupLimitForSlotsMadeOnFirstUse) {
  configure(config_with({{"m1", 3}, {"p1::m2", 6}}, {{"p2", {"m1"}}}));
  EXPECT_EQ(limiter.lookup_limit("m1", "p2"), 3);  // expanded
  EXPECT_EQ(limiter.lookup_limit("m1", "p9"), 3);  // the model's own entry
  EXPECT_EQ(limiter.lookup_limit("m2", "p1"), 6);
  EXPECT_EQ(limiter.lookup_limit("m2"), 2);
  EXPECT_EQ(limiter.lookup_limit("other", "p1"), 2);

  ModelSlot& made = limiter.slot_for(make_slot_key("m1", "c7", "p9"));
  EXPECT_EQ(made.name(), "m1");
  EXPECT_EQ(made.max_concurrent(), 3);
}

TEST_F(LimiterTest, StatusListsSlotsInCreationOrderUnderTheirOutputKeys) {
  limiter.set_slot("qwen3:8b", "c7", 2, "local");
  limiter.set_slot("m1", "", 1);
  auto status = limiter.get_all_status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].key, (SlotKey{"local", "c7", "qwen3:8b"}));
  EXPECT_EQ(base::json::dump(status_to_json(status)),
            R"({"local:c7:qwen3:8b":{"max_concurrent":2,"available":2,"active":0},)"
            R"("m1":{"max_concurrent":1,"available":1,"active":0}})");
}

}  // namespace
}  // namespace lumaro::control
