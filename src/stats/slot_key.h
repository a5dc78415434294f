// The identity of a concurrency slot and of its live metrics: one model of
// one provider, optionally within one routing category. The limiter, the
// scheduler and the live tracker all key by this one type. It stays in its
// parts everywhere inside the gateway; the "provider:context:model" text
// exists only for output, because local model names often contain ":"
// themselves ("qwen3:8b") and a joined key could not be split back safely.
// Plain value; any thread.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace lumaro::stats {

struct SlotKey {
  std::string provider;  // empty: any provider / none chosen
  std::string context;   // category id; empty outside a category
  std::string model;

  // The output form: the non-empty parts of provider and context, then the
  // model, joined by ":" ("p1:c7:m1", "p1:m1", "c7:m1", "m1").
  std::string str() const;

  auto operator<=>(const SlotKey&) const = default;
  bool operator==(const SlotKey&) const = default;
};

inline SlotKey make_slot_key(std::string_view model, std::string_view context = {}, std::string_view provider = {}) {
  return SlotKey{std::string(provider), std::string(context), std::string(model)};
}

}  // namespace lumaro::stats
