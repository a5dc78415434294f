// The semantic classification cache: reuses the classification of a recent
// request whose last user message means nearly the same (cosine similarity
// of embeddings at least 0.92, entries younger than 600 s, at most 200).
// Unavailable, answering nothing, until the gateway's start-up initialises
// it. Entries carry the version of the categories they were classified
// against and answer only while it is current. Owned by the process's
// Dispatcher; borrows its clock and reads its category version. Any thread: the
// entries and the one-time model load are guarded by the cache's own lock,
// and embeddings are computed outside it.
#pragma once

#include "base/clock.h"
#include "router/embedding.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaro::router {

inline constexpr double SEMANTIC_THRESHOLD = 0.92;
inline constexpr double SEMANTIC_CACHE_TTL = 600;
inline constexpr std::size_t SEMANTIC_CACHE_MAX = 200;
inline constexpr double SEMANTIC_NEAR_MISS = 0.7;

struct SemanticHit {
  std::string result;  // classification type
  std::string category_id;
  std::string domain;
  bool operator==(const SemanticHit&) const = default;
};

// The version of the enabled categories now (CategoryCache::version).
using CategoryVersion = std::function<std::int64_t()>;

class SemanticCache {
 public:
  explicit SemanticCache(const base::Clock& clock, EmbeddingLoader loader = load_sentence_embedding,
                         CategoryVersion category_version = {});
  SemanticCache(const SemanticCache&) = delete;
  SemanticCache& operator=(const SemanticCache&) = delete;

  // Makes the cache available; the embedding model loads on first use.
  // Later calls do nothing.
  void initialize();
  bool is_available() const { return available_.load(); }

  // The embedding of a text, made once per request and handed to both
  // lookup and store; std::nullopt when unavailable or when the model
  // failed on this text.
  std::optional<Embedding> embed(std::string_view text);

  std::optional<SemanticHit> lookup(const Embedding& query);
  // `embedding` is embed(text) of the same text. `classified_at`: the
  // category version the result was computed against; a result from other
  // categories than the current ones is not stored. Unset: the current one.
  void store(std::string_view text, Embedding embedding, std::string_view result,
             std::string_view category_id = "general", std::string_view domain = "general",
             std::optional<std::int64_t> classified_at = std::nullopt);

  // One-shot forms that embed the text themselves.
  std::optional<SemanticHit> lookup(std::string_view text);
  void store(std::string_view text, std::string_view result, std::string_view category_id = "general",
             std::string_view domain = "general");
  void clear();

  std::size_t size() const;
  // Whether a loaded model, not the hash, makes the embeddings.
  bool uses_real_embeddings() const;

 private:
  struct Entry {
    Embedding embedding;
    std::string result;
    std::string category_id;
    std::string domain;
    double ts;  // wall clock of the store
    std::int64_t category_version;
  };

  void load_model();
  std::int64_t category_version() const { return category_version_ ? category_version_() : 0; }

  const base::Clock& clock_;
  EmbeddingLoader loader_;
  const CategoryVersion category_version_;
  std::atomic<bool> available_{false};

  mutable std::mutex mutex_;
  bool load_attempted_ = false;
  std::shared_ptr<EmbeddingModel> model_;  // set only by a successful load
  // Keyed by 16 hex digits of the text's SHA-256, in order of first store:
  // between equally similar entries the earlier one answers.
  std::vector<std::pair<std::string, Entry>> entries_;
};

}  // namespace lumaro::router
