// Text embeddings for the semantic cache: the optional sentence-embedding
// package behind a small interface, and the built-in hash embedding of
// character 2- and 3-grams that needs nothing outside the program.
// Stateless functions; an EmbeddingModel belongs to the SemanticCache that
// loaded it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::router {

using Embedding = std::vector<double>;

inline constexpr std::size_t EMBEDDING_DIM_FALLBACK = 256;
inline constexpr const char* EMBEDDING_MODEL_NAME = "paraphrase-multilingual-MiniLM-L12-v2";

// A loaded sentence-embedding model.
class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;
  // A unit-length vector for the text; throws when the encoding fails.
  virtual Embedding encode(std::string_view text) = 0;
};

struct EmbeddingLoad {
  enum class Outcome { loaded, package_absent, failed };
  Outcome outcome = Outcome::package_absent;
  std::unique_ptr<EmbeddingModel> model;  // set when Loaded
  std::string error;                      // set when Failed
};

// Loads the named model through the sentence-embedding package.
using EmbeddingLoader = std::function<EmbeddingLoad(std::string_view model_name)>;

// The production loader. The package is not part of this build, so it
// reports it absent and the cache runs on the hash embedding.
EmbeddingLoad load_sentence_embedding(std::string_view model_name);

// Code points read from each end of a long text by the hash embedding.
inline constexpr std::size_t EMBEDDING_WINDOW_CHARS = 2048;

// 256 dimensions: for every run of 2 and of 3 code points of the lower-cased,
// trimmed text, a 64-bit mix of the run's code points picks a dimension (low
// byte) and a sign (next bit); then normalised. A text longer than two
// windows is read as its first and its last EMBEDDING_WINDOW_CHARS code
// points (no run crosses the gap), so a request of any size costs the same.
// An empty text gives 256 zeros.
Embedding hash_embedding(std::string_view text);

// The dot product, which is the cosine for unit vectors; 0.0 when the
// lengths differ (a hash vector never matches a model vector).
double similarity(const Embedding& a, const Embedding& b);

}  // namespace lumaro::router
