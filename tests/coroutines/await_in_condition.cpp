// Fixture of the coroutine condition check: the first function awaits inside
// conditions (each such line is reported), the second awaits into named
// variables and declarations first (nothing is reported).
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;

asio::awaitable<bool> ping();
asio::awaitable<std::optional<std::string>> lookup();
asio::awaitable<std::string> name();
asio::awaitable<std::vector<int>> ports();
asio::awaitable<int> count();
asio::awaitable<std::string> pick(int);

asio::awaitable<std::string> awaits_in_conditions(bool ready) {
  if (co_await ping()) co_return "alive";
  if (ready && !co_await ping()) co_return "dead";
  while (co_await ping()) {
  }
  switch (co_await count()) {
    case 0: co_return "none";
    default: break;
  }
  if (ready &&  // the condition goes on over two lines
      co_await ping())
    co_return "late";
  std::string chosen = ready ? co_await name() : std::string("none");
  co_return co_await ping() ? chosen : std::string();
}

asio::awaitable<std::string> awaits_first(bool ready) {
  const bool alive = co_await ping();
  if (alive) co_return "alive";
  if (ready) co_await ping();
  if (auto found = co_await lookup()) co_return *found;
  if (const int n = co_await count(); n > 0) co_return "some";
  for (int port : co_await ports()) (void)port;
  const std::string label = co_await pick(ready ? 1 : 2);
  co_return label == "if (co_await ping())" ? label : std::string(ready ? "?" : "");
}
