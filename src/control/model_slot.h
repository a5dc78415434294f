// One row of the limiter's table: the cap on requests in flight to one model
// of one provider, optionally within one routing category, with the queue of
// requests waiting for it. Owned by ConcurrencyLimiter, which never removes
// a slot, so references to it stay valid for the process; used only on the
// event loop that serves requests (every call reaches its semaphore, which
// checks the thread in debug builds).
#pragma once

#include "control/async_semaphore.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace lumaro::control {

class ModelSlot {
 public:
  ModelSlot(std::string name, int max_concurrent);
  ModelSlot(const ModelSlot&) = delete;
  ModelSlot& operator=(const ModelSlot&) = delete;

  // The slot's name for logs.
  const std::string& name() const { return name_; }
  int max_concurrent() const { return semaphore_.limit(); }
  int available() const { return semaphore_.available(); }
  // Requests holding a permit; above max_concurrent while a shrink drains.
  int active() const { return semaphore_.held(); }
  std::size_t waiting() const { return semaphore_.waiting(); }

  // Waits for a permit in arrival order. `grant` records the hand-over (see
  // AsyncSemaphore::Grant): whoever owns `grant` owns the permit once it is
  // set, however the wait ended.
  boost::asio::awaitable<void> acquire(AsyncSemaphore::Grant& grant);
  // A free permit without waiting, when nobody is queued before the caller.
  bool try_acquire() { return semaphore_.try_acquire(); }

  // Returns one permit. Refused, with a warning, when no permit is out: a
  // second release of the same request must not free a place that someone
  // else holds.
  bool release();

  // Changes the cap in place; waiting requests keep their places.
  void resize(int max_concurrent);

 private:
  std::string name_;
  AsyncSemaphore semaphore_;
};

// One permit of a slot, returned exactly once: by release() or when the
// Permit is destroyed. Move-only; an empty Permit holds nothing. Lives on
// the slot's event loop.
class Permit {
 public:
  Permit() = default;
  // Takes over a permit already granted to the caller.
  static Permit adopt(ModelSlot& slot) { return Permit(&slot); }

  Permit(Permit&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::exchange(other.slot_, nullptr);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  explicit operator bool() const { return slot_ != nullptr; }
  ModelSlot* slot() const { return slot_; }

  void release() {
    if (auto* s = std::exchange(slot_, nullptr)) s->release();
  }

 private:
  explicit Permit(ModelSlot* slot) : slot_(slot) {}
  ModelSlot* slot_ = nullptr;
};

}  // namespace lumaro::control
