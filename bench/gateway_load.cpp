/*
 * Helpers that the benchmark drives. They read settings from the environment, pin a process's
 * threads to CPUs, and read a process's resident memory and CPU time from /proc. They also run wrk
 * against a target and parse its report, time the first streamed byte over raw sockets, and start
 * the gateway and the relay as child processes. When Wrk::run is given a pid, it reads that
 * process's CPU time before and after the run to get CPU per request. start_gateway edits the
 * seeded data directory through its prepare callback and pins the threads the process has once it
 * is started.
 */
#include "gateway_load.h"

#include "base/files.h"
#include "base/process.h"
#include "integration/proxy_seed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumaro::bench {

namespace fs = std::filesystem;
namespace bj = boost::json;

// An unset variable and an empty one both give the fallback.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Parses a comma list of CPUs and ranges: "0-1,4" sets CPUs 0, 1 and 4, and "4-7" sets four CPUs;
// a part that is not a number makes std::stoi throw.
cpu_set_t cpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    int from = std::stoi(part.substr(0, dash));
    int to = dash == std::string::npos ? from : std::stoi(part.substr(dash + 1));
    for (int c = from; c <= to; ++c) CPU_SET(c, &set);
  }
  return set;
}

void pin_process(pid_t pid, const std::string& list) {
  cpu_set_t set = cpus(list);
  // Only the threads listed under /proc/<pid>/task at this moment are visited.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
  }
}

double resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmRSS is given in kB, so "VmRSS:  20480 kB" gives 20 MB; the function returns 0 when no such
    // line is read, as for a process that is gone.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks, start at the
  // state (field 3); utime and stime are fields 14 and 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Counting starts at 3 because the substring begins at the state field; only fields 14 and 15
  // are added, so 200 + 50 ticks at 100 ticks per second gives 2.5 s.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  // The path comes back as a string so callers can put it straight into a Target or a Lua script.
  return path.string();
}

std::string fmt(double v, int digits) {
  char out[32];
  // For example, fmt(1.23456, 3) gives "1.235".
  std::snprintf(out, sizeof out, "%.*f", digits, v);
  return out;
}

namespace {

// wrk's "50%  123.45us" lines in milliseconds.
double wrk_ms(const std::string& out, const std::string& label) {
  // Looks first for the label at the start of a line and then after a blank; if neither is found,
  // the result is -1.
  auto at = out.find("\n" + label);
  if (at == std::string::npos) at = out.find(" " + label);
  if (at == std::string::npos) return -1;
  std::istringstream in(out.substr(at + 1 + label.size()));
  std::string value;
  in >> value;
  double n = std::stod(value);
  // The order matters, because "us" and "ms" also end with "s": "250.00us" gives 0.25 and "1.20s"
  // gives 1200.
  if (value.ends_with("us")) return n / 1000;
  if (value.ends_with("ms")) return n;
  if (value.ends_with("s")) return n * 1000;
  return n;
}

}  // namespace

Load Wrk::run(const Target& target, int connections, pid_t measured) {
  // Each run writes its own numbered script, so scripts from earlier runs in the same directory
  // are never reused.
  fs::path script = dir_ / ("post" + std::to_string(scripts_++) + ".lua");
  std::ofstream lua(script);
  lua << "wrk.method = \"POST\"\n"
      << "local f = io.open(\"" << target.body_file << "\", \"rb\")\n"
      << "wrk.body = f:read(\"*a\")\nf:close()\n"
      << "wrk.headers[\"Content-Type\"] = \"application/json\"\n";
  for (const auto& [name, value] : target.headers) lua << "wrk.headers[\"" << name << "\"] = \"" << value << "\"\n";
  lua.close();
  // At most four wrk threads, and never more threads than connections: one connection gives one
  // thread.
  const int threads = std::min(connections, 4);
  base::process::ProcessOptions options;
  options.argv = {"taskset",
                  "-c",
                  wrk_cpus_,
                  "wrk",
                  "-t" + std::to_string(threads),
                  "-c" + std::to_string(connections),
                  "-d" + std::to_string(seconds_) + "s",
                  "--latency",
                  "-s",
                  script.string(),
                  target.url};
  // The run is given 60 s beyond its own length before it is stopped.
  options.timeout_seconds = seconds_ + 60;
  // The CPU samples sit right around the blocking run, so they cover the whole load; a pid of 0
  // skips them and leaves cpu_ms_per_request unset.
  const double cpu_before = measured ? cpu_seconds(measured) : 0;
  auto result = base::process::run_blocking(options);
  const double cpu_after = measured ? cpu_seconds(measured) : 0;
  if (!result.ok()) throw std::runtime_error("wrk failed: " + result.error + result.err + result.out);
  // A run with any non-2xx reply or socket error fails as a whole rather than counting those
  // responses.
  if (result.out.find("Non-2xx") != std::string::npos || result.out.find("Socket errors") != std::string::npos) {
    throw std::runtime_error("wrk saw failures:\n" + result.out);
  }
  Load load;
  auto at = result.out.find("Requests/sec:");
  // 13 is the length of "Requests/sec:".
  load.rps = std::stod(result.out.substr(at + 13));
  load.p50_ms = wrk_ms(result.out, "50%");
  load.p99_ms = wrk_ms(result.out, "99%");
  // "  123456 requests in 5.00s, 12.34MB read"
  at = result.out.find(" requests in ");
  // Walks back over the digits before " requests in " to find the total count.
  auto start = result.out.find_last_not_of("0123456789", at - 1) + 1;
  load.requests = std::stod(result.out.substr(start, at - start));
  // For example, 2.5 s of CPU over 50,000 requests gives 0.05 ms per request.
  if (measured && load.requests > 0) load.cpu_ms_per_request = (cpu_after - cpu_before) * 1000 / load.requests;
  return load;
}

// Opens one connection per sample and sends the whole request in one send. The clock starts after
// the connect, so connecting is not timed, and stops once the headers have ended and an "event:"
// or "data:" line has arrived. Each sample is read to the end before the next one starts.
std::pair<double, double> first_byte_ms(std::uint16_t port, const std::string& path, const std::string& body,
                                        const std::string& extra_header, int count) {
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                        extra_header + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  std::vector<double> times;
  std::string seen;
  char buffer[16384];
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    auto start = std::chrono::steady_clock::now();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send");
    }
    seen.clear();
    bool first = false;
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
      if (!first && seen.find("\r\n\r\n") != std::string::npos &&
          (seen.find("event:") != std::string::npos || seen.find("data:") != std::string::npos)) {
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        first = true;
      }
    }
    ::close(fd);
    if (!first) throw std::runtime_error("no streamed event from " + path + ":\n" + seen.substr(0, 400));
  }
  std::sort(times.begin(), times.end());
  // Returns p50 and p99 from the sorted times: with 200 samples, these are the entries at indexes
  // 100 and 198.
  return {times[times.size() / 2], times[times.size() * 99 / 100]};
}

std::unique_ptr<fakes::ServerUnderTest> start_gateway(const std::string& upstream_url, const std::string& gateway_cpus,
                                                      const std::string& concurrency,
                                                      std::vector<std::pair<std::string, std::string>> env) {
  fakes::ServerUnderTestOptions options;
  options.env = {{"LU_LOG_LEVEL", "WARNING"}};
  // A name given in env replaces LU_LOG_LEVEL if it is the same.
  for (auto& [name, value] : env) options.env[name] = value;
  // The callback captures upstream_url and concurrency by reference, so it must run before
  // start_gateway returns.
  options.prepare = [&](const fs::path& data) {
    // Room for every connection of the load in flight at once: the bench
    // measures what passing a request through costs, not the default cap
    // of two concurrent calls per model, which would queue all the others.
    proxytest::seed_gateway(data, upstream_url, concurrency);
    // The Messages model takes images, for the large request that carries some.
    const fs::path config = data / "user_config.yaml";
    std::string yaml = *base::files::read_text_blocking(config);
    const std::string models = "models: [m-anth, m-main]";
    const auto at = yaml.find(models);
    if (at == std::string::npos) throw std::runtime_error("the seeded configuration has no " + models);
    // Turns "models: [m-anth, m-main]" into "models: [m-anth, m-main], model_capabilities:
    // {m-anth: {image: true}}"; if that text is not found, the function throws instead.
    yaml.insert(at + models.size(), ", model_capabilities: {m-anth: {image: true}}");
    write_file(config, yaml);
    // Prompt compression is a feature with its own benchmark (compress_bench),
    // not part of what passing a request through costs.
    auto db = std::make_shared<stats::Connection>(data / "stats.db", stats::open_database_blocking(data / "stats.db"));
    stats::EntryStore(db).update_blocking("e-anth", bj::object{{"compress_enabled", 0}});
  };
  auto gateway = std::make_unique<fakes::ServerUnderTest>(LUMARO_GATEWAY_BINARY, options);
  // Pinning happens only after the process has started.
  pin_process(gateway->pid(), gateway_cpus);
  return gateway;
}

std::unique_ptr<fakes::ServerUnderTest> start_floor(const std::string& upstream_url, const std::string& cpus) {
  fakes::ServerUnderTestOptions options;
  // The relay gets the upstream URL as its only argument, with no seeding and no extra
  // environment.
  options.args = {upstream_url};
  auto floor = std::make_unique<fakes::ServerUnderTest>(LUMARO_RELAY_FLOOR_BINARY, options);
  pin_process(floor->pid(), cpus);
  return floor;
}

}  // namespace lumaro::bench
