// What one large request does to everyone else: while it goes through the
// gateway, a second client sends small requests one after another and a
// third asks GET /ready, each on its own kept-alive connection; the same
// two run alone for comparison. Also the gateway's CPU time for the large
// request sent alone.
#pragma once

#include "fakes/server_under_test.h"

#include <string>

namespace lumaro::bench {

// Latencies of serial requests, in milliseconds.
struct Serial {
  int count = 0;
  double p50_ms = 0, p99_ms = 0, worst_ms = 0;
};

struct LargeRequestRow {
  double megabytes = 0;
  double cpu_seconds = 0;    // the gateway's, for the request alone
  double alone_seconds = 0;  // its answer's time, sent alone
  Serial small_before, small_during;
  Serial ready_before, ready_during;
};

// Sends `body` to the gateway's /v1/messages (Messages entry) alone, then
// again beside the small requests; `quiet_seconds` is how long the small
// requests run alone first.
LargeRequestRow measure_large_request(const fakes::ServerUnderTest& gateway, const std::string& body,
                                      double quiet_seconds);

// A Messages request of about `bytes`: the agent conversation made longer,
// with `images` base64 PNG images of `image_bytes` each in its last message.
std::string large_messages_request(std::size_t bytes, int images = 0, std::size_t image_bytes = 0);

}  // namespace lumaro::bench
