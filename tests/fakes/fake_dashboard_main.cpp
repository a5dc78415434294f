// A dashboard of its own, without a gateway beside it, for tests that drive
// it from another language: its configuration names a closed gateway port,
// and its local runners act as on a Mac (runner tools from a signed release
// on a FakeFileServer, the llama-server stand-in, macOS's process tools
// answered from /proc). The data directory is a fresh temporary folder.
//
//   lumaro_fake_dashboard
//
// Prints one line of JSON, {"dashboard": <url>}, then waits until standard
// input closes, stops every local server and exits.
#include "base/blocking.h"
#include "fakes/dashboard_under_test.h"
#include "fakes/fake_file_server.h"
#include "fakes/mac_tools_on_linux.h"
#include "fakes/orvex_release.h"
#include "fakes/zip_builder.h"
#include "local_llm/deps_check.h"
#include "main/local_servers.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace lumaro;

// macOS's library tools: nothing to report, so every library set passes.
class QuietMacTools : public local_llm::MacTools {
 public:
  std::optional<std::string> otool_l(const fs::path&) override { return std::nullopt; }
  bool install_name_tool(const std::vector<std::string>&) override { return true; }
  std::string macos_version() override { return "14.5"; }
};

constexpr const char* DETECT = R"({"hardware":[{"name":"Apple M3","vram_mb":16384,"cpu_cores":8}],"cpu_cores":8})";
constexpr const char* RECOMMEND =
    R"({"target":"mac-mps","ngl":99,"context_len":8192,"threads":6,"slots":1,"recommended_model":""})";

}  // namespace

int main() {
  try {
    const fs::path data = fakes::dashboard_test_data_dir();
    const fs::path runners = data.parent_path() / (data.filename().string() + "-runners");
    fs::create_directories(runners / "home");

    fakes::FakeFileServer files;
    fakes::FakeRelease release(files);
    release.add_zip("orvex-hwdetect-mac.zip", fakes::build_zip(fakes::hwdetect_zip_members(DETECT, RECOMMEND)));
    release.add_zip("orvex-mac-mps.zip",
                    fakes::build_zip(fakes::runner_zip_members("mac-mps", "ok", LUMARO_FAKE_LLAMA_SERVER)));

    fakes::MacToolsOnLinux system;
    main::LocalServersOptions o;
    o.binaries.platform = "mac";
    o.binaries.store_dir = runners / "store";
    o.binaries.base_url = release.base_url();
    o.binaries.release_keys = {release.key().public_key};
    o.binaries.mac_tools = std::make_shared<QuietMacTools>();
    o.servers.data_dir = data;
    o.servers.home = runners / "home";
    o.servers.store_dir = o.binaries.store_dir;
    o.servers.platform = "mac";
    o.servers.system = &system;
    o.servers.readiness_wait = 20;
    o.processes.load_config = [] { return config::get_config(); };
    o.processes.lan_enabled = [] { return false; };
    auto local = std::make_shared<main::LocalServers>(std::move(o));

    fakes::DashboardUnderTestOptions d;
    d.local_servers = local;
    {
      fakes::DashboardUnderTest dashboard(d);
      std::cout << R"({"dashboard": ")" << dashboard.url() << "\"}" << std::endl;
      for (std::string line; std::getline(std::cin, line);) {
      }
      local->stop_all_blocking();
    }
    // Joined before the exit handlers run: a worker that ends after them
    // leaves its thread state to the leak checker.
    base::shutdown_worker_pool_blocking();
    std::error_code ec;
    fs::remove_all(runners, ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake dashboard: %s\n", e.what());
    return 1;
  }
  return 0;
}
