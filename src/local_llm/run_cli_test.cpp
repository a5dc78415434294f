#include "local_llm/run_cli.h"

#include "base/process.h"
#include "base/temp_dir.h"
#include "fakes/eventually.h"
#include "fakes/orvex_release.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

namespace lumaro::local_llm {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;

// Files are created 0644 unless a mode is passed, so a tool is only runnable when written with
// EXEC.
void write_tool(const fs::path& p, const std::string& s, fs::perms mode = static_cast<fs::perms>(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  fs::permissions(p, mode);
}
constexpr auto EXEC = static_cast<fs::perms>(0755);

// Returns the LocalLlmError message, or "(no error)" when the run succeeds, so each expected text
// can be compared whole.
std::string error_of(const fs::path& exe, const std::vector<std::string>& args, double timeout = 10) {
  try {
    run_cli_blocking(exe, args, timeout);
  } catch (const LocalLlmError& e) {
    return e.what();
  }
  return "(no error)";
}

class RunCliTest : public ::testing::Test {
 protected:
  // The detection stand-in in `mode`, as a zip would lay it out.
  fs::path hwdetect(const std::string& mode) {
    // Each mode gets its own folder under the temporary root, holding the script with the canned
    // answers and the mode file beside it.
    const fs::path dir = tmp_ / mode;
    write_tool(dir / "orvex-hwdetect", fakes::orvex_hwdetect_script(), EXEC);
    write_tool(dir / "detect.json", R"({"hardware":[{"vram_mb":8192,"cpu_cores":8}],"cpu_cores":8})");
    write_tool(dir / "recommend.json", R"([1,2])");
    write_tool(dir / "fake-mode", mode);
    return dir / "orvex-hwdetect";
  }
  base::TempDir tmp_{"lumaro-cli"};
};

TEST_F(RunCliTest, ReadsJsonAfterNoiseOrGivesTheRawOutput) {
  EXPECT_EQ(run_cli_blocking(hwdetect("ok"), {"detect", "--json"}),
            bj::parse(R"({"hardware":[{"vram_mb":8192,"cpu_cores":8}],"cpu_cores":8})"));
  EXPECT_EQ(run_cli_blocking(hwdetect("ok"), {"recommend", "--json"}), bj::parse("[1,2]"));
  // In notjson mode the output holds no '{' or '[', so the stripped standard output and standard
  // error come back under raw_output and stderr.
  EXPECT_EQ(run_cli_blocking(hwdetect("notjson"), {"detect", "--json"}),
            bj::value(bj::object{{"raw_output", "hardware: something"}, {"stderr", "not json at all"}}));
}

TEST_F(RunCliTest, RunsInTheToolsFolder) {
  write_tool(tmp_ / "t" / "tool", "#!/bin/sh\nprintf '{\"cwd\":\"%s\"}' \"$(pwd)\"\n", EXEC);
  // pwd prints the folder the tool runs in, which must be the tool's own folder.
  EXPECT_EQ(run_cli_blocking(tmp_ / "t" / "tool", {}), bj::parse("{\"cwd\":\"" + (tmp_ / "t").string() + "\"}"));
}

TEST_F(RunCliTest, ExitCodeTextIsCutByCodePointsAndCleaned) {
  // Invalid bytes become replacement characters while valid multi-byte text is kept.
  EXPECT_EQ(error_of(hwdetect("badutf8"), {"detect", "--json"}),
            "CLI exit code 4: bad \xEF\xBF\xBD\xEF\xBF\xBD bytes: 你好 done");
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "字";
  write_tool(tmp_ / "long", "#!/bin/sh\necho noise on stdout\nprintf '" + long_text + "' >&2\nexit 7\n", EXEC);
  std::string expected = "CLI exit code 7: ";
  for (int i = 0; i < 500; ++i) expected += "字";
  // Six hundred three-byte characters on standard error are cut to 500 whole characters, and the
  // stdout noise is ignored because standard error is not empty.
  EXPECT_EQ(error_of(tmp_ / "long", {}), expected);
  write_tool(tmp_ / "stdout-only", "#!/bin/sh\necho only stdout\nexit 1\n", EXEC);
  // With empty standard error the unstripped standard output is used, so its trailing newline
  // stays in the message.
  EXPECT_EQ(error_of(tmp_ / "stdout-only", {}), "CLI exit code 1: only stdout\n");
}

TEST_F(RunCliTest, ATimeoutKillsTheToolAndItsChildren) {
  const fs::path exe = hwdetect("hang");
  const auto start = std::chrono::steady_clock::now();
  // The 1.0 limit prints as "1.0s", followed by the path and arguments joined by spaces.
  EXPECT_EQ(error_of(exe, {"detect", "--json"}, 1.0), "CLI timeout (1.0s): " + exe.string() + " detect --json");
  // The ten-second bound shows the tool was killed at the limit rather than waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // child.pid holds the PID of a process the hanging tool starts; that process must die too,
  // showing the kill reaches the whole process group.
  std::ifstream in(exe.parent_path() / "child.pid");
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  EXPECT_TRUE(fakes::eventually([&] { return !base::process::process_alive(child); }, 30))
      << "the tool's child " << child << " is still there";
}

TEST_F(RunCliTest, MissingAndNonExecutableTools) {
  // A path that does not exist fails the existence check before any spawn.
  EXPECT_EQ(error_of(tmp_ / "absent", {}), "Binary not found: " + (tmp_ / "absent").string());
  write_tool(tmp_ / "plain", "#!/bin/sh\necho '{}'\n");
  // A 0644 script exists but fails the execute check.
  EXPECT_EQ(error_of(tmp_ / "plain", {}), "Permission denied: " + (tmp_ / "plain").string());
}

TEST_F(RunCliTest, FindsExecutables) {
  const fs::path root = tmp_ / "find";
  write_tool(root / "a" / "orvex-x", "#!/bin/sh\n", EXEC);
  write_tool(root / "b" / "orvex-x", "#!/bin/sh\n", EXEC);
  write_tool(root / "0" / "orvex-x", "not executable");
  // An .exe without an execute bit, found only through the Windows fallback search.
  write_tool(root / "w" / "orvex-y.exe", "MZ");
  write_tool(root / "top" / "orvex-z", "#!/bin/sh\n", EXEC);
  write_tool(root / "top" / "deeper" / "orvex-z", "#!/bin/sh\n", EXEC);
  // The link points at folder a and sorts between "0" and "a"; entering it would return the path
  // through the link instead of root/a.
  fs::create_directory_symlink(root / "a", root / "0link");
  struct Case {
    fs::path folder;
    std::string name, platform;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {root, "orvex-x", "mac", root / "a" / "orvex-x"},  // sorted walk, the non-executable skipped, links not entered
      {root / "top", "orvex-z", "mac", root / "top" / "orvex-z"},  // the exact path first
      {root, "orvex-y", "win", root / "w" / "orvex-y.exe"},
      {root, "orvex-y", "mac", std::nullopt},
      {root, "orvex-none", "win", std::nullopt},
      {tmp_ / "missing", "orvex-x", "mac", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_executable_blocking(c.folder, c.name, c.platform), c.found) << c.folder << " " << c.name;
}

TEST(NoWindow, OnlyWindowsGetsTheFlag) {
  EXPECT_EQ(no_window_flags("win"), 0x08000000u);
  EXPECT_EQ(no_window_flags("mac"), 0u);
}

}  // namespace
}  // namespace lumaro::local_llm
