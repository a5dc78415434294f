/*
 * Keeps idle keep-alive connections per destination key in deques, oldest at the front. put
 * appends at the back after trimming from the front, and take pops from the back, so the most
 * recently returned connection is reused first. Every entry point checks that it runs on the
 * pool's loop. take and put first drop connections whose idle time has reached idle_seconds.
 */
#include "http/connection_pool.h"

namespace lumaro::http {

std::unique_ptr<PooledConnection> ConnectionPool::take(const std::string& destination) {
  affinity_.check();
  drop_expired(options_.clock->monotonic());
  auto found = idle_.find(destination);
  if (found == idle_.end()) return nullptr;
  auto& idle = found->second;
  std::unique_ptr<PooledConnection> connection;
  while (!idle.empty() && !connection) {
    connection = std::move(idle.back());
    idle.pop_back();
    // A request written to a connection the server has closed may be read
    // by the server all the same (a half-closed peer), and fails only then.
    if (connection->peer_closed()) {
      connection->close();
      connection.reset();
    }
  }
  // An emptied deque is erased so the map holds only destinations with idle connections.
  if (idle.empty()) idle_.erase(found);
  return connection;
}

void ConnectionPool::put(const std::string& destination, std::unique_ptr<PooledConnection> connection) {
  affinity_.check();
  const double now = options_.clock->monotonic();
  drop_expired(now);
  if (options_.max_idle_per_destination == 0) {
    connection->close();
    return;
  }
  auto& idle = idle_[destination];
  // With a limit of 2 and two kept, a third put closes the oldest first, leaving two.
  while (idle.size() >= options_.max_idle_per_destination) {
    idle.front()->close();
    idle.pop_front();
  }
  connection->idle_since = now;
  idle.push_back(std::move(connection));
}

std::size_t ConnectionPool::idle_count() const {
  affinity_.check();
  std::size_t count = 0;
  for (const auto& [destination, idle] : idle_) count += idle.size();
  return count;
}

void ConnectionPool::close_all() {
  affinity_.check();
  close_idle();
}

void ConnectionPool::close_idle() {
  for (auto& [destination, idle] : idle_) {
    for (auto& connection : idle) connection->close();
  }
  idle_.clear();
}

void ConnectionPool::drop_expired(double now) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& idle = it->second;
    // Checking only the front is enough because connections are appended with the current time, so
    // each deque stays ordered by idle_since.
    while (!idle.empty() && now - idle.front()->idle_since >= options_.idle_seconds) {
      idle.front()->close();
      idle.pop_front();
    }
    it = idle.empty() ? idle_.erase(it) : std::next(it);
  }
}

}  // namespace lumaro::http
