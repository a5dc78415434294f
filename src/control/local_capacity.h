// How many requests a local inference server can serve in parallel, as it
// reports in `GET <base>/props` (member total_slots). The limiter never lets
// a local provider's slot exceed that number.
#pragma once

#include "base/clock.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace lumaro::control {

// A provider whose `local_llm` flag is set, with its configured addresses.
struct LocalProvider {
  std::string name;
  std::string openai_url;
  std::string anthropic_url;
  bool operator==(const LocalProvider&) const = default;
};

// One GET's outcome: `error` is set when no answer came (connection, time-out).
struct PropsAnswer {
  int status = 0;
  std::string body;
  std::string error;
};

// Sends "GET <url>" with the given time-out per phase and waits without
// blocking the event loop. The gateway uses http_props_fetch(); tests fake it.
using PropsFetch = std::function<boost::asio::awaitable<PropsAnswer>(std::string url, double timeout_seconds)>;

// The production fetch, through the upstream HTTP client on the caller's executor.
PropsFetch http_props_fetch();

// "<base>/props", where the base is the openai address (else the anthropic
// one) without a trailing "/" and then without a trailing "/v1";
// std::nullopt when the provider has neither address.
std::optional<std::string> props_url(const LocalProvider& provider);

// The slot count in a /props answer: a success status and a JSON object
// whose total_slots is an integer above 0. Otherwise the reason it is not.
std::pair<std::optional<int>, std::string> parse_props_answer(const PropsAnswer& answer);

// Capacities by provider name. Successful probes are reused for 300 s
// (monotonic clock); failures are not remembered, so the next configure asks
// again. Owned by ConcurrencyLimiter; used on its event loop.
class CapacityCache {
 public:
  static constexpr double TTL_SECONDS = 300;
  static constexpr double PROBE_TIMEOUT_SECONDS = 3;

  CapacityCache(PropsFetch fetch, const base::Clock& clock) : fetch_(std::move(fetch)), clock_(clock) {}

  // The provider's capacity, std::nullopt when unknown.
  boost::asio::awaitable<std::optional<int>> capacity(const LocalProvider& provider);

 private:
  struct Entry {
    double at;  // monotonic seconds
    int capacity;
  };
  PropsFetch fetch_;
  const base::Clock& clock_;
  std::map<std::string, Entry> entries_;
};

}  // namespace lumaro::control
