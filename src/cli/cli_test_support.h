// Test helpers of the command-line tool: a scripted terminal, golden files
// (LUMARO_UPDATE_GOLDEN=1 rewrites them from the actual output), and a run
// of the command tree in this process over a private data directory.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/files.h"
#include "cli/terminal.h"

namespace lumaro::cli::testing_support {

// Answers the queued lines (std::nullopt: end of input or Ctrl-C); counts the reads.
class ScriptedTerminal final : public Terminal {
 public:
  bool is_interactive = false;
  std::deque<std::optional<std::string>> answers;
  int reads = 0;

  bool interactive() override { return is_interactive; }
  std::optional<std::string> ask(std::ostream& out, std::string_view question) override {
    out << question;
    ++reads;
    if (answers.empty()) return std::nullopt;
    auto line = answers.front();
    answers.pop_front();
    return line;
  }
};

inline std::filesystem::path golden_path(const std::string& name) {
  return std::filesystem::path(LUMARO_CLI_TESTDATA) / name;
}

inline void expect_golden(const std::string& name, const std::string& actual) {
  const auto path = golden_path(name);
  if (std::getenv("LUMARO_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  auto expected = base::files::read_text_blocking(path);
  ASSERT_TRUE(expected) << "missing golden file " << path;
  EXPECT_EQ(*expected, actual) << "differs from " << path;
}

}  // namespace lumaro::cli::testing_support
