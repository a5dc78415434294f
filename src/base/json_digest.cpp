#include "base/json_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/json.h"

namespace lumaro::base::json {
namespace {

namespace bj = boost::json;

// SHA-256 over text written bit by bit through a small buffer.
class StreamHasher {
 public:
  StreamHasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 init failed");
    buffer_.reserve(FLUSH_AT + 256);
  }
  ~StreamHasher() { EVP_MD_CTX_free(ctx_); }
  StreamHasher(const StreamHasher&) = delete;
  StreamHasher& operator=(const StreamHasher&) = delete;

  void add(std::string_view text) {
    if (text.size() >= FLUSH_AT) {  // a long text goes straight in, uncopied
      flush();
      update(text);
      return;
    }
    buffer_ += text;
    if (buffer_.size() >= FLUSH_AT) flush();
  }

  // Leaves and keys go through the one dumper, so the text is exactly what
  // it would write for the sorted value; written straight into the buffer.
  void add_leaf(const bj::value& leaf) {
    append_python(buffer_, leaf, /*ensure_ascii=*/false);
    if (buffer_.size() >= FLUSH_AT) flush();
  }
  void add_key(std::string_view key) {
    append_quoted(buffer_, key, /*ensure_ascii=*/false);
    if (buffer_.size() >= FLUSH_AT) flush();
  }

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

// Byte order of UTF-8 is code point order, the order the keys sort in.
using Scratch = std::vector<const bj::key_value_pair*>;

void hash_sorted(StreamHasher& out, const bj::value& v, Scratch& scratch);

void hash_sorted(StreamHasher& out, const bj::array& a, Scratch& scratch) {
  out.add("[");
  bool first = true;
  for (const auto& item : a) {
    if (!first) out.add(", ");
    first = false;
    hash_sorted(out, item, scratch);
  }
  out.add("]");
}

void hash_sorted(StreamHasher& out, const bj::value& v, Scratch& scratch) {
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
    out.add_key(kv->key());
    out.add(": ");
    hash_sorted(out, kv->value(), scratch);
  }
  out.add("}");
  scratch.resize(base);
}

// Each value as a type tag and its bytes, texts with their length before
// them: no escaping, so the cost follows the bytes whatever the text holds.
void hash_tagged(StreamHasher& out, const bj::value& v, Scratch& scratch) {
  // A tag and a count: of the bytes that follow, or of the items or members.
  auto head = [&](char tag, std::size_t count) {
    char bytes[1 + sizeof(std::uint64_t)];
    bytes[0] = tag;
    const std::uint64_t n = count;
    std::memcpy(bytes + 1, &n, sizeof n);
    out.add(std::string_view(bytes, sizeof bytes));
  };
  auto raw = [&](char tag, const void* data, std::size_t size) {
    head(tag, size);
    if (size) out.add(std::string_view(static_cast<const char*>(data), size));
  };
  switch (v.kind()) {
    case bj::kind::null: raw('n', nullptr, 0); return;
    case bj::kind::bool_: {
      const char b = v.get_bool() ? 1 : 0;
      raw('b', &b, 1);
      return;
    }
    case bj::kind::int64: {
      const std::int64_t i = v.get_int64();
      raw('i', &i, sizeof i);
      return;
    }
    case bj::kind::uint64: {
      const std::uint64_t u = v.get_uint64();
      raw('u', &u, sizeof u);
      return;
    }
    case bj::kind::double_: {
      const double d = v.get_double();
      raw('d', &d, sizeof d);
      return;
    }
    case bj::kind::string: raw('s', v.get_string().data(), v.get_string().size()); return;
    case bj::kind::array:
      head('[', v.get_array().size());
      for (const auto& item : v.get_array()) hash_tagged(out, item, scratch);
      return;
    case bj::kind::object: {
      const std::size_t base = scratch.size();
      for (const auto& kv : v.get_object()) scratch.push_back(&kv);
      std::sort(scratch.begin() + static_cast<std::ptrdiff_t>(base), scratch.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      head('{', scratch.size() - base);
      for (std::size_t i = base; i < scratch.size(); ++i) {
        raw('k', scratch[i]->key().data(), scratch[i]->key().size());
        hash_tagged(out, scratch[i]->value(), scratch);
      }
      scratch.resize(base);
      return;
    }
  }
}

}  // namespace

std::string tagged_sha256_hex(const bj::array& value) {
  StreamHasher hasher;
  Scratch scratch;
  char head[1 + sizeof(std::uint64_t)] = {'['};
  const std::uint64_t n = value.size();
  std::memcpy(head + 1, &n, sizeof n);
  hasher.add(std::string_view(head, sizeof head));
  for (const auto& item : value) hash_tagged(hasher, item, scratch);
  return hasher.hex();
}

std::string sorted_sha256_hex(const bj::array& value) {
  StreamHasher hasher;
  Scratch scratch;
  hash_sorted(hasher, value, scratch);
  return hasher.hex();
}

std::string sorted_sha256_hex(const bj::value& value) {
  StreamHasher hasher;
  Scratch scratch;
  hash_sorted(hasher, value, scratch);
  return hasher.hex();
}

}  // namespace lumaro::base::json
