// Keep-alive connections to upstream servers, kept between calls and handed
// to the next call to the same destination (scheme, host, port and TLS
// settings). A connection comes back only after a complete answer with no
// error and no "Connection: close"; an idle one expires after a while, and a
// destination keeps a bounded number.
// Loop-only: a pool belongs to one event loop, and every Client that uses it
// runs on that loop. Its owner closes it at shutdown, before the loop goes.
#pragma once

#include "base/clock.h"
#include "base/loop_affinity.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

namespace lumaro::http {

// One idle connection as the pool keeps it; the Client knows what is inside.
struct PooledConnection {
  virtual ~PooledConnection() = default;
  virtual void close() = 0;
  // Whether the peer has closed the connection (or sent bytes nobody asked
  // for) while it was idle; never waits.
  virtual bool peer_closed() = 0;
  double idle_since = 0;  // the clock's monotonic seconds
};

struct PoolOptions {
  double idle_seconds = 60;  // under the keep-alive limits servers commonly set
  std::size_t max_idle_per_destination = 32;
  const base::Clock* clock = &base::system_clock();
};

class ConnectionPool {
 public:
  explicit ConnectionPool(PoolOptions options = {}) : options_(options) {}
  // Closes what is left; by then no call may run on the loop any more.
  ~ConnectionPool() { close_idle(); }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The most recently returned connection still young enough for
  // `destination` and not closed by its peer; null when there is none.
  // Connections the peer closed are discarded on the way.
  std::unique_ptr<PooledConnection> take(const std::string& destination);
  // Keeps `connection` for the next call there.
  void put(const std::string& destination, std::unique_ptr<PooledConnection> connection);

  std::size_t idle_count() const;
  // Closes every idle connection (shutdown).
  void close_all();

 private:
  void drop_expired(double now);
  void close_idle();

  PoolOptions options_;
  // Per destination, oldest first.
  std::unordered_map<std::string, std::deque<std::unique_ptr<PooledConnection>>> idle_;
  base::LoopAffinity affinity_{"http::ConnectionPool"};
};

}  // namespace lumaro::http
