#include "router/embedding.h"

#include "base/text.h"
#include "base/utf8.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace lumaro::router {
namespace {

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Adds the 2- and 3-code-point runs of one stretch of text.
void add_runs(std::string_view text, Embedding& vec) {
  const std::string folded = base::text::lower(text);
  std::vector<char32_t> cps;
  cps.reserve(folded.size());
  for (char32_t cp : base::utf8::code_points(folded)) cps.push_back(cp);

  for (std::size_t n = 2; n <= 3; ++n) {
    // Runs of three start from another seed so they never meet runs of two.
    const std::uint64_t seed = n == 2 ? 0 : 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i + n <= cps.size(); ++i) {
      std::uint64_t packed = 0;
      for (std::size_t k = 0; k < n; ++k) packed = (packed << 21) | cps[i + k];
      const std::uint64_t h = mix(packed ^ seed);
      vec[h % EMBEDDING_DIM_FALLBACK] += ((h >> 8) & 1) ? -1.0 : 1.0;
    }
  }
}

// The last `n` code points of the text (all of it when shorter).
std::string_view last_code_points(std::string_view s, std::size_t n) {
  std::size_t pos = s.size();
  for (; pos > 0 && n > 0; --n) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  }
  return s.substr(pos);
}

}  // namespace

EmbeddingLoad load_sentence_embedding(std::string_view /*model_name*/) {
  return EmbeddingLoad{EmbeddingLoad::Outcome::package_absent, nullptr, ""};
}

Embedding hash_embedding(std::string_view text) {
  Embedding vec(EMBEDDING_DIM_FALLBACK, 0.0);
  // Lower-casing keeps white space as it is, so trimming first is the same.
  const std::string_view trimmed = base::text::strip(text);
  if (trimmed.empty()) return vec;

  const std::string_view head = base::utf8::cut(trimmed, EMBEDDING_WINDOW_CHARS);
  const std::string_view tail =
      head.size() < trimmed.size() ? last_code_points(trimmed, EMBEDDING_WINDOW_CHARS) : std::string_view();
  if (head.size() + tail.size() >= trimmed.size()) {
    add_runs(trimmed, vec);
  } else {
    add_runs(head, vec);
    add_runs(tail, vec);
  }

  double norm = 0;
  for (double v : vec) norm += v * v;
  norm = std::sqrt(norm);
  if (norm > 0)
    for (double& v : vec) v /= norm;
  return vec;
}

double similarity(const Embedding& a, const Embedding& b) {
  if (a.size() != b.size()) return 0.0;
  double dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  return dot;
}

}  // namespace lumaro::router
