// Racing a name lookup against its deadline without waiting for it to end.
#include "http/resolve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace lumaro::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Shared with the lookup's callback, which may come after the waiter left
// (or its io_context is gone): so it holds no I/O object of its own.
struct Lookup {
  net::steady_timer* waiter = nullptr;  // cancelled to wake the waiter
  std::optional<Resolved> result;
};

}  // namespace

net::awaitable<Resolved> await_lookup(StartLookup start,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  net::steady_timer answered(co_await net::this_coro::executor,
                             deadline.value_or(net::steady_timer::time_point::max()));
  auto lookup = std::make_shared<Lookup>();
  lookup->waiter = &answered;
  // However this coroutine ends, a late answer finds nobody to wake.
  struct Leave {
    Lookup& lookup;
    ~Leave() { lookup.waiter = nullptr; }
  } leave{*lookup};
  start([lookup](boost::system::error_code ec, tcp::resolver::results_type endpoints) {
    if (!lookup->waiter) return;
    lookup->result = Resolved{ec, std::move(endpoints), false};
    lookup->waiter->cancel();
  });
  if (!lookup->result) co_await answered.async_wait(net::as_tuple(net::use_awaitable));
  if (!lookup->result) co_return Resolved{{}, {}, true};
  co_return std::move(*lookup->result);
}

StartLookup system_lookup(net::any_io_executor executor, std::string host, std::string port, bool numeric) {
  return [executor = std::move(executor), host = std::move(host), port = std::move(port), numeric](LookupDone done) {
    // The resolver lives until its answer, even when nobody waits any more.
    auto resolver = std::make_shared<tcp::resolver>(executor);
    const auto flags = numeric ? tcp::resolver::numeric_host : tcp::resolver::flags();
    resolver->async_resolve(
        host, port, flags,
        [resolver, done = std::move(done)](boost::system::error_code ec, tcp::resolver::results_type endpoints) {
          done(ec, std::move(endpoints));
        });
  };
}

}  // namespace lumaro::http
