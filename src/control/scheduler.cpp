#include "control/scheduler.h"

#include "base/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <variant>

namespace lumaro::control {

namespace asio = boost::asio;

namespace {

const base::Logger& scheduler_log() {
  static const base::Logger logger = base::logger("lumaro.scheduler");
  return logger;
}

asio::awaitable<void> sleep_for(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(
      std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(std::max(0.0, seconds))));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

double builtin_queue_timeout(std::string_view label) {
  if (label == "classification") return 120;
  if (label == "medium") return 600;
  if (label == "complex") return 900;
  return 300;
}

asio::awaitable<Permit> wait_for_permit(ModelSlot& slot, asio::awaitable<void> deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The grant, not a comparison of free counts before and after, says
  // whether this wait got a permit: other requests take and return permits
  // of the same slot meanwhile.
  AsyncSemaphore::Grant grant;
  std::variant<std::monostate, std::monostate> winner;
  try {
    winner = co_await (slot.acquire(grant) || std::move(deadline));
  } catch (...) {
    if (grant.granted) slot.release();
    throw;
  }
  if (winner.index() == 0) co_return Permit::adopt(slot);
  // The deadline won, but the permit may have been handed over in the same
  // instant; it is not ours to keep.
  if (grant.granted) slot.release();
  co_return Permit{};
}

double RequestScheduler::get_timeout(std::string_view label, const SchedulerSettings& settings) {
  std::optional<std::string_view> category;
  if (label.starts_with("cache_cat_")) {
    category = label.substr(10);
  } else if (label.starts_with("cat_")) {
    category = label.substr(4);
  }
  if (category && settings.category_queue_timeout) {
    try {
      if (auto own = settings.category_queue_timeout(*category); own && *own > 0) return *own;
    } catch (const std::exception& e) {
      scheduler_log()->debug("Category queue timeout lookup for {} failed: {}", *category, e.what());
    }
  }
  return settings.queue_timeout ? settings.queue_timeout(label) : builtin_queue_timeout(label);
}

asio::awaitable<SchedulerResult> RequestScheduler::schedule(std::string model, std::string classification,
                                                            std::string context, std::string provider,
                                                            const SchedulerSettings& settings) {
  loop_.check();
  if (permit_) throw std::logic_error("RequestScheduler::schedule called while holding a permit");
  co_await limiter_.ensure_synced(settings.limits);
  const double timeout = get_timeout(classification, settings);

  SlotKey key = make_slot_key(model, context, provider);
  ModelSlot& slot = limiter_.slot_for(key);
  observer_.on_queued(key, +1);
  const double start = clock_.monotonic();

  // A free permit is taken at once; only a request that must queue pays for
  // racing its wait against the deadline.
  Permit permit = slot.try_acquire() ? Permit::adopt(slot) : Permit{};
  std::exception_ptr failure;
  if (!permit) {
    try {
      permit = co_await wait_for_permit(slot, sleep_for(timeout));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  observer_.on_queued(key, -1);
  const double waited_ms = (clock_.monotonic() - start) * 1000.0;

  if (failure) {
    // The request itself was cancelled (client gone, shutdown): that is not
    // a queue time-out, and the caller must see its cancellation.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
  }
  loop_.check();
  if (permit) {
    observer_.on_active(key, +1);
    key_ = std::move(key);
    permit_ = std::move(permit);
    co_return SchedulerResult{true, waited_ms, ""};
  }
  observer_.on_timeout(key);
  scheduler_log()->warn("Queue timeout for {} after {:.0f}ms", model, waited_ms);
  co_return SchedulerResult{false, waited_ms, "queue_timeout"};
}

void RequestScheduler::release() {
  loop_.check();
  if (!permit_) return;
  permit_.release();
  observer_.on_active(key_, -1);
}

}  // namespace lumaro::control
