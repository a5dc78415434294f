#include "sync/feedback.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/utf8.h"
#include "config/paths.h"
#include "http/secure_url.h"
#include "sync/platform_client.h"
#include "sync/usage_reporter.h"

#include <boost/asio/io_context.hpp>
#include <sys/utsname.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

namespace lumaro::sync {
namespace {

namespace bj = boost::json;

base::Logger feedback_log() { return base::logger("lumaro.feedback"); }

constexpr const char* QUEUED_MESSAGE = "反馈已暂存，将在网络恢复后自动发送";

std::string uuid4() {
  std::string b = base::crypto::random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[(static_cast<unsigned char>(b[i]) >> 4) & 0xf];
    out += hex[static_cast<unsigned char>(b[i]) & 0xf];
  }
  return out;
}

struct Loaded {
  bj::array items;
  bool damaged = false;  // the file exists but does not hold a queue
};

}  // namespace

std::string os_info_from(const OsFacts& f) {
  if (f.system == "Darwin" && !f.mac_version.empty()) return "macOS " + f.mac_version;
  if (f.system == "Windows" && f.windows_major >= 0 && f.windows_minor >= 0)
    return "Windows " + std::to_string(f.windows_major) + "." + std::to_string(f.windows_minor);
  if (f.system == "Linux" && !f.release.empty()) return "Linux / " + f.release;
  return f.platform_id;
}

OsFacts this_os() {
  OsFacts facts;
  facts.platform_id = "linux";
  utsname u{};
  if (::uname(&u) == 0) {
    facts.system = u.sysname;
    facts.release = u.release;
  }
  return facts;
}

struct Feedback::Impl {
  FeedbackOptions options;
  std::filesystem::path data_dir;
  std::filesystem::path queue;
  std::string app_version;
  std::string os_info;
  std::mutex mutex;  // every pass and read-change-write of this process

  // The address and token, or nullopt when feedback cannot go out (none
  // set, or an address that is not https or loopback).
  std::optional<std::pair<std::string, std::string>> platform() const {
    auto cfg = options.config ? options.config() : nullptr;
    if (!cfg || cfg->web_url.empty() || cfg->service_token.empty()) return std::nullopt;
    if (!http::https_or_loopback(join_platform_url(cfg->web_url, FEEDBACK_API))) {
      feedback_log()->warn("Feedback not sent: {}", http::NOT_HTTPS_MESSAGE);
      return std::nullopt;
    }
    return std::make_pair(cfg->web_url, cfg->service_token);
  }

  PlatformAnswer post(const std::pair<std::string, std::string>& where, const bj::object& payload) const {
    boost::asio::io_context io;
    return post_json_blocking(io, where.first, where.second, FEEDBACK_API, payload, options.timeout);
  }

  Loaded load() const {
    Loaded loaded;
    std::error_code ec;
    if (!std::filesystem::exists(queue, ec)) return loaded;
    auto text = base::files::read_text_blocking(queue);
    std::optional<bj::value> parsed = text ? base::json::parse(*text) : std::nullopt;
    if (!parsed || !parsed->is_array()) {
      feedback_log()->error("Failed to load pending feedbacks: {}",
                            !text ? "cannot read " + queue.string() : queue.string() + " is not a JSON list");
      loaded.damaged = true;
      return loaded;
    }
    loaded.items = std::move(parsed->get_array());
    return loaded;
  }

  // Replaces the queue; a damaged file is first renamed aside. Throws.
  void save(const Loaded& before, const bj::array& items) const {
    if (before.damaged) {
      std::error_code ec;
      auto aside = queue;
      aside += ".damaged-" + std::to_string(static_cast<long long>(options.clock->now()));
      std::filesystem::rename(queue, aside, ec);
      if (ec && std::filesystem::exists(queue)) throw std::system_error(ec, "set aside " + queue.string());
      if (!ec) feedback_log()->warn("Damaged feedback queue kept as {}", aside.string());
    }
    base::files::ensure_dir_blocking(data_dir);
    base::files::atomic_write_blocking(queue, base::json::dump_indented(items, 2, false));
  }

  void complete(bj::object& payload) const {
    if (!payload.contains("user_id")) payload["user_id"] = options.user_id ? options.user_id() : std::string();
    if (!payload.contains("app_version")) payload["app_version"] = app_version;
    if (!payload.contains("os_info")) payload["os_info"] = os_info;
  }

  // Appends one item under both locks; the error text when it cannot.
  std::optional<std::string> enqueue(const bj::object& payload, const std::string& failure) {
    try {
      std::lock_guard lock(mutex);
      base::files::ensure_dir_blocking(data_dir);
      base::files::FileLock file_lock(queue);
      Loaded loaded = load();
      bj::array items = loaded.items;
      items.push_back(bj::object{{"id", uuid4()},
                                 {"payload", payload},
                                 {"retry_count", 0},
                                 {"max_retries", FEEDBACK_MAX_RETRIES},
                                 {"last_error", failure},
                                 {"created_at", options.clock->now()}});
      if (items.size() > FEEDBACK_QUEUE_LIMIT) {
        const std::size_t dropped = items.size() - FEEDBACK_QUEUE_LIMIT;
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(dropped));
        feedback_log()->warn("Feedback queue full: dropped the {} oldest of {} items", dropped,
                             FEEDBACK_QUEUE_LIMIT + dropped);
      }
      save(loaded, items);
      return std::nullopt;
    } catch (const std::exception& e) {
      feedback_log()->error("Failed to save pending feedbacks: {}", e.what());
      return std::string(e.what());
    }
  }
};

Feedback::Feedback(FeedbackOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.options = std::move(options);
  d.data_dir = d.options.data_dir.empty() ? config::data_dir() : d.options.data_dir;
  d.queue = d.data_dir / FEEDBACK_QUEUE_FILE;
  d.app_version = d.options.app_version.empty() ? base::version() : d.options.app_version;
  if (d.app_version.empty()) d.app_version = "1.0.0";
  d.os_info = os_info_from(this_os());
  queue_path_ = d.queue;
}

Feedback::~Feedback() = default;

bj::object Feedback::submit_blocking(bj::object payload) {
  Impl& d = *impl_;
  d.complete(payload);
  std::string failure = "offline";
  if (auto where = d.platform()) {
    PlatformAnswer answer = d.post(*where, payload);
    if (answer.answered() && answer.status == 200 && answer.json && answer.json->is_object() &&
        base::json::get_string(answer.json->get_object(), "status") == "ok") {
      bj::object body = answer.json->get_object();
      feedback_log()->info("Feedback submitted: {}", base::json::get_string(body, "feedback_id"));
      return body;
    }
    if (answer.answered() && answer.status >= 400 && answer.status <= 499) {
      feedback_log()->warn("Feedback refused (HTTP {}): {}", answer.status,
                           std::string(base::utf8::cut(answer.body, 200)));
      return {{"status", "error"},
              {"message", "提交被拒绝（" + std::to_string(answer.status) + "），请重新登录后再试"}};
    }
    if (answer.answered() && answer.status == 200 && answer.json)
      failure = "submit_failed: " + base::json::dump(*answer.json);
    else failure = answer.describe();
  }
  if (auto error = d.enqueue(payload, failure)) return {{"status", "error"}, {"message", "反馈保存失败: " + *error}};
  feedback_log()->info("Feedback queued locally (offline)");
  return {{"status", "queued"}, {"message", QUEUED_MESSAGE}};
}

bj::array Feedback::pending_blocking() { return impl_->load().items; }

void Feedback::retry_pending_blocking(std::stop_token stop) {
  Impl& d = *impl_;
  std::lock_guard lock(d.mutex);
  std::error_code ec;
  if (!std::filesystem::exists(d.queue, ec)) return;
  // Another process passing over the queue right now: nothing to do here.
  auto pass = base::files::FileLock::try_lock_blocking(d.queue.string() + ".pass");
  if (!pass) return;
  bj::array copy;
  {
    base::files::FileLock file_lock(d.queue);
    copy = d.load().items;
  }
  if (copy.empty()) return;
  auto where = d.platform();
  if (!where) return;

  // Outcomes by id: nullopt drops the item, an object replaces it.
  std::map<std::string, std::optional<bj::object>> outcome;
  int sent = 0;
  for (const auto& value : copy) {
    if (stop.stop_requested()) break;
    if (!value.is_object()) continue;
    bj::object item = value.get_object();
    const std::string id = base::json::get_string(item, "id");
    const std::int64_t retries = base::json::get_int(item, "retry_count");
    const std::int64_t max_retries = base::json::get_int(item, "max_retries", FEEDBACK_MAX_RETRIES);
    if (retries >= max_retries) {
      feedback_log()->warn("Feedback {} dropped after {} retries", id, retries);
      outcome[id] = std::nullopt;
      continue;
    }
    const bj::object* payload = base::json::get_object(item, "payload");
    PlatformAnswer answer = d.post(*where, payload ? *payload : bj::object{});
    if (answer.answered() && answer.status == 200) {
      outcome[id] = std::nullopt;
      ++sent;
    } else if (answer.answered() && answer.status >= 400 && answer.status <= 499) {
      feedback_log()->warn("Feedback {} refused (HTTP {}), dropped: {}", id, answer.status,
                           std::string(base::utf8::cut(answer.body, 200)));
      outcome[id] = std::nullopt;
    } else {
      item["retry_count"] = retries + 1;
      item["last_error"] = answer.answered() ? "HTTP " + std::to_string(answer.status) : answer.error;
      outcome[id] = std::move(item);
    }
  }

  // The file as it is now: items queued meanwhile stay.
  base::files::FileLock file_lock(d.queue);
  Loaded now = d.load();
  bj::array kept;
  for (auto& value : now.items) {
    const std::string id = value.is_object() ? base::json::get_string(value.get_object(), "id") : "";
    auto found = outcome.find(id);
    if (found == outcome.end()) {
      kept.push_back(std::move(value));
    } else if (found->second) {
      kept.push_back(std::move(*found->second));
    }
  }
  try {
    d.save(now, kept);
  } catch (const std::exception& e) {
    feedback_log()->error("Failed to save pending feedbacks: {}", e.what());
    return;
  }
  if (sent > 0) feedback_log()->info("Retry complete: {} sent, {} remaining", sent, kept.size());
}

FeedbackRetryLoop::FeedbackRetryLoop(Feedback& feedback, double interval) {
  thread_ = std::jthread([&feedback, interval](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "feedback-retry");
    while (!stop.stop_requested()) {
      try {
        feedback.retry_pending_blocking(stop);
      } catch (const std::exception& e) {
        feedback_log()->error("Retry loop error: {}", e.what());
      }
      if (!sleep_unless_stopped(interval, stop)) break;
    }
  });
  feedback_log()->info("Feedback retry loop started");
}

void FeedbackRetryLoop::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace lumaro::sync
