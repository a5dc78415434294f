#include "router/embedding.h"

#include "base/text.h"
#include "base/utf8.h"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <stdexcept>

namespace lumaro::router {
namespace {

std::array<unsigned char, 16> md5(std::string_view bytes) {
  std::array<unsigned char, 16> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr) != 1 || size != 16)
    throw std::runtime_error("MD5 digest failed");
  return digest;
}

}  // namespace

EmbeddingLoad load_sentence_embedding(std::string_view /*model_name*/) {
  return EmbeddingLoad{EmbeddingLoad::Outcome::PackageAbsent, nullptr, ""};
}

Embedding hash_embedding(std::string_view text) {
  Embedding vec(EMBEDDING_DIM_FALLBACK, 0.0);
  const std::string folded = base::text::lower(text);
  const std::string_view trimmed = base::text::strip(folded);
  if (trimmed.empty()) return vec;

  std::vector<char32_t> cps;
  for (char32_t cp : base::utf8::code_points(trimmed)) cps.push_back(cp);

  std::string run;
  for (std::size_t n = 2; n <= 3; ++n) {
    for (std::size_t i = 0; i + n <= cps.size(); ++i) {
      run.clear();
      for (std::size_t k = 0; k < n; ++k) base::utf8::append(run, cps[i + k]);
      auto d = md5(run);
      std::size_t index = d[15] % EMBEDDING_DIM_FALLBACK;
      vec[index] += (d[14] & 1) ? -1.0 : 1.0;
    }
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
