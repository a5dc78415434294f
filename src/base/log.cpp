#include "base/log.h"

#include "base/log_sinks.h"
#include "base/text.h"
#include "base/utf8.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace lumaro::base {
namespace {

class PythonLevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<PythonLevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<PythonLevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S [%*] %n: %v");
  return f;
}

struct Registry {
  std::mutex mu;
  std::vector<spdlog::sink_ptr> sinks;
  std::map<std::string, Logger, std::less<>> loggers;
  std::set<std::string, std::less<>> own_level;
  spdlog::level::level_enum level = spdlog::level::info;
  bool set_up = false;

  Registry() {
    sinks.push_back(stderr_sink());
    // Lines still queued at exit are written, unless a sink stays stuck.
    std::atexit([] { flush_logs_blocking(); });
  }

  static spdlog::sink_ptr stderr_sink() {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_formatter());
    return std::make_shared<AsyncSink>(std::move(err));
  }
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

}  // namespace

std::optional<spdlog::level::level_enum> parse_level(std::string_view name) {
  const std::string up = text::upper(name);
  if (up == "DEBUG") return spdlog::level::debug;
  if (up == "INFO") return spdlog::level::info;
  if (up == "WARNING" || up == "WARN") return spdlog::level::warn;
  if (up == "ERROR") return spdlog::level::err;
  if (up == "CRITICAL" || up == "FATAL") return spdlog::level::critical;
  if (up == "NOTSET" || up == "TRACE") return spdlog::level::trace;
  return std::nullopt;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "DEBUG";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

Logger logger(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(name), r.sinks.begin(), r.sinks.end());
  l->set_level(r.level);
  l->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(name), l);
  return l;
}

void setup_logging_blocking(const LogSetup& setup) {
  std::vector<spdlog::sink_ptr> sinks;
  if (setup.to_stderr) sinks.push_back(Registry::stderr_sink());
  if (setup.file) {
    if (setup.file->has_parent_path()) std::filesystem::create_directories(setup.file->parent_path());
    auto file = std::make_shared<RotatingFileSink>(*setup.file, setup.max_file_bytes, setup.max_files);
    file->set_formatter(make_formatter());
    sinks.push_back(std::make_shared<AsyncSink>(std::move(file)));
  }
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    std::swap(r.sinks, sinks);
    r.level = setup.level;
    r.set_up = true;
    for (auto& [name, l] : r.loggers) {
      l->sinks() = r.sinks;
      if (!r.own_level.contains(name)) l->set_level(r.level);
    }
  }
  // The replaced sinks write out what they hold as they go, outside the lock.
  sinks.clear();
}

bool flush_logs_blocking(std::chrono::milliseconds limit) {
  std::vector<spdlog::sink_ptr> sinks;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    sinks = r.sinks;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (const auto& s : sinks) {
    if (auto* async = dynamic_cast<AsyncSink*>(s.get())) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      all = async->drain_blocking(std::max(left, std::chrono::milliseconds(0))) && all;
    }
  }
  return all;
}

std::string log_safe(std::string_view value, std::size_t max_chars) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(value.size(), max_chars * 4) + 3);
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < value.size();) {
    if (count == max_chars) {
      out += "…";
      break;
    }
    const char32_t cp = utf8::decode(value, pos);
    ++count;
    switch (cp) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // C0, DEL and C1: a terminal reading the log would act on them.
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      const char esc[4] = {'\\', 'x', HEX[cp >> 4], HEX[cp & 0xF]};
      out.append(esc, sizeof esc);
      continue;
    }
    utf8::append(out, cp);
  }
  return out;
}

bool logging_is_set_up() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.set_up;
}

void set_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.level = level;
  for (auto& [name, l] : r.loggers)
    if (!r.own_level.contains(name)) l->set_level(level);
}

spdlog::level::level_enum current_level() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.level;
}

void set_logger_level(std::string_view name, spdlog::level::level_enum level) {
  auto l = logger(name);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.own_level.emplace(name);
  l->set_level(level);
}

}  // namespace lumaro::base
