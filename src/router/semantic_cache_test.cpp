#include "router/semantic_cache.h"

#include "base/utf8.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace lumaro::router {
namespace {

// A text of about `chars` code points made of numbered sentences from `seed`.
std::string long_text(std::string_view seed, std::size_t sentences) {
  std::string out;
  for (std::size_t i = 0; i < sentences; ++i) out += fmt::format("{} {} 第{}段。\n", seed, i * 7919 % 1000, i);
  return out;
}

TEST(HashEmbedding, NearDuplicatesHitOthersMiss) {
  const std::string preamble = long_text("Tool output: compiled module", 3000);
  struct Case {
    std::string a;
    std::string b;
    bool hits;
  };
  const Case cases[] = {
      {"The quick brown fox jumps over the lazy dog", "The brown quick fox jumps over the lazy dog", true},
      {"The quick brown fox jumps over the lazy dog", "The quick brown fox jumps over the dog lazy", true},
      {"Please refactor the payment service to use async IO", "please refactor the payment service to use async I/O",
       true},
      {"如何学习机器学习算法呢", "如何学习机器的学习算法呢", false},
      {"今天北京天气怎么样啊", "今天北京的天气怎么样啊", false},
      {"hello world, how are you", "completely different text here", false},
      {"Write a unit test for the parser", "Translate this paragraph into French", false},
      // Long texts: a one-word edit near the end still matches; a different
      // second half does not.
      {preamble + "Now fix the failing test.", preamble + "Now fix the failing tests.", true},
      {preamble, preamble.substr(0, preamble.size() / 2) + long_text("Unrelated log line from server", 1500), false},
  };
  for (const auto& c : cases) {
    const double sim = similarity(hash_embedding(c.a), hash_embedding(c.b));
    EXPECT_EQ(sim >= SEMANTIC_THRESHOLD, c.hits) << sim << ": " << c.a.substr(0, 60) << " / " << c.b.substr(0, 60);
  }
  // Letter case and blanks at the ends do not count.
  EXPECT_NEAR(similarity(hash_embedding("Write a sorting function"), hash_embedding("  WRITE a Sorting FUNCTION  ")),
              1.0, 1e-12);
}

TEST(HashEmbedding, LongTextsAreReadAtBothEnds) {
  const std::string head = long_text("head", 400);
  const std::string tail = long_text("tail", 400);
  ASSERT_GT(base::utf8::length(head), EMBEDDING_WINDOW_CHARS);
  const Embedding whole = hash_embedding(head + long_text("middle", 5000) + tail);
  // What lies between the two windows is not read ...
  EXPECT_NEAR(similarity(whole, hash_embedding(head + long_text("other middle", 100) + tail)), 1.0, 1e-12);
  // ... but either end is.
  EXPECT_LT(similarity(whole, hash_embedding(head + long_text("middle", 5000) + long_text("other", 400))),
            SEMANTIC_THRESHOLD);
  EXPECT_LT(similarity(whole, hash_embedding(long_text("other", 400) + long_text("middle", 5000) + tail)),
            SEMANTIC_THRESHOLD);
}

TEST(HashEmbedding, ShapeAndEdges) {
  auto v = hash_embedding("abc");
  ASSERT_EQ(v.size(), 256u);
  double norm = 0;
  for (double x : v) norm += x * x;
  EXPECT_NEAR(norm, 1.0, 1e-12);
  EXPECT_EQ(hash_embedding("   "), Embedding(256, 0.0));
  EXPECT_EQ(hash_embedding("a"), Embedding(256, 0.0));  // no pair of characters
  EXPECT_EQ(similarity(Embedding{1, 0, 0}, hash_embedding("abc")), 0.0);
}

class SemanticCacheTest : public ::testing::Test {
 protected:
  SemanticCacheTest() { cache_.initialize(); }
  base::FakeClock clock_;
  SemanticCache cache_{clock_};
};

TEST(SemanticCacheUnavailable, AnswersNothingBeforeInitialize) {
  base::FakeClock clock;
  SemanticCache cache(clock);
  cache.store("Write a sorting function", "simple");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.lookup("Write a sorting function"));
  cache.initialize();
  EXPECT_FALSE(cache.uses_real_embeddings());  // the package is not on this machine
  cache.store("Write a sorting function", "simple");
  EXPECT_TRUE(cache.lookup("Write a sorting function"));
}

TEST_F(SemanticCacheTest, HitsAtTheThresholdOnly) {
  cache_.store("The quick brown fox jumps over the lazy dog", "medium", "general", "general");
  cache_.store("如何学习机器学习算法呢", "custom", "education", "education");
  auto hit = cache_.lookup("The brown quick fox jumps over the lazy dog");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (SemanticHit{"medium", "general", "general"}));
  EXPECT_FALSE(cache_.lookup("如何学习机器的学习算法呢"));  // 0.82: a near miss
  hit = cache_.lookup("  如何学习机器学习算法呢 ");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (SemanticHit{"custom", "education", "education"}));
}

// A result computed against replaced categories is not stored, and an entry
// stops answering as soon as the categories change.
TEST(SemanticCacheVersions, EntriesBelongToTheirCategoryVersion) {
  base::FakeClock clock;
  std::int64_t version = 4;
  SemanticCache cache(clock, load_sentence_embedding, [&] { return version; });
  cache.initialize();
  const std::string text = "Write a sorting function";
  cache.store(text, *cache.embed(text), "simple", "general", "general", 3);
  EXPECT_EQ(cache.size(), 0u);
  cache.store(text, *cache.embed(text), "simple", "general", "general", 4);
  EXPECT_TRUE(cache.lookup(text));
  ++version;
  EXPECT_FALSE(cache.lookup(text));
}

TEST_F(SemanticCacheTest, EntriesOlderThanTheTtlAreNotUsed) {
  struct Case {
    double age;
    bool hit;
  };
  for (const auto& c : {Case{599, true}, Case{600, true}, Case{601, false}}) {
    base::FakeClock clock;
    SemanticCache cache(clock);
    cache.initialize();
    cache.store("Write a sorting function", "simple");
    clock.advance(c.age);
    EXPECT_EQ(cache.lookup("write a sorting function").has_value(), c.hit) << c.age;
    EXPECT_EQ(cache.size(), 1u);  // an expired entry stays until evicted
  }
}

// One orthogonal unit vector per text "t<n>", so that every lookup finds
// exactly its own entry.
class IndexModel final : public EmbeddingModel {
 public:
  Embedding encode(std::string_view text) override {
    Embedding v(512, 0.0);
    v.at(std::stoul(std::string(text.substr(1)))) = 1.0;
    return v;
  }
};

TEST(SemanticCacheLimit, EvictsTheOldestAtTheLimit) {
  base::FakeClock clock;
  SemanticCache cache(clock, [](std::string_view) {
    return EmbeddingLoad{EmbeddingLoad::Outcome::loaded, std::make_unique<IndexModel>(), ""};
  });
  cache.initialize();
  auto text = [](std::size_t i) { return "t" + std::to_string(i); };
  for (std::size_t i = 0; i < SEMANTIC_CACHE_MAX; ++i) {
    cache.store(text(i), "simple");
    clock.advance(1);
  }
  EXPECT_EQ(cache.size(), 200u);
  cache.store(text(200), "complex");
  EXPECT_EQ(cache.size(), 200u);
  EXPECT_FALSE(cache.lookup(text(0)));
  EXPECT_TRUE(cache.lookup(text(1)));
  EXPECT_TRUE(cache.lookup(text(200)));

  // A full cache makes room even when the text replaces its own entry.
  cache.store(text(200), "medium");
  EXPECT_EQ(cache.size(), 199u);
  EXPECT_FALSE(cache.lookup(text(1)));
  EXPECT_EQ(cache.lookup(text(200))->result, "medium");
}

TEST_F(SemanticCacheTest, StoringTheSameTextReplacesItsEntry) {
  cache_.store("Write a sorting function", "simple");
  clock_.advance(500);
  cache_.store("Write a sorting function", "complex", "programming", "programming");
  EXPECT_EQ(cache_.size(), 1u);
  clock_.advance(200);  // 700 s after the first store, 200 s after the second
  auto hit = cache_.lookup("Write a sorting function");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->result, "complex");
  EXPECT_EQ(hit->category_id, "programming");
}

TEST_F(SemanticCacheTest, EqualSimilarityGoesToTheEarlierEntry) {
  cache_.store("Write a sorting function", "simple");
  cache_.store("  WRITE a sorting function ", "complex");  // another key, the same vector
  EXPECT_EQ(cache_.size(), 2u);
  EXPECT_EQ(cache_.lookup("write a sorting function")->result, "simple");
}

TEST_F(SemanticCacheTest, EmptyDomainReadsAsGeneralAndClearEmpties) {
  cache_.store("Write a sorting function", "simple", "general", "");
  EXPECT_EQ(cache_.lookup("Write a sorting function")->domain, "general");
  cache_.clear();
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_FALSE(cache_.lookup("Write a sorting function"));
  cache_.clear();  // on an empty cache: nothing to do
}

// A stand-in for the optional package: 3-dimensional unit vectors.
class FakeModel final : public EmbeddingModel {
 public:
  Embedding encode(std::string_view text) override {
    if (text == "fail") throw std::runtime_error("encoder crashed");
    return text.starts_with("a") ? Embedding{1, 0, 0} : Embedding{0, 1, 0};
  }
};

TEST(SemanticCacheModel, LoadOutcomes) {
  struct Case {
    const char* name;
    EmbeddingLoader loader;
    bool real;
  };
  const Case cases[] = {
      {"loaded",
       [](std::string_view) {
         return EmbeddingLoad{EmbeddingLoad::Outcome::loaded, std::make_unique<FakeModel>(), ""};
       },
       true},
      {"package absent", [](std::string_view) { return EmbeddingLoad{}; }, false},
      {"load failed",
       [](std::string_view) {
         return EmbeddingLoad{EmbeddingLoad::Outcome::failed, nullptr, "no weights"};
       },
       false},
      {"loader threw", [](std::string_view) -> EmbeddingLoad { throw std::runtime_error("import error"); }, false},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    int calls = 0;
    SemanticCache cache(clock, [&](std::string_view name) {
      ++calls;
      EXPECT_EQ(name, "paraphrase-multilingual-MiniLM-L12-v2");
      return c.loader(name);
    });
    cache.initialize();
    cache.store("apple pie recipe", "simple");
    cache.store("banana bread recipe", "medium");
    EXPECT_EQ(calls, 1) << c.name;  // loaded at most once, on first use
    EXPECT_EQ(cache.uses_real_embeddings(), c.real) << c.name;
    // The fake model maps every "a..." text to one vector; the hash does not.
    EXPECT_EQ(cache.lookup("avocado toast").has_value(), c.real) << c.name;
  }
}

TEST(SemanticCacheModel, FailedEncodingStoresAndFindsNothing) {
  base::FakeClock clock;
  SemanticCache cache(clock, [](std::string_view) {
    return EmbeddingLoad{EmbeddingLoad::Outcome::loaded, std::make_unique<FakeModel>(), ""};
  });
  cache.initialize();
  cache.store("fail", "simple");
  EXPECT_EQ(cache.size(), 0u);
  cache.store("apple", "simple");
  EXPECT_FALSE(cache.lookup("fail"));
  EXPECT_TRUE(cache.lookup("apricot"));
}

}  // namespace
}  // namespace lumaro::router
