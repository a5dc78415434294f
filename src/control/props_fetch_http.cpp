// The /props probe over the upstream HTTP client. Kept apart so that the
// limiter's logic is tested with a fake fetch and without sockets.
#include "control/local_capacity.h"
#include "http/client.h"

#include <boost/asio/this_coro.hpp>

namespace lumaro::control {

PropsFetch http_props_fetch() {
  return [](std::string url, double timeout_seconds) -> boost::asio::awaitable<PropsAnswer> {
    http::Client client(co_await boost::asio::this_coro::executor);
    http::ClientRequest request;
    request.url = std::move(url);
    request.timeouts = http::Timeouts{timeout_seconds, timeout_seconds, timeout_seconds};
    auto result = co_await client.request(std::move(request));
    if (!result) {
      const auto& error = result.error();
      co_return PropsAnswer{0, "", std::string(http::to_string(error.kind)) + ": " + error.message};
    }
    co_return PropsAnswer{result.value().status, std::move(result.value().body), ""};
  };
}

}  // namespace lumaro::control
