/*
 * Tests the otool parsers, major_version and the intact check, using a fixed otool -l sample and
 * files written into a temporary folder. The sample holds one LC_BUILD_VERSION command and three
 * LC_RPATH commands, two of them absolute, so the expected parser results can be read straight off
 * it.
 */
#include "local_llm/deps_check.h"

#include "base/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace lumaro::local_llm {
namespace {
namespace fs = std::filesystem;

// Trimmed `otool -l` output of a llama-server built on a CI machine.
constexpr const char* OTOOL = R"(llama-server:
Load command 8
      cmd LC_BUILD_VERSION
  cmdsize 32
 platform 1
    minos 15.2
      sdk 15.2
   ntools 1
Load command 14
          cmd LC_RPATH
      cmdsize 56
         path /Users/runner/work/llama.cpp/build/bin (offset 12)
Load command 15
          cmd LC_RPATH
      cmdsize 32
         path @loader_path/../lib (offset 12)
Load command 16
          cmd LC_RPATH
      cmdsize 40
         path /opt/homebrew/lib (offset 12)
)";

TEST(DepsCheck, ReadsMinosAndAbsoluteRpathsFromOtool) {
  EXPECT_EQ(parse_minos(OTOOL), "15.2");
  // A minos line that follows no LC_BUILD_VERSION line is ignored.
  EXPECT_EQ(parse_minos("Load command 1\n    minos 13.0\n"), std::nullopt) << "minos outside LC_BUILD_VERSION";
  EXPECT_EQ(parse_minos(""), std::nullopt);
  EXPECT_EQ(parse_absolute_rpaths(OTOOL),
            (std::vector<std::string>{"/Users/runner/work/llama.cpp/build/bin", "/opt/homebrew/lib"}));
  // The path line sits five lines after LC_RPATH, one beyond the four searched, so nothing is
  // found.
  EXPECT_EQ(parse_absolute_rpaths("cmd LC_RPATH\n a\n b\n c\n d\n path /too/far (offset 12)\n"),
            std::vector<std::string>{});
}

TEST(DepsCheck, MajorVersion) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"14.5", 14}, {"15", 15}, {" 13.6.1\n", 13}, {"", std::nullopt}, {"x.1", std::nullopt}};
  for (const auto& [text, major] : cases) EXPECT_EQ(major_version(text), major) << text;
}

TEST(DepsCheck, IntactUnlessALibraryIsALinkLeftAsText) {
  base::TempDir tmp("lumaro-deps");
  // Writes `content` under the temporary folder, creating parent folders as needed.
  auto write = [&](const std::string& rel, const std::string& content) {
    fs::create_directories((tmp / rel).parent_path());
    std::ofstream(tmp / rel, std::ios::binary | std::ios::trunc) << content;
  };
  struct Case {
    const char* what;
    std::string file, content;
    bool intact;
  };
  // The 300-byte file exceeds the 256-byte limit and is never read. "lib/ggml.dll" shows that a
  // lib folder right below the root is found.
  const Case cases[] = {
      {"a real library", "deps/t/lib/libggml.dylib", std::string(300, 'M'), true},
      {"text in a dylib", "deps/t/lib/libggml.dylib", "libggml.0.dylib\n", false},
      {"text in a deep so", "x/deps/t/lib/libggml.so", "libggml.so.1", false},
      {"text in a dll", "lib/ggml.dll", "ggml-base.dll", false},
      {"text naming a path", "deps/t/lib/libggml.dylib", "../lib/libggml.0.dylib", true},
      {"two lines", "deps/t/lib/libggml.dylib", "a\nb", true},
      {"not utf-8", "deps/t/lib/libggml.dylib", "\xff\xfe", true},
      {"other names are not libraries", "deps/t/lib/README", "libggml.dylib", true},
      {"outside lib", "deps/t/bin/libggml.dylib", "libggml.0.dylib", true},
  };
  for (const auto& c : cases) {
    // The temporary folder is emptied before each case, so only that case's file is checked.
    for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove_all(e.path());
    write(c.file, c.content);
    EXPECT_EQ(check_deps_intact_blocking(tmp.path()), c.intact) << c.what;
  }
  // A missing folder is reported as not intact.
  EXPECT_FALSE(check_deps_intact_blocking(tmp / "missing"));
}

}  // namespace
}  // namespace lumaro::local_llm
