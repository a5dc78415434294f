#include "core/version_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "base/files.h"
#include "base/temp_dir.h"

namespace lumaro::core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

TEST(VersionInfo, FromTheFirstVersionFileElseThePackageElseUnknown) {
  base::TempDir dir("version");
  fs::path first = dir.path() / "a", second = dir.path() / "b";
  fs::create_directories(first);
  fs::create_directories(second);

  bj::object none = get_about_info_blocking({first, second}, "");
  EXPECT_EQ(none.at("version"), "unknown");
  EXPECT_EQ(none.at("release_date"), "");
  EXPECT_EQ(none.at("display"), "Ondova-Pro Vunknown");

  base::files::atomic_write_blocking(second / "VERSION", " 2.1.0\n", 0644);
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 12;
  std::time_t t = std::mktime(&when);
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (second / "VERSION").c_str(), times, 0), 0);
  bj::object found = get_about_info_blocking({first, second}, "9.9.9");
  EXPECT_EQ(found.at("version"), "2.1.0");
  EXPECT_EQ(found.at("release_date"), "2026年3月5日");
  EXPECT_EQ(found.at("display"), "Ondova-Pro V2.1.0");

  // A blank file gives way to the package's version, its date still counts.
  base::files::atomic_write_blocking(first / "VERSION", "  \n", 0644);
  ASSERT_EQ(::utimensat(AT_FDCWD, (first / "VERSION").c_str(), times, 0), 0);
  bj::object blank = get_about_info_blocking({first, second}, "1.0.0");
  EXPECT_EQ(blank.at("version"), "1.0.0");
  EXPECT_EQ(blank.at("release_date"), "2026年3月5日");
  // A folder named VERSION is not the file.
  fs::remove(first / "VERSION");
  fs::create_directory(first / "VERSION");
  EXPECT_EQ(get_about_info_blocking({first, second}, "").at("version"), "2.1.0");
}

}  // namespace
}  // namespace lumaro::core
