#include "control/local_capacity.h"

#include "base/json.h"
#include "base/log.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <string_view>

namespace lumaro::control {

namespace {

const base::Logger& local_capacity_log() {
  static const base::Logger logger = base::logger("lumaro.limiter");
  return logger;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::optional<std::string> props_url(const LocalProvider& provider) {
  std::string_view base = !provider.openai_url.empty() ? provider.openai_url : provider.anthropic_url;
  if (base.empty()) return std::nullopt;
  if (ends_with(base, "/")) base.remove_suffix(1);
  if (ends_with(base, "/v1")) base.remove_suffix(3);
  return std::string(base) + "/props";
}

std::pair<std::optional<int>, std::string> parse_props_answer(const PropsAnswer& answer) {
  if (!answer.error.empty()) return {std::nullopt, answer.error};
  if (answer.status < 200 || answer.status >= 300) return {std::nullopt, fmt::format("HTTP {}", answer.status)};
  auto body = base::json::parse_object(answer.body);
  if (!body) return {std::nullopt, "answer is not a JSON object"};
  const auto* slots = body->if_contains("total_slots");
  if (!slots || !(slots->is_int64() || slots->is_uint64())) return {std::nullopt, "no integer total_slots"};
  // Anything beyond int range is nonsense from a server; treat as unknown.
  if (slots->is_uint64() || slots->get_int64() <= 0 || slots->get_int64() > 1'000'000)
    return {std::nullopt, fmt::format("total_slots={}", base::json::dump(*slots))};
  return {static_cast<int>(slots->get_int64()), ""};
}

boost::asio::awaitable<std::optional<int>> CapacityCache::capacity(const LocalProvider& provider) {
  const double now = clock_.monotonic();
  if (auto it = entries_.find(provider.name); it != entries_.end() && now - it->second.at < TTL_SECONDS) {
    co_return it->second.capacity;
  }
  auto url = props_url(provider);
  if (!url) co_return std::nullopt;

  PropsAnswer answer;
  try {
    answer = co_await fetch_(*url, PROBE_TIMEOUT_SECONDS);
  } catch (const boost::system::system_error& e) {
    // Our own cancellation says nothing about the server: let it through.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    answer.error = e.what();
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  auto [capacity, error] = parse_props_answer(answer);
  if (!capacity) {
    local_capacity_log()->debug("Failed to query llama-server capacity at {}: {}", *url, error);
    co_return std::nullopt;
  }
  entries_[provider.name] = Entry{clock_.monotonic(), *capacity};
  co_return capacity;
}

}  // namespace lumaro::control
