/*
 * Caches classification results per text and finds them again by embedding similarity. After
 * initialize, the embedding model loads lazily on the first embed, at most once, through the
 * injected loader or the default one; without a model, embeddings come from hash_embedding. lookup
 * scans every entry, skipping those past the TTL or from another category version, and returns the
 * closest one at or above the threshold. store drops results classified under another category
 * version, evicts the oldest entry at capacity and replaces an entry with the same text key; one
 * mutex guards the entries and the model.
 */
#include "router/semantic_cache.h"

#include "base/crypto.h"
#include "base/log.h"

#include <exception>
#include <utility>

namespace lumaro::router {
namespace {

const base::Logger& semantic_cache_log() {
  static const base::Logger logger = base::logger("lumaro.semantic_cache");
  return logger;
}

// Uses the first 16 hex digits of the SHA-256, so texts sharing that prefix share one entry.
std::string text_key(std::string_view text) { return base::crypto::sha256_hex(text).substr(0, 16); }

}  // namespace

SemanticCache::SemanticCache(const base::Clock& clock, EmbeddingLoader loader, CategoryVersion category_version)
    : clock_(clock), loader_(std::move(loader)), category_version_(std::move(category_version)) {}

void SemanticCache::initialize() {
  // exchange returns the previous flag, so only the first call logs.
  if (available_.exchange(true)) return;
  semantic_cache_log()->info("SemanticCache: initialized (embedding model will load on first use)");
}

void SemanticCache::load_model() {
  std::lock_guard lock(mutex_);
  if (load_attempted_) return;
  // Set before the loader runs, so a failed or absent model is never retried and later calls use
  // the hash fallback; the held lock makes concurrent first callers wait for the one load.
  load_attempted_ = true;
  EmbeddingLoad loaded;
  try {
    loaded = loader_ ? loader_(EMBEDDING_MODEL_NAME) : load_sentence_embedding(EMBEDDING_MODEL_NAME);
  } catch (const std::exception& e) {
    // A throwing loader counts as a failed load.
    loaded = {EmbeddingLoad::Outcome::failed, nullptr, e.what()};
  }
  switch (loaded.outcome) {
    case EmbeddingLoad::Outcome::loaded:
      // A loaded outcome with no model is handled like a failure.
      if (loaded.model) {
        model_ = std::move(loaded.model);
        semantic_cache_log()->info("SemanticCache: embedding model loaded (model={})", EMBEDDING_MODEL_NAME);
        return;
      }
      semantic_cache_log()->warn("SemanticCache: model load failed, using hash fallback: no model returned");
      return;
    case EmbeddingLoad::Outcome::package_absent:
      semantic_cache_log()->info(
          "SemanticCache: sentence-embedding package not available, using n-gram hash fallback (lower accuracy)");
      return;
    case EmbeddingLoad::Outcome::failed:
      semantic_cache_log()->warn("SemanticCache: model load failed, using hash fallback: {}", loaded.error);
      return;
  }
}

std::optional<Embedding> SemanticCache::embed(std::string_view text) {
  if (!is_available()) return std::nullopt;
  load_model();
  std::shared_ptr<EmbeddingModel> model;
  {
    std::lock_guard lock(mutex_);
    // The shared_ptr is copied under the lock, so encoding runs without holding it.
    model = model_;
  }
  if (!model) return hash_embedding(text);
  try {
    return model->encode(text);
  } catch (const std::exception& e) {
    semantic_cache_log()->debug("SemanticCache: embedding failed: {}", e.what());
    // A failed encoding gives no embedding, so lookup misses and store skips.
    return std::nullopt;
  }
}

std::optional<SemanticHit> SemanticCache::lookup(std::string_view text) {
  auto query = embed(text);
  if (!query) return std::nullopt;
  return lookup(*query);
}

std::optional<SemanticHit> SemanticCache::lookup(const Embedding& query) {
  if (!is_available()) return std::nullopt;
  const std::int64_t version = category_version();
  std::lock_guard lock(mutex_);
  const double now = clock_.now();
  const Entry* best = nullptr;
  double best_sim = 0.0;
  for (const auto& [key, entry] : entries_) {
    if (now - entry.ts > SEMANTIC_CACHE_TTL || entry.category_version != version) continue;
    double sim = similarity(query, entry.embedding);
    // Comparing strictly greater from a start of 0 means an entry with similarity 0 or less is
    // never picked, and ties keep the earlier entry.
    if (sim > best_sim) {
      best = &entry;
      best_sim = sim;
    }
  }
  if (best && best_sim >= SEMANTIC_THRESHOLD) {
    semantic_cache_log()->info("SemanticCache: hit (sim={:.3f}, result={})", best_sim, best->result);
    return SemanticHit{best->result, best->category_id, best->domain.empty() ? "general" : best->domain};
  }
  if (best_sim > SEMANTIC_NEAR_MISS)
    semantic_cache_log()->debug("SemanticCache: near miss (sim={:.3f}, threshold={})", best_sim, SEMANTIC_THRESHOLD);
  return std::nullopt;
}

void SemanticCache::store(std::string_view text, std::string_view result, std::string_view category_id,
                          std::string_view domain) {
  auto embedding = embed(text);
  if (!embedding) return;
  store(text, std::move(*embedding), result, category_id, domain);
}

void SemanticCache::store(std::string_view text, Embedding embedding, std::string_view result,
                          std::string_view category_id, std::string_view domain,
                          std::optional<std::int64_t> classified_at) {
  if (!is_available()) return;
  const std::int64_t version = category_version();
  // A result classified under a category version other than the current one is not stored.
  if (classified_at && *classified_at != version) {
    semantic_cache_log()->debug("SemanticCache: result from category version {} not stored (now {})", *classified_at,
                                version);
    return;
  }
  Entry entry{std::move(embedding), std::string(result), std::string(category_id),
              std::string(domain),  clock_.now(),        version};
  std::string key = text_key(text);
  std::lock_guard lock(mutex_);
  // The oldest entry makes room even when this text replaces its own entry.
  if (entries_.size() >= SEMANTIC_CACHE_MAX) {
    // Linear scan by timestamp; among equal timestamps, the first in order is evicted.
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.ts < oldest->second.ts) oldest = it;
    entries_.erase(oldest);
  }
  // A matching key is overwritten in place, keeping its position; otherwise the entry is appended.
  for (auto& [k, e] : entries_)
    if (k == key) {
      e = std::move(entry);
      return;
    }
  entries_.emplace_back(std::move(key), std::move(entry));
}

void SemanticCache::clear() {
  {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  semantic_cache_log()->info("SemanticCache: cleared");
}

std::size_t SemanticCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool SemanticCache::uses_real_embeddings() const {
  std::lock_guard lock(mutex_);
  return model_ != nullptr;
}

}  // namespace lumaro::router
