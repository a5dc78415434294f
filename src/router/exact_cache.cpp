#include "router/exact_cache.h"

#include "base/json.h"
#include "router/dispatcher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace lumaro::router {
namespace {

namespace bj = boost::json;

// SHA-256 over text written bit by bit: the key's JSON text goes through a
// small buffer instead of being built whole (agent requests run to 100 KB+).
class KeyHasher {
 public:
  KeyHasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 init failed");
    buffer_.reserve(FLUSH_AT + 256);
  }
  ~KeyHasher() { EVP_MD_CTX_free(ctx_); }
  KeyHasher(const KeyHasher&) = delete;
  KeyHasher& operator=(const KeyHasher&) = delete;

  void add(std::string_view text) {
    if (text.size() >= FLUSH_AT) {  // a long text goes straight in, uncopied
      flush();
      update(text);
      return;
    }
    buffer_ += text;
    if (buffer_.size() >= FLUSH_AT) flush();
  }

  // Leaves go through the one dumper, so the key's text is exactly what it
  // would write for the sorted list.
  void add_leaf(const bj::value& leaf) { add(base::json::dump_python(leaf, /*ensure_ascii=*/false)); }

  std::string hex() {
    flush();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &size) != 1) throw std::runtime_error("SHA-256 final failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
      out.push_back(HEX[digest[i] >> 4]);
      out.push_back(HEX[digest[i] & 0xF]);
    }
    return out;
  }

 private:
  static constexpr std::size_t FLUSH_AT = 32 * 1024;

  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 update failed");
  }
  void flush() {
    update(buffer_);
    buffer_.clear();
  }

  EVP_MD_CTX* ctx_;
  std::string buffer_;
};

// Writes the value as JSON with every object's members in key order (byte
// order of UTF-8 is code point order, as the key's definition sorts them).
using Scratch = std::vector<const bj::key_value_pair*>;

void hash_sorted(KeyHasher& out, const bj::value& v, Scratch& scratch);

void hash_sorted(KeyHasher& out, const bj::array& a, Scratch& scratch) {
  out.add("[");
  bool first = true;
  for (const auto& item : a) {
    if (!first) out.add(", ");
    first = false;
    hash_sorted(out, item, scratch);
  }
  out.add("]");
}

void hash_sorted(KeyHasher& out, const bj::value& v, Scratch& scratch) {
  if (v.is_array()) {
    hash_sorted(out, v.get_array(), scratch);
    return;
  }
  if (!v.is_object()) {
    out.add_leaf(v);
    return;
  }
  // Members of this object sit at the end of the shared scratch list while
  // their values (which may push members of their own) are written.
  const std::size_t base = scratch.size();
  for (const auto& kv : v.get_object()) scratch.push_back(&kv);
  std::sort(scratch.begin() + static_cast<std::ptrdiff_t>(base), scratch.end(),
            [](auto* a, auto* b) { return a->key() < b->key(); });
  out.add("{");
  for (std::size_t i = base; i < scratch.size(); ++i) {
    if (i != base) out.add(", ");
    const bj::key_value_pair* kv = scratch[i];
    out.add_leaf(bj::string_view(kv->key()));
    out.add(": ");
    hash_sorted(out, kv->value(), scratch);
  }
  out.add("}");
  scratch.resize(base);
}

}  // namespace

std::string exact_cache_key(const bj::array& messages) {
  KeyHasher hasher;
  Scratch scratch;
  hash_sorted(hasher, messages, scratch);
  return hasher.hex().substr(0, 32);
}

ExactCache::ExactCache(Dispatcher& dispatcher) : dispatcher_(dispatcher) {
  dispatcher_.set_exact_cache_clear([this] { clear(); });
}

ExactCache::~ExactCache() { dispatcher_.set_exact_cache_clear(nullptr); }

std::optional<ExactCacheEntry> ExactCache::lookup(std::string_view key) const {
  const double now = dispatcher_.clock().now();
  std::lock_guard lock(dispatcher_.state_lock());
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  const ExactCacheEntry& e = it->second.entry;
  if (now - e.ts >= CACHE_TTL || e.cache_version != dispatcher_.cache_version()) return std::nullopt;
  return e;
}

void ExactCache::put(const std::string& key, std::string_view result, std::string_view domain,
                     std::string_view category_id) {
  const double now = dispatcher_.clock().now();
  std::lock_guard lock(dispatcher_.state_lock());
  if (entries_.size() >= CACHE_MAX_SIZE) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      const Slot& x = a.second;
      const Slot& y = b.second;
      return x.entry.ts < y.entry.ts || (x.entry.ts == y.entry.ts && x.order < y.order);
    });
    entries_.erase(oldest);
  }
  entries_[key] =
      Slot{ExactCacheEntry{std::string(result), now, std::string(domain),
                           std::string(category_id.empty() ? domain : category_id), dispatcher_.cache_version()},
           ++puts_};
}

std::size_t ExactCache::size() const {
  std::lock_guard lock(dispatcher_.state_lock());
  return entries_.size();
}

void ExactCache::clear() {
  std::lock_guard lock(dispatcher_.state_lock());
  entries_.clear();
}

}  // namespace lumaro::router
