/*
 * Opens addresses in the desktop's browser and builds the loading page shown while the service
 * starts. browser_command picks the launcher for each system, and SystemBrowserOpener starts it as
 * a detached child. build_loading_html embeds the target address, escaped, into a page that probes
 * the target and then redirects to it. LoadingPages writes such pages to private temporary files.
 * A sweeper thread, started by the first write, deletes each page when its lifetime ends. The
 * destructor stops the sweeper and deletes what is left.
 */
#include "app/browser.h"

#include "base/blocking.h"
#include "base/log.h"
#include "base/process_child.h"
#include "base/search_path.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace lumaro::app {

namespace {

base::Logger browser_log() { return base::logger("lumaro.app.browser"); }

// `text` as the body of a JavaScript string literal that can stand inside a
// <script> element: the characters HTML and JavaScript treat specially are
// written as \u escapes, which JavaScript decodes and HTML never sees.
std::string js_string_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned code) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", code);
    out += buf;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' || c == '\'' || c == '&' || c == '<' || c == '>' || c < 0x20 || c == 0x7f) {
      escape(c);
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // U+2028 and U+2029 end a line inside older JavaScript strings.
      escape(static_cast<unsigned char>(text[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

constexpr std::string_view PAGE_HEAD = R"(<!DOCTYPE html>
<html lang="zh">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>岚舟 - 正在启动...</title>
<style>
body { font-family: system-ui, -apple-system, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif;
       text-align: center; padding-top: 25vh; background: #f5f5f5; color: #333; margin: 0; }
.spinner { width: 48px; height: 48px; margin: 0 auto; box-sizing: border-box; border: 4px solid #e0e0e0;
           border-top-color: #3b82f6; border-radius: 50%; animation: spin 0.8s linear infinite; }
@keyframes spin { to { transform: rotate(360deg); } }
h2 { margin-top: 24px; font-weight: 500; font-size: 18px; color: #555; }
p { color: #888; font-size: 14px; }
a { color: #3b82f6; text-decoration: none; }
</style>
</head>
<body>
<div class="spinner"></div>
<h2 id="title">正在启动服务，请稍候...</h2>
<p id="hint">服务就绪后将自动跳转</p>
<script>
var target = ")";

// The tail closes the string literal opened by PAGE_HEAD. The page probes the target with fetch
// every 1.5 s. After more than 60 failed probes it stops and shows a retry link.
constexpr std::string_view PAGE_TAIL = R"(";
var probes = 0;
function probe() {
  if (probes > 60) {
    document.getElementById("title").textContent = "启动超时，请手动刷新";
    var hint = document.getElementById("hint");
    var link = document.createElement("a");
    link.href = target;
    link.textContent = "点击重试";
    hint.textContent = "";
    hint.appendChild(link);
    return;
  }
  probes++;
  fetch(target, {mode: "no-cors", cache: "no-store"}).then(function () {
    window.location.replace(target);
  }, function () {
    setTimeout(probe, 1500);
  });
}
window.addEventListener("load", probe);
</script>
</body>
</html>
)";

}  // namespace

std::vector<std::string> browser_command(DesktopSystem system, const std::string& address) {
  switch (system) {
    case DesktopSystem::macos: return {"open", address};
    case DesktopSystem::windows:
      // The shell's open action for the address, without cmd.exe (which
      // would read "&" in an address as a command separator).
      return {"rundll32", "url.dll,FileProtocolHandler", address};
    // linux_desktop, and any value outside the enum, falls through to xdg-open.
    case DesktopSystem::linux_desktop: break;
  }
  return {"xdg-open", address};
}

bool SystemBrowserOpener::open(const std::string& address) {
  base::process::ChildOptions options;
  options.argv = browser_command(system_, address);
  options.env = base::search_path::child_environment();
  // The browser may outlive the tray; the opener is reaped when it ends.
  options.kill_on_destroy = false;
  auto child = base::process::Child::start_blocking(base::worker_pool().get_executor(), std::move(options));
  if (!child) {
    // Only the program name is logged, so the address never reaches the log.
    browser_log()->warn("Failed to start the browser ({}): {}", browser_command(system_, "")[0], child.error().message);
    return false;
  }
  return true;
}

// The search starts at the first '?', so a key in the path is left alone. A match is masked only
// when a '?' or '&' comes before it. For example, "h/?a=1&session_token=abc#x" becomes
// "h/?a=1&session_token=***#x", while "?xsession_token=1" is kept. at - 1 is always valid because
// at lies past the '?'.
std::string without_session_token(std::string_view address) {
  std::string out(address);
  const std::string_view key = "session_token=";
  std::size_t from = out.find('?');
  while (from != std::string::npos) {
    const std::size_t at = out.find(key, from);
    if (at == std::string::npos) break;
    const char before = out[at - 1];
    const std::size_t value = at + key.size();
    std::size_t end = out.find_first_of("&#", value);
    if (end == std::string::npos) end = out.size();
    if (before == '?' || before == '&') {
      out.replace(value, end - value, "***");
      // The search resumes after the "***", because replacing the value changed the string's
      // length.
      end = value + 3;
    }
    from = end;
  }
  return out;
}

std::string build_loading_html(const std::string& target) {
  std::string page(PAGE_HEAD);
  page += js_string_body(target);
  page += PAGE_TAIL;
  return page;
}

LoadingPages::LoadingPages(std::chrono::duration<double> lifetime, std::filesystem::path folder)
    : lifetime_(lifetime), folder_(std::move(folder)) {}

LoadingPages::~LoadingPages() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    cv_.notify_all();
    sweeper_.join();
  }
  remove_all();
}

std::filesystem::path LoadingPages::write_blocking(const std::string& html) {
  std::string name = (folder_ / "ondova-loading-XXXXXX.html").string();
  // The suffix length 5 keeps ".html" fixed, so mkstemps replaces only the six X's.
  const int fd = ::mkstemps(name.data(), 5);  // mode 0600
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemps");
  std::size_t done = 0;
  // Short writes are continued and EINTR is retried. Any other failure removes the partial file
  // before throwing.
  while (done < html.size()) {
    const ssize_t n = ::write(fd, html.data() + done, html.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(name.c_str());
      throw std::system_error(error, std::generic_category(), "write " + name);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(name.c_str());
    throw std::system_error(error, std::generic_category(), "close " + name);
  }
  {
    std::lock_guard lock(mu_);
    // Each page's deadline is now plus the same lifetime. So a page written later never falls due
    // before one already listed.
    pages_.emplace_back(
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(lifetime_),
        name);
    // The sweeper starts on the first page. The notify that follows wakes it if it is waiting on
    // an empty list.
    if (!sweeper_.joinable()) sweeper_ = std::jthread([this](std::stop_token stop) { sweep(stop); });
  }
  cv_.notify_all();
  return name;
}

void LoadingPages::remove_all() {
  std::vector<std::filesystem::path> gone;
  {
    std::lock_guard lock(mu_);
    for (auto& [at, path] : pages_) gone.push_back(std::move(path));
    pages_.clear();
  }
  for (const auto& path : gone) {
    std::error_code ec;
    // Errors are ignored, so a page already removed does not stop the others.
    std::filesystem::remove(path, ec);
  }
}

void LoadingPages::sweep(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::filesystem::path> due;
    std::erase_if(pages_, [&](auto& page) {
      if (page.first > now) return false;
      due.push_back(std::move(page.second));
      return true;
    });
    if (!due.empty()) {
      // Files are removed outside mu_, so write_blocking is not blocked by the file system while
      // the sweeper deletes.
      lock.unlock();
      for (const auto& path : due) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      }
      lock.lock();
      continue;
    }
    if (pages_.empty()) {
      cv_.wait(lock, stop, [&] { return !pages_.empty(); });
    } else {
      auto next = pages_.front().first;
      for (const auto& page : pages_) next = std::min(next, page.first);
      // The predicate is always false, so the wait ends only at the earliest deadline or on a stop
      // request. A new page cannot be due earlier, because all pages share one lifetime.
      cv_.wait_until(lock, stop, next, [] { return false; });
    }
  }
}

}  // namespace lumaro::app
