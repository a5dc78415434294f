#include "sync/usage_sync_switch.h"

#include "base/files.h"
#include "base/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumaro::sync {
namespace {

TEST(UsageSyncSwitch, OnlyAZeroSwitchesOff) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    bool enabled;
  } cases[] = {
      {std::nullopt, true}, {"0", false}, {" 0\n", false}, {"1", true}, {"", true}, {"off", true}, {"00", true},
  };
  for (const auto& c : cases) {
    base::TempDir dir;
    if (c.content) base::files::atomic_write_blocking(dir / USAGE_SYNC_FILE, *c.content);
    EXPECT_EQ(is_sync_enabled(dir), c.enabled) << (c.content ? *c.content : "<missing>");
  }
}

TEST(UsageSyncSwitch, WritesBackAndCreatesTheFolder) {
  base::TempDir dir;
  const auto data = dir / "not" / "yet";
  ASSERT_TRUE(set_sync_enabled(false, data));
  EXPECT_EQ(base::files::read_text_blocking(data / USAGE_SYNC_FILE), "0");
  EXPECT_FALSE(is_sync_enabled(data));
  ASSERT_TRUE(set_sync_enabled(true, data));
  EXPECT_EQ(base::files::read_text_blocking(data / USAGE_SYNC_FILE), "1");
  EXPECT_TRUE(is_sync_enabled(data));
}

TEST(UsageSyncSwitch, AWriteFailureIsReportedNotThrown) {
  base::TempDir dir;
  base::files::atomic_write_blocking(dir / "file", "x");
  EXPECT_FALSE(set_sync_enabled(false, dir / "file"));  // a file where the folder should be
}

}  // namespace
}  // namespace lumaro::sync
