#include "cli/signal_stop.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <exception>
#include <optional>

namespace lumaro::cli {

namespace asio = boost::asio;

boost::json::object run_until_signal(asio::awaitable<boost::json::object> task, int& signal_caught) {
  signal_caught = 0;
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  asio::cancellation_signal cancel;
  std::optional<boost::json::object> result;
  std::exception_ptr error;
  // One wait only: a later signal stays pending in the set, so that a second
  // Ctrl-C cannot cut short the undoing the first one started.
  signals.async_wait([&](const boost::system::error_code& ec, int number) {
    if (ec) return;
    signal_caught = number;
    cancel.emit(asio::cancellation_type::terminal);
  });
  asio::co_spawn(io, std::move(task),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, boost::json::object r) {
                   error = e;
                   if (!e) result = std::move(r);
                   boost::system::error_code ignored;
                   signals.cancel(ignored);
                 }));
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

int status_of_signal(int signal) { return 128 + signal; }

}  // namespace lumaro::cli
