/*
 * Exercises RoutingPipeline against the RoutingTest fixture's fake upstream, clock, categories and
 * embedding loader. The tests check the order of the routing steps, how many classifier requests
 * each path costs (upstream_.request_count), the rules of both caches, cancellation and concurrent
 * requests. They also pin exact_cache_key to fixed digests and check ExactCache's eviction and
 * version rules. route runs one resolve_model call to completion. run_beside and once_asked
 * interleave two coroutines on one loop by polling for the first classifier request.
 */
#include "router/pipeline.h"

#include "base/log_capture.h"
#include "router/pipeline_testing.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace lumaro::router {
namespace {

namespace bj = boost::json;
namespace net = boost::asio;
using namespace testing;
using base::LogCapture;

// The fixed id "agent-1" is the one the time_control log line is expected to name.
stats::Entry entry_with(std::string policy, std::string provider = "", std::string model = "") {
  stats::Entry e;
  e.id = "agent-1";
  e.routing_policy = std::move(policy);
  e.routing_provider = std::move(provider);
  e.routing_model = std::move(model);
  return e;
}

// One user message holding an image block and then a text block; the tests expect such requests to
// carry the "image" modality.
bj::array image_request(std::string_view text) {
  return bj::array{message("user", bj::array{typed_block("image"), text_block(text)})};
}

class PipelineTest : public RoutingTest {
 protected:
  // A derived fixture can pass its own embedding loader; by default the sentence-embedding loader
  // is used.
  explicit PipelineTest(EmbeddingLoader embedding_loader = load_sentence_embedding)
      : RoutingTest(std::move(embedding_loader)) {
    // The pipeline holds a reference to the dispatcher, so a test that replaces dispatcher_ must
    // rebuild the pipeline too, and destroy it first.
    pipeline_ = std::make_unique<RoutingPipeline>(*dispatcher_, tracker_);
  }

  // ctx_ is reset on every call, so the checks on ctx_ see only this route's values. The default
  // empty hint names no virtual model.
  RoutingResult route(const bj::array& messages, const stats::Entry* entry = nullptr, std::string_view hint = {}) {
    ctx_ = RoutingContext();
    return run([&]() -> net::awaitable<RoutingResult> {
      http::Client client(co_await net::this_coro::executor);
      co_return co_await pipeline_->resolve_model(cfg_, messages, client, entry, hint, ctx_);
    }());
  }

  // Classifier answers for the next calls.
  void answers(std::initializer_list<std::string_view> contents) {
    // Each answer becomes one scripted upstream reply. Classifier calls consume the replies in
    // order, and any that are not consumed stay queued for later routes.
    for (auto c : contents) upstream_.push(classifier_answer(c));
  }

  // Runs `first` and, once its classifier request has reached the upstream,
  // `then` beside it on the same loop, until both have ended.
  using Step = std::function<net::awaitable<void>(http::Client&)>;
  // Both coroutines share one loop and one client, and io.run returns once both have ended.
  void run_beside(const Step& first, const Step& then) {
    net::io_context io;
    http::Client client(io.get_executor());
    net::co_spawn(
        io, [&]() -> net::awaitable<void> { co_await first(client); }, net::detached);
    once_asked(io, [&] { return then(client); });
    io.run();
  }

  // Runs `then` on `io` once a classifier request has reached the upstream.
  void once_asked(net::io_context& io, std::function<net::awaitable<void>()> then) {
    net::co_spawn(
        io,
        [this, &io, then = std::move(then)]() -> net::awaitable<void> {
          net::steady_timer tick(io);
          // Polls every 5 ms; `then` starts only after the upstream has counted a request, i.e.
          // once the first coroutine is waiting on its classifier.
          while (upstream_.request_count() == 0) {
            tick.expires_after(std::chrono::milliseconds(5));
            co_await tick.async_wait(net::use_awaitable);
          }
          co_await then();
        },
        net::detached);
  }

  std::unique_ptr<RoutingPipeline> pipeline_;
  RoutingContext ctx_;
};

// Each case checks the result, the backup provider and the modalities the pipeline left in ctx_.
TEST_F(PipelineTest, EntryPoliciesComeFirst) {
  cfg_.models.medium = "medium-main";
  set_provider("fake", "model_capabilities", R"({"vision-pro": {"image": true}})");
  set_provider("other", "model_capabilities", R"({"special-model": {"image": true}})");
  const auto specific = entry_with("specific_model", "Other", "Special-Model");
  // The provider "fake" does not list special-model, so this entry falls back to auto and its
  // "/lite" override decides.
  const auto specific_gone = entry_with("specific_model", "fake", "special-model");
  const auto flash_only = entry_with("flash_only");
  const auto mid_only = entry_with("mid_only");
  const auto pro_only = entry_with("pro_only");
  struct Case {
    std::string name;
    const stats::Entry* entry;
    bj::array messages;
    RoutingResult expected;
    std::string provider;
    Modalities modalities;
  } cases[] = {
      {"specific model", &specific, user_says("/pro\nhi"), {"Special-Model", "entry_specific", "general"}, "other", {}},
      // The model's capability is declared under its lower-case name.
      {"specific model with an image",
       &specific,
       image_request("what?"),
       {"Special-Model", "entry_specific", "general"},
       "other",
       {"image"}},
      {"specific model no longer listed",
       &specific_gone,
       user_says("/lite"),
       {"flash-main", "manual_lite", "general"},
       "",
       {}},
      {"flash only ignores /pro",
       &flash_only,
       user_says("/pro"),
       {"flash-main", "entry_flash_only", "general"},
       "",
       {}},
      {"mid only", &mid_only, user_says("hi"), {"medium-main", "entry_mid_only", "general"}, "", {}},
      {"pro only", &pro_only, user_says("hi"), {"pro-main", "entry_pro_only", "general"}, "", {}},
      {"pro only without an image-capable pro",
       &pro_only,
       image_request("what?"),
       {"", "entry_pro_no_modality", "general"},
       "",
       {"image"}},
      {"flash only without an image-capable flash",
       &flash_only,
       image_request("what?"),
       {"", "entry_flash_no_modality", "general"},
       "",
       {"image"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route(c.messages, c.entry), c.expected);
    EXPECT_EQ(ctx_.get_selected_backup_provider(), c.provider);
    EXPECT_EQ(ctx_.get_request_modalities(), c.modalities);
  }

  // Once a pro backup that can take images is configured, pro_only routes the image. The zero
  // request count shows that no case in this test reached the classifier.
  cfg_.models.pro_backups = {{"fake", "vision-pro"}};
  EXPECT_EQ(route(image_request("what?"), &pro_only), (RoutingResult{"vision-pro", "multimodal_pro", "multimodal"}));
  EXPECT_EQ(upstream_.request_count(), 0u);
}

TEST_F(PipelineTest, SpecificModelRefusals) {
  set_local(clock_, 2026, 1, 5, 10);  // a Monday, 10:00
  const auto specific = entry_with("specific_model", "other", "special-model");
  LogCapture log("lumaro.pipeline");

  // No capability is declared for special-model, so the image request is refused; the modalities
  // are recorded all the same.
  EXPECT_EQ(route(image_request("what?"), &specific), (RoutingResult{"", "entry_specific_no_modality", "general"}));
  EXPECT_EQ(ctx_.get_request_modalities(), Modalities{"image"});
  EXPECT_TRUE(log.contains("specific_model special-model@other does not support ['image']"));

  // With this time_control the provider is unavailable at the fixture clock's time. The refusal
  // leaves the backup provider empty.
  set_provider("other", "time_control", R"({"hours": [3], "days": "weekday"})");
  EXPECT_EQ(route(user_says("hi"), &specific), (RoutingResult{"", "entry_specific_time_blocked", "general"}));
  EXPECT_TRUE(log.contains("specific_model special-model@other blocked by time_control (entry=agent-1)"));
  EXPECT_EQ(ctx_.get_selected_backup_provider(), "");
}

TEST_F(PipelineTest, MediaRequestsGoToMultimodalRoutingWithTheOverride) {
  set_provider("fake", "model_capabilities", R"({"flash-main": {"image": true}})");
  struct Case {
    std::string text;
    RoutingResult expected;
  } cases[] = {
      {"这是什么？", {"flash-main", "multimodal_flash", "multimodal"}},
      {"这是什么？\n/lite", {"flash-main", "multimodal_flash", "multimodal"}},
      // Restricted to pro, which has no image-capable endpoint.
      {"这是什么？\n/pro", {"", "multimodal_no_model", "multimodal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(route(image_request(c.text)), c.expected);
    EXPECT_EQ(ctx_.get_request_modalities(), Modalities{"image"});
  }
  EXPECT_EQ(upstream_.request_count(), 0u);
}

TEST_F(PipelineTest, VirtualModelHeuristicOnlyForEntriesOfAnUnknownPolicy) {
  const auto odd = entry_with("legacy_policy");
  const auto tool_turn = bj::array{message("user", "Please fix the failing integration test of the payment module"),
                                   message("tool", "ok")};
  // "legacy_policy" matches no known policy, so the heuristic decides without the classifier: this
  // tool turn gets pro, and the text below gets medium, which is demoted to flash while no medium
  // model exists.
  EXPECT_EQ(route(tool_turn, &odd, "ondova-auto"), (RoutingResult{"pro-main", "auto_pro", "general"}));
  EXPECT_EQ(route(user_says("帮我重构这个函数"), &odd, "ondova-auto"),
            (RoutingResult{"flash-main", "auto_flash", "general"}));  // medium, without a medium model
  cfg_.models.medium = "medium-main";
  EXPECT_EQ(route(user_says("帮我重构这个函数"), &odd, "ondova-auto"),
            (RoutingResult{"medium-main", "auto_medium", "general"}));
  EXPECT_EQ(upstream_.request_count(), 0u);

  // An auto entry asking for the virtual model is classified like any other.
  const auto automatic = entry_with("auto");
  answers({R"({"category": "complex", "confidence": 0.9})"});
  EXPECT_EQ(route(tool_turn, &automatic, "ondova-auto"), (RoutingResult{"pro-main", "complex", "general"}));
  EXPECT_EQ(upstream_.request_count(), 1u);
}

TEST_F(PipelineTest, OverridesSpareTheClassifier) {
  // The override is found both after and before the question text.
  EXPECT_EQ(route(user_says("explain monads\n/lite")), (RoutingResult{"flash-main", "manual_lite", "general"}));
  EXPECT_EQ(route(user_says("/pro\nexplain monads")), (RoutingResult{"pro-main", "manual_pro", "general"}));
  EXPECT_EQ(upstream_.request_count(), 0u);
}

TEST_F(PipelineTest, ClassifierAnswersPickTierOrCategory) {
  auto cat = category("fin", "cat-model");
  cat.model_main_provider = "Fake";
  categories_ = {cat, category("nomodel")};
  struct Case {
    std::string answer;
    std::string medium;
    RoutingResult expected;
    std::string provider;
  } cases[] = {
      {R"({"category": "complex", "confidence": 0.9})", "", {"pro-main", "complex", "general"}, ""},
      {R"({"category": "medium", "confidence": 0.9})", "", {"flash-main", "medium", "general"}, ""},
      {R"({"category": "medium", "confidence": 0.9})", "medium-main", {"medium-main", "medium", "general"}, ""},
      {R"({"category": "simple", "confidence": 0.9})", "", {"flash-main", "simple", "general"}, ""},
      {R"({"category": "fin", "confidence": 0.4})", "", {"cat-model", "cat_fin", "fin"}, "fake"},
      // A category without a main model cannot serve.
      {R"({"category": "nomodel", "confidence": 0.9})", "", {"flash-main", "simple", "general"}, ""},
      {"gibberish", "", {"flash-main", "simple", "general"}, ""},
  };
  // The numbered questions make each text different, so no case hits the exact cache entry of an
  // earlier case and each case costs exactly one classifier request.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer + " " + c.medium);
    cfg_.models.medium = c.medium;
    answers({c.answer});
    EXPECT_EQ(route(user_says(fmt::format("Question number {} about quarterly revenue forecasts", ++n))), c.expected);
    EXPECT_EQ(ctx_.get_selected_backup_provider(), c.provider);
  }
  EXPECT_EQ(upstream_.request_count(), std::size(cases));
}

// The new source lists "fin" for the prompt but never finds it by id. The classifier's "fin"
// verdict is therefore downgraded to simple, cached as simple and served from the exact cache on
// the repeat.
TEST_F(PipelineTest, CategoryDisabledAfterClassificationRoutesAsSimple) {
  categories_ = {category("fin", "cat-model")};
  const auto messages = user_says("How should we book this lease under IFRS 16?");
  // The category disappears while the classifier call is in flight.
  fakes::ScriptedReply reply = classifier_answer(R"({"category": "fin", "confidence": 0.9})");
  // The reply is queued on the fixture's upstream, which survives the rebuilt dispatcher and
  // pipeline.
  upstream_.push(reply);
  // Rebuilt with a source that lists the category for the prompt but no
  // longer finds it by id.
  pipeline_ = nullptr;
  dispatcher_ = nullptr;
  auto load = std::make_unique<TableSlotLoad>();
  CategorySource source{[](std::string_view) -> std::optional<stats::Category> { return std::nullopt; },
                        [this] { return std::make_shared<const std::vector<stats::Category>>(categories_); },
                        [this] { return category_version_; }};
  dispatcher_ = std::make_unique<Dispatcher>(clock_, std::move(load), std::move(source));
  pipeline_ = std::make_unique<RoutingPipeline>(*dispatcher_, tracker_);

  EXPECT_EQ(route(messages), (RoutingResult{"flash-main", "simple", "general"}));
  // The answer was cached as simple.
  EXPECT_EQ(route(messages), (RoutingResult{"flash-main", "cache_simple", "general"}));
  EXPECT_EQ(upstream_.request_count(), 1u);
}

// Three answers are queued: medium for the first route, complex after the invalidation and complex
// again after expiry. Entries live under 300 s of the fixture clock, so 299 s still hits and 300 s
// misses.
TEST_F(PipelineTest, ExactCacheSparesRepeatedClassification) {
  const auto messages = user_says("Compare B-trees and LSM trees for write-heavy loads");
  answers({R"({"category": "medium", "confidence": 0.9})", R"({"category": "complex", "confidence": 0.9})",
           R"({"category": "complex", "confidence": 0.9})"});
  EXPECT_EQ(route(messages).label, "medium");
  EXPECT_EQ(route(messages), (RoutingResult{"flash-main", "cache_medium", "general"}));
  cfg_.models.medium = "medium-main";
  // The same cached medium verdict is now served by the newly configured medium model.
  EXPECT_EQ(route(messages), (RoutingResult{"medium-main", "cache_medium", "general"}));
  EXPECT_EQ(upstream_.request_count(), 1u);

  // Invalidating the category cache also empties this exact cache, so the next route is classified
  // again.
  dispatcher_->invalidate_category_cache();
  EXPECT_EQ(pipeline_->exact_cache().size(), 0u);
  EXPECT_EQ(route(messages), (RoutingResult{"pro-main", "complex", "general"}));
  EXPECT_EQ(upstream_.request_count(), 2u);

  clock_.advance(299);
  EXPECT_EQ(route(messages).label, "cache_complex");
  clock_.advance(1);  // 300 s after the put
  EXPECT_EQ(route(messages).label, "complex");
  EXPECT_EQ(upstream_.request_count(), 3u);
}

// A cached category verdict is served through category_route with the "cache_cat_" label.
TEST_F(PipelineTest, CachedCategoryIsServedWhileEnabled) {
  categories_ = {category("fin", "cat-model")};
  const auto messages = user_says("How should we book this lease under IFRS 16?");
  answers({R"({"category": "fin", "confidence": 0.9})"});
  EXPECT_EQ(route(messages), (RoutingResult{"cat-model", "cat_fin", "fin"}));
  EXPECT_EQ(route(messages), (RoutingResult{"cat-model", "cache_cat_fin", "fin"}));
  EXPECT_EQ(upstream_.request_count(), 1u);

  // Disabled: the hit is ignored and the classifier asked again.
  categories_[0].enabled = false;
  answers({R"({"category": "simple", "confidence": 0.9})"});
  EXPECT_EQ(route(messages), (RoutingResult{"flash-main", "simple", "general"}));
  EXPECT_EQ(upstream_.request_count(), 2u);
}

TEST_F(PipelineTest, SemanticCacheMatchesRephrasedRequests) {
  // The semantic cache is initialized only here and in a few other tests; without this call the
  // rephrased requests would not match.
  dispatcher_->semantic_cache().initialize();
  categories_ = {category("fin", "cat-model")};
  answers({R"({"category": "complex", "confidence": 0.9})", R"({"category": "fin", "confidence": 0.9})"});
  EXPECT_EQ(route(user_says("Design a sharded key-value store")).label, "complex");
  // Same last message, other history: the exact key differs, the text matches.
  auto rephrased = bj::array{message("user", "hello"), message("assistant", "hi"),
                             message("user", "  design a SHARDED key-value store ")};
  EXPECT_EQ(route(rephrased), (RoutingResult{"pro-main", "semcache_complex", "general"}));

  EXPECT_EQ(route(user_says("Book a lease under IFRS 16 rules")).label, "cat_fin");
  EXPECT_EQ(route(bj::array{message("user", "x"), message("user", "book a lease under IFRS 16 rules")}),
            (RoutingResult{"cat-model", "semcache_cat_fin", "fin"}));
  EXPECT_EQ(upstream_.request_count(), 2u);

  // Texts under ten characters are neither stored nor looked up.
  answers({R"({"category": "complex", "confidence": 0.9})", R"({"category": "complex", "confidence": 0.9})"});
  // "why GATs?" is nine characters, so neither route touches the semantic cache and both reach the
  // classifier.
  EXPECT_EQ(route(user_says("why GATs?")).label, "complex");
  EXPECT_EQ(route(bj::array{message("user", "x"), message("user", "why GATs?")}).label, "complex");
  EXPECT_EQ(upstream_.request_count(), 4u);
}

// A sentence-embedding model that counts its encodings.
class CountingEncoder final : public EmbeddingModel {
 public:
  explicit CountingEncoder(std::shared_ptr<int> calls) : calls_(std::move(calls)) {}
  Embedding encode(std::string_view text) override {
    ++*calls_;
    return hash_embedding(text);
  }

 private:
  std::shared_ptr<int> calls_;
};

// Built before the pipeline fixture, whose embedding loader shares it.
struct EncodingCount {
  std::shared_ptr<int> encodings = std::make_shared<int>(0);
};

class OneEmbeddingPerRequestTest : private EncodingCount, public PipelineTest {
 protected:
  OneEmbeddingPerRequestTest()
      : PipelineTest([calls = encodings](std::string_view) {
          return EmbeddingLoad{EmbeddingLoad::Outcome::loaded, std::make_unique<CountingEncoder>(calls), ""};
        }) {
    dispatcher_->semantic_cache().initialize();
  }
  int encoded() const { return *encodings; }
};

// The first request costs one encoding, used for both the miss and the store. The second costs one
// more, for its lookup, which hits.
TEST_F(OneEmbeddingPerRequestTest, LookupAndStoreShareTheEmbedding) {
  answers({R"({"category": "medium", "confidence": 0.9})"});
  EXPECT_EQ(route(user_says("Summarise the design of the billing module")).label, "medium");
  EXPECT_EQ(encoded(), 1);  // looked up and stored on one encoding
  EXPECT_EQ(dispatcher_->semantic_cache().size(), 1u);
  EXPECT_EQ(
      route(bj::array{message("user", "hi"), message("user", "summarise the design of the billing module")}).label,
      "semcache_medium");
  EXPECT_EQ(encoded(), 2);
}

TEST_F(PipelineTest, ClassifierFailureIsCachedAsSimple) {
  // A 500 from the upstream makes the classifier call fail. The request is routed as simple and
  // that verdict is cached, so the repeat costs no second request.
  fakes::ScriptedReply failing;
  failing.status = 500;
  upstream_.push(failing);
  const auto messages = user_says("Explain the trade-offs of event sourcing");
  EXPECT_EQ(route(messages), (RoutingResult{"flash-main", "simple", "general"}));
  EXPECT_EQ(route(messages), (RoutingResult{"flash-main", "cache_simple", "general"}));
  EXPECT_EQ(upstream_.request_count(), 1u);
}

// The request ends (its client left) while its text is classified: that is
// no verdict. Nothing is cached, recorded or counted against the classifier,
// and the same text is classified afresh next time.
TEST_F(PipelineTest, AClassificationCancelledWithItsRequestLeavesNoVerdict) {
  dispatcher_->semantic_cache().initialize();
  auto slow = classifier_answer(R"({"category": "complex", "confidence": 0.9})");
  // Longer than the test lets the request live; once_asked cancels the request after the
  // classifier request is seen.
  slow.delay = 2;  // the request ends long before
  upstream_.push(slow);
  const auto messages = user_says("Explain the trade-offs of event sourcing");
  LogCapture log("lumaro.classifier");

  net::io_context io;
  net::cancellation_signal client_left;
  std::exception_ptr ended;
  bool finished = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        http::Client client(co_await net::this_coro::executor);
        RoutingContext ctx;
        co_await pipeline_->resolve_model(cfg_, messages, client, nullptr, "", ctx);
      },
      net::bind_cancellation_slot(client_left.slot(), [&](std::exception_ptr e) {
        ended = e;
        finished = true;
      }));
  once_asked(io, [&]() -> net::awaitable<void> {
    // A terminal cancellation emitted while the classifier request is in flight.
    client_left.emit(net::cancellation_type::terminal);
    co_return;
  });
  io.run();

  ASSERT_TRUE(finished);
  ASSERT_TRUE(ended);
  try {
    std::rethrow_exception(ended);
  } catch (const boost::system::system_error& e) {
    // The cancelled coroutine ends with operation_aborted, not with a routing result.
    EXPECT_EQ(e.code(), net::error::operation_aborted);
  }
  EXPECT_FALSE(log.contains("Classifier failed"));
  EXPECT_TRUE(tracker_.drain_records().empty());
  EXPECT_EQ(dispatcher_->roles().state("classifier").fail_count, 0);
  EXPECT_EQ(pipeline_->exact_cache().size(), 0u);

  answers({R"({"category": "complex", "confidence": 0.9})"});
  // The cancelled call still counts as one upstream request, so classifying afresh brings the
  // count to 2.
  EXPECT_EQ(route(messages), (RoutingResult{"pro-main", "complex", "general"}));
  EXPECT_EQ(upstream_.request_count(), 2u);
}

// The text request waits on its slow classifier while the image request runs to completion on the
// same loop. Each context keeps its own modalities, which shows that the pipeline holds none of
// them.
TEST_F(PipelineTest, ConcurrentRequestsKeepTheirOwnRoutingValues) {
  set_provider("fake", "model_capabilities", R"({"flash-main": {"image": true}})");
  auto slow = classifier_answer(R"({"category": "complex", "confidence": 0.9})");
  slow.delay = 0.2;
  upstream_.push(slow);
  const auto text = user_says("Explain the trade-offs of event sourcing");
  const auto image = image_request("这是什么？");

  RoutingContext text_ctx, image_ctx;
  RoutingResult text_result, image_result;
  // The image request starts once the text request waits for its classifier.
  run_beside(
      [&](http::Client& client) -> net::awaitable<void> {
        text_result = co_await pipeline_->resolve_model(cfg_, text, client, nullptr, "", text_ctx);
      },
      [&](http::Client& client) -> net::awaitable<void> {
        image_result = co_await pipeline_->resolve_model(cfg_, image, client, nullptr, "", image_ctx);
      });

  EXPECT_EQ(text_result, (RoutingResult{"pro-main", "complex", "general"}));
  EXPECT_EQ(image_result, (RoutingResult{"flash-main", "multimodal_flash", "multimodal"}));
  EXPECT_TRUE(text_ctx.get_request_modalities().empty());
  EXPECT_EQ(image_ctx.get_request_modalities(), Modalities{"image"});
}

// The categories change while a classification is in flight (the reload
// listener invalidates the caches on the loop): the answer, computed
// against the old categories, is used for this request but never stored,
// so the next identical request is classified again.
TEST_F(PipelineTest, ClassificationFromReplacedCategoriesIsNotCached) {
  // The classification of "fin" is in flight while the category's model changes, the version is
  // bumped and the caches are invalidated. The first request still gets cat_fin, but its verdict
  // carries the older version and is not stored, so the repeat is classified again as complex.
  categories_ = {category("fin", "cat-model")};
  const auto messages = user_says("How should we book this lease under IFRS 16?");
  fakes::ScriptedReply slow = classifier_answer(R"({"category": "fin", "confidence": 0.9})");
  slow.delay = 0.2;
  upstream_.push(slow);
  answers({R"({"category": "complex", "confidence": 0.9})"});

  RoutingResult first;
  run_beside(
      [&](http::Client& client) -> net::awaitable<void> {
        first = co_await pipeline_->resolve_model(cfg_, messages, client, nullptr, "", ctx_);
      },
      [&](http::Client&) -> net::awaitable<void> {
        categories_[0].model_main = "cat-backup";
        ++category_version_;
        dispatcher_->invalidate_category_cache();
        co_return;
      });

  EXPECT_EQ(first.label, "cat_fin");
  EXPECT_EQ(pipeline_->exact_cache().size(), 0u);
  EXPECT_EQ(route(messages), (RoutingResult{"pro-main", "complex", "general"}));
  EXPECT_EQ(upstream_.request_count(), 2u);
}

// Keys are compared with fixed digests; the test's own comment gives the reference form they
// follow.
TEST(ExactCacheKey, SortedKeysAndUnescapedText) {
  bj::array messages{
      bj::object{{"role", "user"},
                 {"content", bj::array{bj::object{{"type", "text"},
                                                  {"text", "你好 world"},
                                                  {"cache_control", bj::object{{"type", "ephemeral"}}}}}}},
      bj::object{{"content", "ok"}, {"role", "assistant"}, {"n", 1.5}, {"z", nullptr}, {"b", true}},
  };
  // sha256(json.dumps(messages, sort_keys=True, ensure_ascii=False))[:32]
  EXPECT_EQ(exact_cache_key(messages), "838da22244ad068124d1f7d27420e2b4");
  // Messages that differ give different keys.
  EXPECT_NE(exact_cache_key(user_says("a")), exact_cache_key(user_says("b")));
}

// Keys of requests whose JSON text exercises each part of the key's form:
// member order by code point at every depth, escapes, numbers, empty
// containers and a text long enough to be hashed in several chunks.
TEST(ExactCacheKey, SameKeysForEveryShapeOfRequest) {
  std::string long_text;
  // Each line is over thirty bytes, so the text runs past 300 KB.
  for (int i = 0; i < 9000; ++i) long_text += fmt::format("line {} \"quoted\" \\ tab\t 中文 ✓\n", i);
  struct Case {
    const char* name;
    bj::array messages;
    const char* key;
  };
  const Case cases[] = {
      {"empty list", bj::array{}, "4f53cda18c2baa0c0354bb5f9a3ecbe5"},
      {"members by code point",
       bj::array{bj::object{{"z", 1}, {"Z", 2}, {"é", 3}, {"a", bj::object{{"y", bj::array{}}, {"b", bj::object{}}}}}},
       "6710830e225be4f2f1402bfdbb0217c9"},
      {"numbers",
       bj::array{
           bj::object{{"i", -7}, {"u", std::uint64_t(18446744073709551615ull)}, {"d", 1e-7}, {"e", 1e16}, {"f", 0.1}}},
       "de894214376f66fb2efdfdc1c8c2d949"},
      {"escapes", bj::array{bj::object{{"content", std::string("a\0\x01\x7f\b\f\r/\"\\z", 11)}, {"role", "user"}}},
       "3db59197aca71f0b635f63a3638102f2"},
      {"non-objects in the list", bj::array{nullptr, true, "text", bj::array{1, bj::array{2}}},
       "e7fa8d8cfa64588398700909bbe35c01"},
      {"long text", bj::array{bj::object{{"role", "user"}, {"content", long_text}}},
       "9dfe9de7935ab0229520e12dfce577ed"},
  };
  for (const auto& c : cases) EXPECT_EQ(exact_cache_key(c.messages), c.key) << c.name;
}

class ExactCacheTest : public RoutingTest {};

// The clock advances one second every hundred puts, so the entries do not all share one put time.
// One put past CACHE_MAX_SIZE evicts k0, the earliest, and keeps the size at the maximum.
TEST_F(ExactCacheTest, FullCacheEvictsTheEarliestPut) {
  ExactCache cache(*dispatcher_);
  for (std::size_t i = 0; i < CACHE_MAX_SIZE; ++i) {
    cache.put(fmt::format("k{}", i), "simple", "general");
    if (i % 100 == 0) clock_.advance(1);
  }
  EXPECT_EQ(cache.size(), CACHE_MAX_SIZE);
  cache.put("new", "complex", "general", "");
  EXPECT_EQ(cache.size(), CACHE_MAX_SIZE);
  EXPECT_FALSE(cache.lookup("k0"));
  EXPECT_TRUE(cache.lookup("k1"));
  auto hit = cache.lookup("new");
  ASSERT_TRUE(hit);
  // Put with an empty category id, the entry reports "general" as its category id.
  EXPECT_EQ(hit->category_id, "general");  // the domain stands in
  EXPECT_EQ(hit->cache_version, dispatcher_->cache_version());

  // Each invalidation bumps the dispatcher's cache version by one and empties the cache.
  dispatcher_->invalidate_category_cache();
  dispatcher_->invalidate_category_cache();
  EXPECT_EQ(dispatcher_->cache_version(), 2u);
  EXPECT_EQ(cache.size(), 0u);
}

// Entries answer only for the category version they were computed against,
// even before the invalidation of a reload has emptied the caches.
TEST_F(ExactCacheTest, EntriesAnswerOnlyForTheirCategoryVersion) {
  // An entry put under an older category version is not served and is dropped on lookup, leaving
  // one entry. Bumping the fixture's version makes "current" stale as well.
  ExactCache cache(*dispatcher_);
  cache.put("current", "simple", "general", "", category_version_);
  cache.put("older", "simple", "general", "", category_version_ - 1);
  EXPECT_TRUE(cache.lookup("current"));
  EXPECT_FALSE(cache.lookup("older"));
  EXPECT_EQ(cache.size(), 1u);
  ++category_version_;
  EXPECT_FALSE(cache.lookup("current"));
}

}  // namespace
}  // namespace lumaro::router
