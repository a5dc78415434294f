#include "base/resources.h"
#include "base/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/process.h"

namespace lumaro::base {
namespace {

namespace fs = std::filesystem;

TEST(Resources, FromTheBuildTreeResourcesComeFromTheSources) {
  EXPECT_FALSE(running_packaged());
  EXPECT_EQ(resource_root(), fs::path(LUMARO_SOURCE_ROOT));
  EXPECT_TRUE(fs::exists(resource_root() / "config" / "default.yaml"));
  EXPECT_EQ(version(), "1.0.0");
  EXPECT_EQ(files::read_text_blocking(resource_root() / "VERSION"), version() + "\n");
}

TEST(Resources, InstalledLayoutIsFoundBesideTheExecutable) {
  // prefix/bin/<probe> with prefix/share/lumaro/VERSION is an installed copy.
  TempDir temp{"lumaro-resources"};
  const fs::path& prefix = temp.path();
  files::ensure_dir_blocking(prefix / "bin");
  files::ensure_dir_blocking(prefix / "share" / "lumaro");
  const fs::path probe = prefix / "bin" / "resources_probe";
  fs::copy_file(RESOURCES_PROBE, probe);

  process::ProcessResult r = process::run_blocking({.argv = {probe.string()}});
  ASSERT_TRUE(r.ok()) << r.error << r.err;
  EXPECT_EQ(r.out, "source\n" + std::string(LUMARO_SOURCE_ROOT) + "\n");

  files::atomic_write_blocking(prefix / "share" / "lumaro" / "VERSION", "1.0.0\n", 0644);
  r = process::run_blocking({.argv = {probe.string()}});
  ASSERT_TRUE(r.ok()) << r.error << r.err;
  EXPECT_EQ(r.out, "packaged\n" + (fs::canonical(prefix) / "share" / "lumaro").string() + "\n");
}

}  // namespace
}  // namespace lumaro::base
