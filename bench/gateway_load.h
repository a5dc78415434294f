// What the process benchmarks share: CPU pinning, a process's memory and
// CPU time, wrk runs, the time to a streamed answer's first byte, and the
// gateway (or the bare relay) started in front of a fake provider.
#pragma once

#include "fakes/server_under_test.h"

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumaro::bench {

std::string env_or(const char* name, const char* fallback);

// "0-1" or "0,2" as a CPU set.
cpu_set_t cpus(const std::string& list);
// Pins every thread of `pid` (the gateway starts its pools before it is ready).
void pin_process(pid_t pid, const std::string& list);

// VmRSS of `pid` in MB.
double resident_mb(pid_t pid);
// User and system CPU time `pid` has used so far, its ended threads
// included, in seconds (10 ms steps).
double cpu_seconds(pid_t pid);

std::string write_file(const std::filesystem::path& path, const std::string& text);
std::string fmt(double v, int digits = 2);

struct Target {
  std::string url;
  std::string body_file;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Load {
  double rps = 0, p50_ms = 0, p99_ms = 0;
  double requests = 0;
  // CPU time of the measured process per request, when one was named.
  double cpu_ms_per_request = 0;
};

// wrk runs of `seconds` each on `wrk_cpus`; scripts go to `dir`.
class Wrk {
 public:
  Wrk(std::filesystem::path dir, int seconds, std::string wrk_cpus)
      : dir_(std::move(dir)), seconds_(seconds), wrk_cpus_(std::move(wrk_cpus)) {}

  // POSTs the target's body over `connections` kept-alive connections;
  // with `measured`, also what CPU that process spent per request.
  Load run(const Target& target, int connections, pid_t measured = 0);

 private:
  std::filesystem::path dir_;
  int seconds_;
  std::string wrk_cpus_;
  int scripts_ = 0;
};

// Time from sending a streamed request to the first byte of its first event,
// one connection per request ("Connection: close"), in milliseconds: p50, p99.
std::pair<double, double> first_byte_ms(std::uint16_t port, const std::string& path, const std::string& body,
                                        const std::string& extra_header, int count);

// A gateway seeded with the process tests' providers at `upstream_url`,
// prompt compression off for the Messages entry, pinned.
std::unique_ptr<fakes::ServerUnderTest> start_gateway(const std::string& upstream_url, const std::string& gateway_cpus,
                                                      const std::string& concurrency,
                                                      std::vector<std::pair<std::string, std::string>> env = {});
// The bare relay (bench/relay_floor.cpp) in front of `upstream_url`, pinned.
std::unique_ptr<fakes::ServerUnderTest> start_floor(const std::string& upstream_url, const std::string& cpus);

}  // namespace lumaro::bench
