/*
 * Checks, without running any tool, that the lsof, netstat, taskkill, tasklist and ps command
 * lines are built exactly and that their parsers read sample outputs the way the listener and name
 * lookups need.
 */
#include "local_llm/local_platform.h"

#include <gtest/gtest.h>

namespace lumaro::local_llm {
namespace {

TEST(LocalPlatform, MacAndWindowsToolsAreAskedAndReadAsExpected) {
  EXPECT_EQ(lsof_listeners_args(8080), (std::vector<std::string>{"lsof", "-nP", "-iTCP:8080", "-sTCP:LISTEN", "-t"}));
  // Repeated, padded, non-numeric and zero lines exercise to_pid's trimming and rejection and the
  // dedupe.
  EXPECT_EQ(parse_lsof_pids("812\n812\n 903 \nbogus\n0\n"), (std::vector<pid_t>{812, 903}));

  EXPECT_EQ(netstat_args(), (std::vector<std::string>{"netstat", "-ano"}));
  const std::string netstat = R"(
Active Connections

  Proto  Local Address          Foreign Address        State           PID
  TCP    0.0.0.0:8080           0.0.0.0:0              LISTENING       4120
  TCP    [::]:8080              [::]:0                 LISTENING       4120
  TCP    127.0.0.1:18080        0.0.0.0:0              LISTENING       77
  TCP    127.0.0.1:51000        127.0.0.1:8080         ESTABLISHED     990
  TCP    127.0.0.1:8080         127.0.0.1:51000        ESTABLISHED     4120
  UDP    0.0.0.0:8080           *:*                                    55
)";
  // Both 8080 listeners share pid 4120, the ESTABLISHED and UDP rows are skipped, and the 18080
  // row fails the ":8080" suffix test.
  EXPECT_EQ(parse_netstat_listeners(netstat, 8080), (std::vector<pid_t>{4120}));
  EXPECT_EQ(parse_netstat_listeners(netstat, 18080), (std::vector<pid_t>{77}));
  EXPECT_EQ(taskkill_args(4120), (std::vector<std::string>{"taskkill", "/F", "/PID", "4120"}));

  EXPECT_EQ(tasklist_args(7), (std::vector<std::string>{"tasklist", "/FI", "PID eq 7", "/FO", "CSV", "/NH"}));
  EXPECT_EQ(parse_tasklist_name("\"llama-server.exe\",\"4120\",\"Console\",\"1\",\"812,000 K\"\r\n"),
            "llama-server.exe");
  // The no-match message has no leading quote, so the name is empty.
  EXPECT_EQ(parse_tasklist_name("INFO: No tasks are running which match the specified criteria.\r\n"), "");
  EXPECT_EQ(ps_comm_args(9), (std::vector<std::string>{"ps", "-p", "9", "-o", "comm="}));
}

}  // namespace
}  // namespace lumaro::local_llm
