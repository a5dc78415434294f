// The tray's sign-in, dashboard, sign-out and update items in Ondova-Pro on a
// private X server, with the fake web platform as web_url and the fake
// xdg-open as the browser: it records each address and completes the
// platform's sign-in as a user would. The update runs from a packaged install
// that trusts the test's signing key, with the package on a fake file host
// and a fake terminal.
#include "base/crypto.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "fakes/fake_file_server.h"
#include "fakes/fake_web_platform.h"
#include "fakes/signing_key.h"
#include "fakes/test_client.h"
#include "fakes/tray_under_test.h"
#include "fakes/zip_builder.h"
#include "http/url_text.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace lumaro {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using fakes::eventually;
using fakes::TrayUnderTest;

constexpr double START = 60;  // seconds: a sanitized gateway starts slowly on a loaded machine
constexpr const char* TOKEN = "tok-desktop-1";

// Holds the lowest free loopback port from 8799 and counts the bytes sent to
// it (a port probe only connects).
class PortSquatter {
 public:
  PortSquatter() : acceptor_(io_) {
    for (int port = 8799; port < 8819; ++port) {
      boost::system::error_code ec;
      acceptor_.open(asio::ip::tcp::v4(), ec);
      acceptor_.bind({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
      if (!ec) acceptor_.listen(16, ec);
      if (!ec) {
        port_ = port;
        break;
      }
      acceptor_.close();
    }
    if (port_ == 0) throw std::runtime_error("no free port from 8799");
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PortSquatter() {
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int bytes() const { return bytes_; }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      read(std::make_shared<asio::ip::tcp::socket>(std::move(socket)));
      accept();
    });
  }
  void read(std::shared_ptr<asio::ip::tcp::socket> socket) {
    auto buffer = std::make_shared<std::array<char, 1024>>();
    socket->async_read_some(asio::buffer(*buffer), [this, socket, buffer](boost::system::error_code ec, std::size_t n) {
      bytes_ += static_cast<int>(n);
      if (!ec) read(socket);
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> bytes_{0};
};

std::string text(const json::object& o, const char* key) { return json::value_to<std::string>(o.at(key)); }

bool has_item(const json::object& state, const std::string& label, bool enabled_only = false) {
  for (const auto& v : state.at("menu").as_array()) {
    const auto& item = v.as_object();
    if (!item.contains("separator") && text(item, "label") == label && (!enabled_only || item.at("enabled").as_bool()))
      return true;
  }
  return false;
}

// The signed-out menu leads with the sign-in item; the signed-in one has
// none, and sign-out enabled.
bool signed_out(const json::object& state) { return has_item(state, "🔑 登录到岚舟"); }
bool signed_in(const json::object& state) { return !signed_out(state) && has_item(state, "🚪 登出", true); }

class TrayFlowsDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TrayUnderTest::display_available()) GTEST_SKIP() << "Xvfb is not installed";
    platform_.add_account(TOKEN, fakes::platform_user("u-1"));
    platform_.on("POST", "/api/auth/logout", fakes::PlatformReply::with_json(200, json::object{{"success", true}}));
    // The browser that signs in on the platform.
    fs::remove(t_.browser_program());
    fs::create_symlink(LUMARO_FAKE_XDG_OPEN, t_.browser_program());
    t_.start_display();
  }
  std::vector<std::string> browser_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(base::files::read_text_blocking(browser_log_).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The groups of the first browser line matching `pattern`, once there is one.
  std::optional<std::vector<std::string>> browser_line(const std::string& pattern, double seconds = 30) const {
    const std::regex re(pattern);
    std::optional<std::vector<std::string>> found;
    eventually(
        [&] {
          for (const auto& line : browser_lines()) {
            std::smatch m;
            if (std::regex_match(line, m, re)) {
              found.emplace(m.begin(), m.end());
              return true;
            }
          }
          return false;
        },
        seconds);
    return found;
  }
  // The Cookie fields of the pages the browser ended on, in order.
  std::vector<std::string> browser_cookies() const {
    std::vector<std::string> fields;
    for (const auto& line : browser_lines())
      if (line.starts_with("cookies ")) fields.push_back(line.substr(8));
    return fields;
  }
  int browser_count(const std::string& line) const {
    const auto lines = browser_lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  template <class F>
  json::object state_when(F condition, double seconds = START) {
    return t_.state_when(condition, seconds);
  }

  fakes::FakeWebPlatform platform_;
  fs::path browser_log_ = fs::temp_directory_path() / ("lumaro-browser-" + std::to_string(::getpid()) + ".log");
  TrayUnderTest t_{
      LUMARO_GATEWAY_BINARY,
      {{"LU_WEB_URL", platform_.url()}, {"FAKE_BROWSER_LOG", browser_log_}, {"FAKE_BROWSER_TOKEN", TOKEN}}};
  void TearDown() override { fs::remove(browser_log_); }
};

TEST_F(TrayFlowsDesktop, SignInDashboardAndSignOutThroughTheBrowser) {
  PortSquatter squatter;
  t_.launch();

  // The sign-in page opened at launch calls back to the port the dashboard serves on.
  auto opened = browser_line("open " + platform_.url() + "/auth/login\\?redirect=(.*)");
  ASSERT_TRUE(opened) << t_.log_text();
  const std::string callback = http::percent_decode((*opened)[1]);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(callback, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/admin/auth/web-login\?state=.+)")))
      << callback;
  const int dashboard_port = std::stoi(m[1]);
  EXPECT_NE(dashboard_port, squatter.port());
  EXPECT_TRUE(browser_line("end 200 http://127\\.0\\.0\\.1:" + std::to_string(dashboard_port) + "/admin/dashboard"))
      << ::testing::PrintToString(browser_lines());
  EXPECT_TRUE(t_.wait_for_notice("岚舟 ✅ 欢迎 测试用户，服务已就绪", START)) << t_.log_text();
  json::object s = state_when(signed_in);
  EXPECT_TRUE(signed_in(s)) << json::serialize(s);
  EXPECT_EQ(squatter.bytes(), 0);
  EXPECT_EQ(t_.log_text().find(TOKEN), std::string::npos);

  // The dashboard item signs the browser in on the dashboard.
  t_.probe_ok("click dashboard");
  EXPECT_TRUE(browser_line("open http://127\\.0\\.0\\.1:" + std::to_string(dashboard_port) +
                           "/admin/auth/web-login\\?session_token=" + TOKEN + "&state=.+"))
      << ::testing::PrintToString(browser_lines());
  const std::string landed = "end 200 http://127.0.0.1:" + std::to_string(dashboard_port) + "/admin/dashboard";
  EXPECT_TRUE(eventually([&] { return browser_count(landed) == 2; }, 30)) << ::testing::PrintToString(browser_lines());

  // Sign-out: the platform's logout and its sign-out page, then the sign-in item again.
  t_.probe_ok("click logout");
  EXPECT_TRUE(t_.wait_for_notice("Lumaro 已登出", 20)) << t_.log_text();
  EXPECT_TRUE(platform_.wait_for_requests("POST", "/api/auth/logout", 1, 10));
  EXPECT_TRUE(browser_line("open " + platform_.url() + "/auth/logout\\?redirect=.*"));
  s = state_when(signed_out, 20);
  EXPECT_TRUE(signed_out(s)) << json::serialize(s);

  // Signed in again through the sign-in item, then out through the
  // dashboard page's own sign-out, sent with the browser's cookies.
  t_.probe_ok("click login");
  ASSERT_TRUE(eventually([&] { return browser_count(landed) == 3 && browser_cookies().size() == 3; }, START))
      << ::testing::PrintToString(browser_lines()) << t_.log_text();
  s = state_when(signed_in, 30);
  ASSERT_TRUE(signed_in(s)) << json::serialize(s) << t_.log_text();
  const fs::path cache = t_.data_dir() / ".session_cache.enc";
  ASSERT_TRUE(fs::exists(cache));
  const auto answer = fakes::call_local(
      dashboard_port, "POST", "/admin/auth/logout",
      {{"Cookie", browser_cookies().back()}, {"Content-Type", "application/json"}, {"Accept", "application/json"}},
      "{}");
  EXPECT_EQ(answer.status, 200) << answer.body;
  s = state_when(signed_out, 20);
  EXPECT_TRUE(signed_out(s)) << json::serialize(s) << t_.log_text();
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(platform_.wait_for_requests("POST", "/api/auth/logout", 2, 10));

  // A platform that offers no update information: the check fails with its reason.
  t_.probe_ok("click check_update");
  EXPECT_TRUE(t_.wait_for_notice("岚舟 ❌ 检查更新失败: HTTP 404", 20)) << t_.log_text();
  t_.probe_ok("click quit");
  EXPECT_TRUE(t_.wait_exit(0, START));
  // Each sign-in and sign-out replaced the menu, and quit destroyed the last
  // one, without a toolkit assertion.
  EXPECT_EQ(t_.log_text().find("-CRITICAL **"), std::string::npos) << t_.log_text();
}

// A signed-out launch where a local administrator exists opens the
// dashboard, where they sign in, never the platform's sign-in page. The
// start also clears what a killed configuration write left: a key of a
// provider no file names (the source tree's default.yaml names none) and a
// temporary of user_config.yaml that never reached its rename.
TEST_F(TrayFlowsDesktop, ALaunchWithALocalAdministratorOpensTheDashboardAndClearsLeftovers) {
  const fs::path data = t_.data_dir();
  fs::create_directories(data);
  base::files::atomic_write_blocking(data / "local_admin.json", R"({"username": "admin"})", 0600);
  base::files::atomic_write_blocking(data / "user_config.yaml", "providers:\n  gone: {api_key: sk-orphan-key}\n");
  const fs::path stale = data / ".user_config.yaml.tmp.0123456789ab";
  base::files::atomic_write_blocking(stale, "providers:\n  gone: {api_key: sk-orphan-key}\n");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
  t_.launch();

  ASSERT_TRUE(browser_line("open http://127\\.0\\.0\\.1:\\d+/admin/dashboard")) << t_.log_text();
  for (const auto& line : browser_lines()) EXPECT_EQ(line.find(platform_.url()), std::string::npos) << line;
  EXPECT_FALSE(fs::exists(stale));
  const std::string user = base::files::read_text_blocking(data / "user_config.yaml").value_or("");
  EXPECT_EQ(user.find("gone"), std::string::npos) << user;
  EXPECT_EQ(t_.log_text().find("sk-orphan-key"), std::string::npos);
  t_.probe_ok("click quit");
  EXPECT_TRUE(t_.wait_exit(0, START));
}

class TrayUpdateDesktop : public ::testing::Test {
 protected:
  static constexpr const char* VERSION = "99.1.0";
  static constexpr const char* PACKAGE = "Ondova-Pro-99.1.0-linux.tar.gz";

  void SetUp() override {
    if (!TrayUnderTest::display_available()) GTEST_SKIP() << "Xvfb is not installed";
    t_.start_display();
    // The install ships the test's key as the one that signs update information.
    t_.install_packaged(
        {{"src/auto_config/apps/data/registry_keys.txt", base::crypto::base64_encode(key_.public_key) + "\n"}});
    // A terminal that records its arguments and runs nothing (no sudo).
    const fs::path terminal = t_.bin_dir() / "gnome-terminal";
    base::files::atomic_write_blocking(terminal,
                                       "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.argv.tmp\"\n"
                                       "mv \"$0.argv.tmp\" \"$0.argv\"\n",
                                       0755);
    fakes::write_tar_gz(work_ / PACKAGE,
                        {{"install.sh", fakes::TarMember::Kind::file, "#!/bin/bash\necho installed\n"}});
    package_ = base::files::read_text_blocking(work_ / PACKAGE).value();
    fakes::FakeFileServer::File file;
    file.content = package_;
    files_.set_file(std::string("/releases/") + PACKAGE, file);
  }

  // Signed update information offering the package (for either machine type).
  fakes::PlatformReply update_offer() const {
    json::array platforms;
    for (const char* arch : {"x64", "arm64"}) platforms.push_back({{"os", "Linux"}, {"arch", arch}, {"file", PACKAGE}});
    json::object app{{"version", VERSION},
                     {"download_url", files_.url() + "/releases"},
                     {"platforms", platforms},
                     {"checksum", {{"sha256", base::crypto::sha256_hex(package_)}}}};
    auto reply = fakes::PlatformReply::with_json(200, json::object{{"app_download", app}});
    reply.sign_with = &key_;
    return reply;
  }

  fakes::FakeWebPlatform platform_;
  fakes::FakeFileServer files_;
  fakes::SigningKey key_ = fakes::SigningKey::generate();
  base::TempDir work_{"lumaro-tray-update"};
  std::string package_;
  TrayUnderTest t_{LUMARO_GATEWAY_BINARY, {{"LU_WEB_URL", platform_.url()}}};
};

TEST_F(TrayUpdateDesktop, CheckDownloadAndInstallThenQuit) {
  // The check at start-up finds nothing; the manual one after it finds the update.
  auto nothing = fakes::PlatformReply::with_json(200, json::object{{"success", true}});
  nothing.sign_with = &key_;
  platform_.on("GET", "/api/platform", nothing);
  t_.launch();
  ASSERT_TRUE(t_.wait_for_notice("岚舟 ✅ 当前已是最新版本", START)) << t_.log_text();
  platform_.on("GET", "/api/platform", update_offer());
  json::object s = t_.state_when([](const json::object& st) { return text(st, "title") == "Lumaro - Running"; }, START);
  ASSERT_EQ(text(s, "title"), "Lumaro - Running") << t_.log_text();
  const pid_t gateway = t_.server_pid().value();
  const std::string offered = std::string("⬇️ 有新版本 v") + VERSION + " 可用";
  EXPECT_FALSE(has_item(s, offered)) << json::serialize(s);

  t_.probe_ok("click check_update");
  ASSERT_TRUE(t_.wait_for_notice(std::string("岚舟 🎉 发现新版本 v") + VERSION, 30)) << t_.log_text();
  s = t_.state_when([&](const json::object& st) { return has_item(st, offered); }, 20);
  ASSERT_TRUE(has_item(s, offered)) << json::serialize(s);

  // Download: the verified package in the installer folder, then the offer.
  t_.probe_ok("click update_available");
  const std::string label = std::string("Ondova-Pro v") + VERSION;
  ASSERT_TRUE(t_.wait_for_notice("岚舟 ✅ " + label + " 已下载完成！", START)) << t_.log_text();
  EXPECT_TRUE(t_.wait_for_notice("岚舟 ⏳ 正在下载更新...", 1));
  EXPECT_EQ(base::files::read_text_blocking(t_.data_dir() / "downloads" / PACKAGE), package_);
  const std::string install = "🛠️ 安装 " + label;
  s = t_.state_when([&](const json::object& st) { return has_item(st, install); }, 20);
  ASSERT_TRUE(has_item(s, install)) << json::serialize(s);

  // Install: the unpacked package's launcher in the terminal, then the tray
  // quits as the user's quit does.
  t_.probe_ok("click install_update");
  const fs::path folder = t_.data_dir() / "updates" / "Ondova-Pro-99.1.0-linux";
  const fs::path recorded = t_.bin_dir() / "gnome-terminal.argv";
  ASSERT_TRUE(eventually([&] { return fs::exists(recorded); }, 30)) << t_.log_text();
  EXPECT_EQ(base::files::read_text_blocking(recorded),
            "--wait\n--\nbash\n" + (folder / ".ondova-install-launcher.sh").string() + "\n");
  EXPECT_EQ(base::files::read_text_blocking(folder / "install.sh"), "#!/bin/bash\necho installed\n");
  const auto exited = t_.wait_exit(0, START);
  ASSERT_TRUE(exited) << t_.log_text();
  EXPECT_EQ(exited->exit_code, 0) << t_.log_text();
  EXPECT_TRUE(eventually([&] { return fakes::process_ended(gateway); }, 10));
  EXPECT_FALSE(fs::exists(t_.data_dir() / "server.pid"));
}

}  // namespace
}  // namespace lumaro
