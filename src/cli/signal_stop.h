// A command's coroutine run to its end on a fresh event loop of the calling
// thread, as base::run_coro runs it, while SIGINT, SIGTERM and SIGHUP are
// caught by an Asio signal_set on that loop (no work in a raw handler): the
// first of them cancels the coroutine (terminal cancellation) and the
// coroutine ends through its own failure path, undoing what it made; later
// ones wait unanswered until it has. The signals' default actions are back
// when the call returns. Only one such run per process at a time: the
// signals are the process's. The calling thread owns the loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace lumaro::cli {

// The task's result; its exception is rethrown. `signal_caught` is set in
// either case: the signal that cancelled the task, 0 when none came.
boost::json::object run_until_signal(boost::asio::awaitable<boost::json::object> task, int& signal_caught);

// The exit status of a command ended by `signal`: 128 + its number, as a
// shell reports a program the signal ended (130 for SIGINT, 143 for
// SIGTERM, 129 for SIGHUP).
int status_of_signal(int signal);

}  // namespace lumaro::cli
