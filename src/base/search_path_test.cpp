/*
 * Checks that the search path is kept inside this module and never written to the process
 * environment. It resets the path with a duplicate and extends it with an existing folder, an
 * empty entry and a temporary bin folder. It then checks that only executable files are found, and
 * that the PATH given to children matches value() while getenv("PATH") is unchanged.
 */
#include "base/search_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/temp_dir.h"

namespace lumaro::base::search_path {
namespace {

TEST(SearchPathTest, ExtendsWithoutTouchingTheProcessEnvironment) {
  const std::string before = std::getenv("PATH") ? std::getenv("PATH") : "";
  TempDir dir;
  std::filesystem::create_directory(dir / "bin");
  const std::string tool = (dir / "bin" / "lumaro-probe-tool").string();
  std::ofstream(tool) << "#!/bin/sh\n";
  ::chmod(tool.c_str(), 0755);
  std::ofstream((dir / "bin" / "not-runnable").string()) << "x";

  // The repeated /usr/bin is dropped and the first-seen order is kept, as the next line expects.
  reset("/usr/bin:/bin:/usr/bin");
  EXPECT_EQ(entries(), (std::vector<std::string>{"/usr/bin", "/bin"}));
  EXPECT_FALSE(which_blocking("lumaro-probe-tool"));

  // /bin is already present and the empty string is ignored, so only the temporary bin folder is
  // added, at the end.
  const auto added = extend({"/bin", "", (dir / "bin").string()});
  EXPECT_EQ(added, (std::vector<std::string>{(dir / "bin").string()}));
  EXPECT_EQ(value(), "/usr/bin:/bin:" + (dir / "bin").string());
  EXPECT_EQ(which_blocking("lumaro-probe-tool"), std::filesystem::path(tool));
  // This file has no execute bit, so which_blocking does not report it even though it sits in a
  // listed folder.
  EXPECT_FALSE(which_blocking("not-runnable"));
  EXPECT_EQ(which_blocking(tool), std::filesystem::path(tool));
  EXPECT_EQ(child_environment().at("PATH"), value());
  EXPECT_EQ(std::getenv("PATH") ? std::getenv("PATH") : "", before);
  // Puts back the path read at the start so later tests see the same state.
  reset(before);
}

}  // namespace
}  // namespace lumaro::base::search_path
