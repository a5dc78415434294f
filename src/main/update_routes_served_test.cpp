// The dashboard's update routes over the product's update checker: the
// package from a fake file host, the update information from a fake
// platform, a fake terminal, and an exit step that counts.
#include "main/dashboard_app.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "base/temp_dir.h"
#include "download/download_manager.h"
#include "fakes/dashboard_under_test.h"
#include "fakes/eventually.h"
#include "fakes/fake_file_server.h"
#include "fakes/fake_web_platform.h"
#include "fakes/signing_key.h"
#include "fakes/test_client.h"
#include "fakes/zip_builder.h"
#include "sync/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace lumaro::main {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using fakes::DashboardUnderTest;
using fakes::DashboardUnderTestOptions;
using fakes::PlatformReply;

// The same token is set as the dashboard's service token and sent in every request's
// X-Service-Token header by call().
const std::string TOKEN = "update-routes-token";

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, because
// the failed stream yields an empty iterator range.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class UpdateRoutesTest : public ::testing::Test {
 protected:
  // The checker runs as version 2.0.187 on linux/x86_64 and trusts only key_'s public key. It
  // finds the platform at the fake's URL and looks for a terminal only in tmp_/bin, which stays
  // empty until fake_terminal puts a script there.
  UpdateRoutesTest() {
    fs::create_directories(tmp_ / "bin");
    options_.local_version = "2.0.187";
    options_.public_keys = std::vector<std::string>{key_.public_key};
    options_.web_url = [url = platform_.url()] { return url; };
    options_.data_dir = tmp_ / "data";
    options_.downloads = &registry_;
    options_.system = "linux";
    options_.machine = "x86_64";
    options_.current_app = std::optional<std::string>();
    options_.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"DISPLAY", ":99"}};
    options_.terminal_path = std::vector<fs::path>{tmp_ / "bin"};
    options_.close_delay = std::chrono::milliseconds(10);
  }

  // The platform offers `package` (its bytes) as p.tar.gz on the file host;
  // a `held` download waits for files_.release().
  void offer(const std::string& package, bool held = false) {
    // The immediately invoked lambda builds the served File in a single expression.
    files_.set_file("/pkg/p.tar.gz", [&] {
      fakes::FakeFileServer::File f;
      f.content = package;
      f.held = held;
      return f;
    }());
    // Version 2.1.0 is above the local 2.0.187 and is offered for Linux/x64. Its checksum is the
    // SHA-256 of exactly the bytes served, so a check finds an update and the downloaded file's
    // hash agrees with the record.
    bj::object app{{"version", "2.1.0"},
                   {"download_url", files_.url() + "/pkg"},
                   {"platforms", bj::array{bj::object{{"os", "Linux"}, {"arch", "x64"}, {"file", "p.tar.gz"}}}},
                   {"checksum", bj::object{{"sha256", base::crypto::sha256_hex(package)}}}};
    PlatformReply r = PlatformReply::with_json(200, bj::object{{"app_download", app}});
    // The reply is signed with key_, whose public key is the only one listed in
    // options_.public_keys.
    r.sign_with = &key_;
    platform_.on("GET", "/api/platform", r);
  }

  // The exit step only increments exits_, so a test can count how often the checker would close
  // the program.
  std::shared_ptr<sync::UpdateChecker> checker() {
    auto c = std::make_shared<sync::UpdateChecker>(options_);
    c->set_exit_step([this] { ++exits_; });
    return c;
  }

  // The dashboard is given the same registry_ as the checker, so download tasks the checker starts
  // are listed under /admin/downloads.
  std::unique_ptr<DashboardUnderTest> dashboard(std::shared_ptr<core::UpdateChecker> updates) {
    DashboardUnderTestOptions o;
    o.web_url = platform_.url();
    o.service_token = TOKEN;
    o.updates = std::move(updates);
    o.downloads = &registry_;
    return std::make_unique<DashboardUnderTest>(std::move(o));
  }

  // A POST sends "{}" with a JSON content type; any other method sends an empty body.
  http::ClientResponse call(DashboardUnderTest& d, const std::string& method, const std::string& target) {
    http::Headers headers{{"X-Service-Token", TOKEN}};
    if (method == "POST") headers.emplace_back("Content-Type", "application/json");
    return fakes::call_local(d.port(), method, target, std::move(headers), method == "POST" ? "{}" : "");
  }

  // The update task as GET /admin/downloads shows it; null when absent.
  bj::value update_task(DashboardUnderTest& d) {
    // A body that is not a JSON object gives null, just as a missing task does, so eventually()
    // keeps polling.
    const auto answer = base::json::parse_object(call(d, "GET", "/admin/downloads").body);
    if (!answer) return nullptr;
    for (const auto& t : answer->at("downloads").as_array())
      if (t.as_object().at("task_id") == "app_update:p.tar.gz") return t;
    return nullptr;
  }

  // Each argument is written on its own line to <script>.argv.tmp, which is then renamed to
  // <script>.argv. A poller that sees the .argv file therefore sees it complete. Mode 0755 makes
  // the script executable.
  void fake_terminal(const std::string& name) {
    const fs::path script = tmp_ / "bin" / name;
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.argv.tmp\"\n"
                             "mv \"$0.argv.tmp\" \"$0.argv\"\n";
    fs::permissions(script, fs::perms(0755));
  }

  // Members are built in declaration order, so tmp_, the fakes, key_ and registry_ exist before
  // the constructor body fills options_.
  base::TempDir tmp_{"lumaro-update-routes"};
  fakes::FakeWebPlatform platform_;
  fakes::FakeFileServer files_;
  fakes::SigningKey key_ = fakes::SigningKey::generate();
  // The process's registry as the tray lends it to the checker and the dashboard.
  download::DownloadManager registry_;
  sync::UpdaterOptions options_;
  std::atomic<int> exits_{0};
};

using fakes::eventually;

TEST_F(UpdateRoutesTest, RetryDownloadShowsTheTaskUntilItIsReadyToInstall) {
  // The 300000-byte package is held back by the file host, so the task can be seen before it
  // completes.
  offer(std::string(300000, 'z'), /*held=*/true);
  auto updates = checker();
  auto d = dashboard(updates);
  // Before any check, no update record exists, so a retry is refused with 400.
  EXPECT_EQ(call(*d, "POST", "/admin/retry-download").status, 400);  // nothing found yet
  ASSERT_TRUE(updates->check_for_update_blocking());

  const auto started = call(*d, "POST", "/admin/retry-download");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(base::json::parse_object(started.body)->at("message"), "正在重新下载...");
  // The file host holds its answer back: the task shows meanwhile.
  ASSERT_TRUE(eventually([&] { return !update_task(*d).is_null(); }));
  EXPECT_NE(update_task(*d).as_object().at("status"), "completed");
  files_.release();
  ASSERT_TRUE(eventually([&] { return update_task(*d).as_object().at("status") == "completed"; }));
  const bj::object task = update_task(*d).as_object();
  EXPECT_EQ(task.at("install_ready"), true);
  // bytes_total equals the 300000 bytes the file host served.
  EXPECT_EQ(task.at("bytes_total"), 300000);
  EXPECT_TRUE(updates->get_downloaded_installer_blocking("p.tar.gz"));
}

TEST_F(UpdateRoutesTest, InstallStartsTheTerminalThenClosesOnce) {
  const fs::path built = tmp_ / "p.tar.gz";
  // The package holds a single install.sh, and it is fully downloaded before the dashboard is
  // created.
  fakes::write_tar_gz(built, {{"install.sh", fakes::TarMember::Kind::file, "#!/bin/bash\necho hi\n"}});
  offer(read(built));
  auto updates = checker();
  ASSERT_TRUE(updates->check_for_update_blocking());
  ASSERT_TRUE(updates->download_update_blocking(*updates->cached_record()));
  auto d = dashboard(updates);

  {
    // With tmp_/bin still empty, the install request is accepted, but the start fails in the
    // background and the exit step never runs.
    SCOPED_TRACE("no terminal: the installer does not start, the program stays");
    base::LogCapture capture("lumaro.admin.status");
    const auto answer = call(*d, "POST", "/admin/install-update");
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_TRUE(capture.wait_for("Install update failed"));
    EXPECT_EQ(exits_, 0);
  }

  fake_terminal("xterm");
  const auto answer = call(*d, "POST", "/admin/install-update");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(base::json::parse_object(answer.body)->at("message"), "安装程序已启动: p.tar.gz");
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp_ / "bin" / "xterm.argv"); }));
  const fs::path launcher = options_.data_dir / "updates" / "p" / ".ondova-install-launcher.sh";
  // The terminal gets "-e bash <launcher>", where the launcher lies under data_dir/updates/p,
  // named from the package without ".tar.gz".
  EXPECT_EQ(read(tmp_ / "bin" / "xterm.argv"), "-e\nbash\n" + launcher.string() + "\n");
  // After a successful start, the exit step runs exactly once.
  ASSERT_TRUE(eventually([&] { return exits_ == 1; }));
  d.reset();  // joins the thread that started the installer: no later close can come
  EXPECT_EQ(exits_, 1);
}

}  // namespace
}  // namespace lumaro::main
