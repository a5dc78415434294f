/*
 * Checks the web platform for a newer version and keeps the update it finds for the later download
 * and install steps. check_for_update fetches /api/platform through the options' fetch and loads
 * the signing keys. It passes the answer to read_platform_answer, which refuses an unsigned body
 * before parsing any JSON, compares versions with parse_version and names the package with
 * choose_package_file. A found update becomes cached_ under mu_, and the download and install code
 * read it back through cached_record. The constructor fills every option left empty, so fetch,
 * web_url and current_app are later used without checks.
 */
#include "sync/updater.h"

#include "base/blocking.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/run_coro.h"
#include "base/text.h"
#include "config/config.h"
#include "config/paths.h"
#include "download/download_manager.h"
#include "http/client.h"
#include "http/secure_url.h"

#include <boost/asio/this_coro.hpp>

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

namespace lumaro::sync {
namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

const base::Logger& updater_log() {
  // A function-local static, initialised once and safely on first use from any thread, and shared
  // with update_install.cpp.
  static const base::Logger l = base::logger("lumaro.sync.updater");
  return l;
}

namespace {

std::string without_v(std::string_view s) {
  s = base::text::strip(s);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  return std::string(s);
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string text_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  // A missing key and a non-string value both give "", so callers treat them the same as an empty
  // text.
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string this_system() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#else
  return "linux";
#endif
}

std::string this_machine() {
  struct utsname u {};
  // "" when uname fails, which arch_tag then treats as x64.
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
}

// The running application's name in a packaged build: the executable's
// name without its extension (on macOS the .app bundle's name); none in a
// development run.
std::optional<std::string> running_app_name(std::string_view system) {
  // A development run reports no application name.
  if (!base::running_packaged()) return std::nullopt;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  if (system == "darwin") {
    // The executable sits at <bundle>.app/Contents/MacOS/<exe>, so the bundle is three folders up.
    const fs::path bundle = exe.parent_path().parent_path().parent_path();
    if (bundle.extension() != ".app") return std::nullopt;
    return bundle.stem().string();
  }
  return exe.stem().string();
}

asio::awaitable<UpdateAnswer> fetch_platform(std::string web_url) {
  // The same trimming as for download URLs, so a configured base that ends in "/" does not produce
  // "//api".
  web_url = without_trailing_slashes(std::move(web_url));
  // The same rule as every request to the platform: nothing over plain HTTP
  // to another machine.
  if (!http::https_or_loopback(web_url)) throw std::runtime_error(http::NOT_HTTPS_MESSAGE);
  http::ClientRequest request("GET", web_url + "/api/platform", {}, {}, http::Timeouts{10, 15, 10, 30});
  // The body is capped at 1 << 20 = 1,048,576 bytes.
  request.max_body = 1 << 20;
  http::Client client(co_await asio::this_coro::executor);
  auto result = co_await client.request(std::move(request));
  // Only transport failures throw here. A non-2xx status is returned as an answer, and
  // read_platform_answer turns it into "HTTP <status>".
  if (!result) {
    throw std::runtime_error(std::string(http::to_string(result.error().kind)) + ": " + result.error().message);
  }
  UpdateAnswer answer;
  answer.status = result.value().status;
  answer.body = std::move(result.value().body);
  // A missing header becomes "", which is passed on for verification like any other signature.
  answer.signature = std::string(result.value().header("X-Signature").value_or(""));
  co_return answer;
}

std::vector<std::string> load_platform_keys_blocking() {
  // Update information is signed like the script registry's answers, by the
  // same keys.
  const auto text = base::files::read_text_blocking(base::resource_root() / "src" / "auto_config" / "apps" / "data" /
                                                    "registry_keys.txt");
  // An unreadable key file gives an empty list.
  return text ? base::crypto::parse_ed25519_keys(*text) : std::vector<std::string>{};
}

}  // namespace

Version parse_version(std::string_view text) {
  // Whitespace, leading v/V and leading dots are dropped.
  std::string_view s = base::text::strip(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  Version out{0, 0, 0};
  std::size_t n = 0;
  while (!s.empty() && n < out.size()) {
    const std::size_t dot = s.find('.');
    const std::string_view piece = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    std::size_t digits = 0;
    while (digits < piece.size() && std::isdigit(static_cast<unsigned char>(piece[digits]))) ++digits;
    // A piece without leading digits does not advance n, so "1..5" gives {1, 5, 0}.
    if (digits == 0) continue;
    long long value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      // Stopping at 10^12 keeps the next multiplication far below the long long limit.
      if (value > 1'000'000'000'000LL) break;  // absurd; compares as huge anyway
      value = value * 10 + (piece[i] - '0');
    }
    out[n++] = value;
  }
  return out;
}

std::string os_tag(std::string_view system) {
  if (system == "darwin") return "macOS";
  if (system == "win32") return "Windows";
  return "Linux";
}

std::string arch_tag(std::string_view machine) {
  const std::string m = base::text::ascii_lower(std::string(machine));
  // Case is ignored, and any other machine counts as x64, so "AARCH64" gives "arm64" and "i686"
  // gives "x64".
  return m == "arm64" || m == "aarch64" ? "arm64" : "x64";
}

std::string choose_package_file(const bj::object& app_download, std::string_view system, std::string_view machine) {
  const std::string os = os_tag(system);
  const std::string arch = arch_tag(machine);
  if (const bj::value* platforms = app_download.if_contains("platforms"); platforms && platforms->is_array()) {
    for (const bj::value& entry : platforms->get_array()) {
      if (!entry.is_object()) continue;
      const bj::object& p = entry.get_object();
      const std::string variant = text_member(p, "variant");
      // Entries with another non-empty variant are skipped.
      if (!variant.empty() && variant != "pro") continue;
      if (text_member(p, "os") != os) continue;
      const std::string a = base::text::upper(text_member(p, "arch"));
      // Matches on a substring of the upper-cased arch, so "Apple ARM" fits arm64, while "x64" or
      // "Intel" fits x64.
      const bool fits = arch == "arm64" ? a.find("ARM") != std::string::npos
                                        : a.find("X64") != std::string::npos || a.find("INTEL") != std::string::npos;
      if (!fits) continue;
      const std::string file = text_member(p, "file");
      // An entry that fits but names no file falls through to the next one.
      if (!file.empty()) return file;
    }
  }
  // Fallback example: version "v2.1.0" on Linux x86_64 gives TARGET_APP +
  // "-2.1.0-linux-x64.tar.gz".
  const std::string suffix = os == "Windows" ? "-setup.exe" : os == "Linux" ? ".tar.gz" : ".pkg";
  return std::string(TARGET_APP) + "-" + without_v(text_member(app_download, "version")) + "-" +
         base::text::ascii_lower(os) + "-" + arch + suffix;
}

std::string UpdateInfo::expected_sha256() const {
  // Stripped and lower-cased so an upper-case hex checksum still equals a lower-case digest.
  return base::text::ascii_lower(std::string(base::text::strip(text_member(checksum, "sha256"))));
}

bj::object UpdateInfo::to_json() const {
  bj::object o;
  o["has_update"] = has_update;
  o["current_version"] = current_version;
  o["latest_version"] = latest_version;
  o["download_url"] = download_url;
  o["mirror_url"] = mirror_url;
  o["china_download_url"] = china_download_url;
  o["file_name"] = file_name;
  // An unknown running application is written as JSON null rather than "".
  o["current_app"] = current_app ? bj::value(*current_app) : bj::value(nullptr);
  o["target_app"] = target_app;
  o["platform_info"] = platform_info;
  o["checksum"] = checksum;
  o["mirrors_from_server"] = mirrors_from_server;
  return o;
}

CheckResult read_platform_answer(const UpdateAnswer& answer, const std::vector<std::string>& keys,
                                 const std::string& local_version, std::string_view system, std::string_view machine,
                                 const std::optional<std::string>& current_app) {
  CheckResult result;
  // The status is judged before the signature, so an error page reports its HTTP code.
  if (answer.status < 200 || answer.status >= 300) {
    result.failure = CheckFailure{"HTTP " + std::to_string(answer.status)};
    return result;
  }
  // Only a verified answer is read at all: its checksum vouches for the
  // package that will run as root.
  if (!base::crypto::ed25519_verify_any(keys, answer.body, answer.signature)) {
    result.failure = CheckFailure{"更新信息签名无效"};
    return result;
  }
  // Parsing starts only after verification, on the same bytes that were signed.
  const auto body = base::json::parse_object(answer.body);
  if (!body) {
    result.failure = CheckFailure{"the update information is not a JSON object"};
    return result;
  }
  const bj::value* app = body->if_contains("app_download");
  // A verified answer without a version is neither an update nor a failure: the result stays
  // empty.
  if (!app || !app->is_object() || text_member(app->get_object(), "version").empty()) {
    updater_log()->warn("No app_download version in the platform's answer");
    return result;
  }
  const bj::object& download = app->get_object();
  const std::string latest = without_v(text_member(download, "version"));
  // Only a strictly greater version counts, compared element by element: {2, 0, 10} beats {2, 0,
  // 9}, and equal versions report up to date.
  if (!(parse_version(latest) > parse_version(local_version))) {
    updater_log()->info("Already up to date");
    return result;
  }
  UpdateInfo info;
  info.current_version = local_version;
  info.latest_version = latest;
  info.file_name = choose_package_file(download, system, machine);
  // The file name is joined onto the platform's folder URL, whether that name came from the
  // platforms list or from the fallback.
  info.download_url = without_trailing_slashes(text_member(download, "download_url")) + "/" + info.file_name;
  info.china_download_url = without_trailing_slashes(text_member(download, "china_download_url"));
  // The mirror URL exists only when a second folder is named.
  if (!info.china_download_url.empty()) info.mirror_url = info.china_download_url + "/" + info.file_name;
  info.current_app = current_app;
  info.platform_info = download;
  if (const bj::value* c = download.if_contains("checksum"); c && c->is_object()) info.checksum = c->get_object();
  if (const bj::value* m = download.if_contains("mirrors"); m && m->is_array())
    info.mirrors_from_server = m->get_array();
  updater_log()->info("Update available: {} → {}", local_version, latest);
  result.update = std::move(info);
  return result;
}

UpdateChecker::UpdateChecker(UpdaterOptions options)
    : options_(std::move(options)),
      own_downloads_(options_.downloads ? nullptr : std::make_unique<download::DownloadManager>()),
      downloads_(options_.downloads ? *options_.downloads : *own_downloads_) {
  local_version_ = std::string(base::text::strip(options_.local_version));
  if (local_version_.empty()) local_version_ = std::string(base::text::strip(base::version()));
  // The version falls back in three steps: the option, then base::version(), then
  // FALLBACK_VERSION.
  if (local_version_.empty()) local_version_ = FALLBACK_VERSION;
  if (options_.system.empty()) options_.system = this_system();
  if (options_.machine.empty()) options_.machine = this_machine();
  data_dir_ = options_.data_dir.empty() ? config::data_dir() : options_.data_dir;
  if (!options_.fetch) options_.fetch = fetch_platform;
  // The lambda reads the configuration on every check, so a changed web_url applies without
  // rebuilding the checker.
  if (!options_.web_url) options_.web_url = [] { return config::get_config()->web_url; };
  // The outer optional is set from here on, so check_for_update can dereference it even when the
  // inner value is nullopt.
  if (!options_.current_app) options_.current_app = running_app_name(options_.system);
}

UpdateChecker::~UpdateChecker() = default;

asio::awaitable<CheckResult> UpdateChecker::check_for_update() {
  CheckResult result;
  try {
    // Any throw from here to the end, the fetch included, becomes a CheckFailure.
    const std::string web_url = options_.web_url();
    UpdateAnswer answer = co_await options_.fetch(web_url);
    std::vector<std::string> keys;
    if (options_.public_keys) {
      keys = *options_.public_keys;
    } else {
      // Reading the key file blocks, so it runs on the worker pool instead of the event loop.
      keys = co_await base::run_blocking(load_platform_keys_blocking);
    }
    result =
        read_platform_answer(answer, keys, local_version_, options_.system, options_.machine, *options_.current_app);
  } catch (const std::exception& e) {
    result = CheckResult{std::nullopt, CheckFailure{e.what()}};
  }
  if (result.failure) {
    updater_log()->warn("Update check failed: {}", result.failure->error);
  } else if (result.update) {
    std::lock_guard lock(mu_);
    cached_ = result.update;
  }
  co_return result;
}

std::optional<UpdateInfo> UpdateChecker::cached_record() const {
  std::lock_guard lock(mu_);
  // A copy taken under the lock, so callers get a snapshot that later checks cannot change.
  return cached_;
}

namespace {
core::UpdateInfo interface_info(const UpdateInfo& u) {
  // The interface record carries no checksum, which is why downloads and installs look the full
  // record up again by file name.
  return core::UpdateInfo{u.latest_version, u.file_name, u.download_url, u.target_app, u.current_app};
}
}  // namespace

std::optional<core::UpdateInfo> UpdateChecker::check_for_update_blocking() {
  // Runs the coroutine to completion on a loop of its own and turns a failure into an exception.
  CheckResult result = base::run_coro(check_for_update());
  if (result.failure) throw std::runtime_error(result.failure->error);
  if (!result.update) return std::nullopt;
  return interface_info(*result.update);
}

std::optional<core::UpdateInfo> UpdateChecker::get_cached_update() {
  std::optional<UpdateInfo> cached = cached_record();
  if (!cached) return std::nullopt;
  return interface_info(*cached);
}

bool UpdateChecker::download_update_blocking(const core::UpdateInfo& info) {
  std::optional<UpdateInfo> cached = cached_record();
  // The caller's record only names the file. The URLs and checksum used come from the cached
  // record, and any other name is refused.
  if (!cached || cached->file_name != info.file_name) {
    updater_log()->error("Update download refused: {} is not the update found by the last check", info.file_name);
    return false;
  }
  return download_update_blocking(*cached);
}

void UpdateChecker::set_exit_step(std::function<void()> step) {
  std::lock_guard lock(mu_);
  // Guarded because close_app_before_install_blocking reads it from another thread.
  exit_step_ = std::move(step);
}

void UpdateChecker::close_app_before_install_blocking() {
  // The delay is passed in seconds as a double, so the default 1000 ms becomes 1.0.
  options_.sleeper->sleep_for({}, std::chrono::duration<double>(options_.close_delay).count());
  std::function<void()> step;
  {
    std::lock_guard lock(mu_);
    // The step is copied under the lock and run outside it, so a step that calls set_exit_step
    // cannot deadlock on the non-recursive mutex.
    step = exit_step_;
  }
  if (step) {
    updater_log()->info("Closing the application for the installer");
    step();
    return;
  }
  updater_log()->info("Exiting for the installer");
  // _exit skips destructors and stream flushing, so the logs are flushed first.
  base::flush_logs_blocking();
  // std::exit from this thread would destroy what the other threads still use.
  ::_exit(0);
}

// Runs the awaitable download on a loop of its own and returns its verified result.
bool UpdateChecker::download_update_blocking(const UpdateInfo& info) { return base::run_coro(download_update(info)); }

}  // namespace lumaro::sync
