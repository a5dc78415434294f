#include "fakes/server_under_test.h"

#include "base/files.h"
#include "fakes/run_coro.h"
#include "http/client.h"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <csignal>

namespace lumaro::fakes {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;

int status_of(std::string url) {
  return run_coro([&]() -> net::awaitable<int> {
    http::Client client(co_await net::this_coro::executor);
    auto response = co_await client.request(http::ClientRequest{"GET", url, {}, {}, {2, 2, 2}});
    co_return response.ok() ? response.value().status : 0;
  }());
}

TEST(ServerUnderTest, RunsInItsOwnDataDirectoryAndStopsWithTheToken) {
  fs::path data_dir;
  {
    ServerUnderTest server(LUMARO_FAKE_SERVICE);
    data_dir = server.data_dir();
    EXPECT_TRUE(fs::exists(data_dir / ".stop_token"));
    // Started on port 0: the port is the one the child reported binding.
    EXPECT_NE(server.port(), 0);
    EXPECT_EQ(base::files::read_text_blocking(data_dir / ".bound_port"), std::to_string(server.port()));
    EXPECT_EQ(status_of(server.base_url() + "/ready"), 200);
    EXPECT_TRUE(server.stop());
    ASSERT_TRUE(server.exit_status());
    EXPECT_EQ(server.exit_status()->exit_code, 0);
    EXPECT_FALSE(fs::exists(data_dir / ".stop_token"));
    EXPECT_FALSE(fs::exists(data_dir / ".bound_port"));
    EXPECT_NE(server.stderr_text().find("listening on " + std::to_string(server.port())), std::string::npos)
        << server.stderr_text();
  }
  EXPECT_FALSE(fs::exists(data_dir));
}

TEST(ServerUnderTest, FallsBackToASignalWhenTheStopRequestIsIgnored) {
  ServerUnderTestOptions options;
  options.env["FAKE_SERVICE_MODE"] = "ignore_stop";
  // Each way of stopping gets this long. Under load a sanitized child needs
  // more than half a second to exit after it stopped, and was then killed.
  options.stop_timeout = 3;
  ServerUnderTest server(LUMARO_FAKE_SERVICE, options);
  EXPECT_FALSE(server.stop());
  ASSERT_TRUE(server.exit_status());
  // It handles SIGTERM by stopping cleanly.
  EXPECT_EQ(server.exit_status()->exit_code, 0) << "signal " << server.exit_status()->term_signal;
  EXPECT_FALSE(server.running());
}

TEST(ServerUnderTest, ReportsAChildThatExitsBeforeItIsReady) {
  ServerUnderTestOptions options;
  options.env["FAKE_SERVICE_MODE"] = "exit_early";
  try {
    ServerUnderTest server(LUMARO_FAKE_SERVICE, options);
    FAIL() << "a child that exits at once cannot become ready";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("refusing to start"), std::string::npos) << e.what();
  }
}

// What the child wrote just before it exited is read whole: the pipe may
// still hold it when the exit is seen.
TEST(ServerUnderTest, StandardErrorIsWholeOnceTheChildHasExited) {
  ServerUnderTestOptions options;
  options.args = {"-c", "head -c 200000 /dev/zero | tr '\\0' x >&2; echo ' the last line' >&2"};
  options.wait_until_ready = false;
  for (int run = 0; run < 20; ++run) {
    ServerUnderTest child("/bin/sh", options);
    ASSERT_TRUE(child.wait_for_exit(30));
    const std::string text = child.stderr_text();
    EXPECT_EQ(text.size(), 200000 + std::string(" the last line\n").size()) << "run " << run;
    EXPECT_TRUE(text.ends_with(" the last line\n")) << "run " << run;
  }
}

}  // namespace
}  // namespace lumaro::fakes
