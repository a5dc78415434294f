#include "auth/device.h"

#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaro::auth {
namespace {

namespace fs = std::filesystem;

bool is_id(const std::string& s) {
  return s.size() == DEVICE_ID_LENGTH && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(DeviceId, KeptIdIsUsedOnlyWhenItHasExactly32Characters) {
  fs::path dir = fs::path(testing::TempDir()) / ("device_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Case {
    std::string content;
    bool kept;
  } cases[] = {{std::string(31, 'a'), false},
               {std::string(33, 'a'), false},
               {"  " + std::string(32, 'Z') + "\n", true},  // not hex, still accepted
               {"", false}};
  for (const auto& c : cases) {
    base::files::atomic_write_blocking(dir / ".device_id", c.content);
    std::string id = get_device_id_blocking(dir);
    if (c.kept) {
      EXPECT_EQ(id, std::string(32, 'Z'));
    } else {
      EXPECT_TRUE(is_id(id)) << id;
      EXPECT_EQ(base::files::read_text_blocking(dir / ".device_id"), id);
    }
  }
  fs::remove(dir / ".device_id");
  std::string fresh = get_device_id_blocking(dir);
  EXPECT_EQ(get_device_id_blocking(dir), fresh);
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".device_id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(dir);
}

TEST(DeviceId, SameFeaturesGiveTheSameIdAndNoneGiveTheFallback) {
  std::string a = device_id_from_parts({"mid:abc", "host:h"}, "h", "u");
  EXPECT_TRUE(is_id(a));
  EXPECT_EQ(a, device_id_from_parts({"mid:abc", "host:h"}, "other", "other"));
  EXPECT_NE(a, device_id_from_parts({"host:h", "mid:abc"}, "h", "u"));
  std::string fallback = device_id_from_parts({}, "h", "u");
  EXPECT_TRUE(is_id(fallback));
  EXPECT_EQ(fallback, device_id_from_parts({}, "h", "u"));
  EXPECT_NE(fallback, device_id_from_parts({}, "h", "v"));
  EXPECT_TRUE(is_id(generate_device_id_blocking()));
}

TEST(DeviceName, LocalAndLanSuffixesAreCut) {
  struct Case {
    const char* host;
    const char* name;
  } cases[] = {{"studio.lan.local", "studio"}, {"Mac-mini.LOCAL", "Mac-mini"}, {"box.Lan", "box"}, {"lan", "lan"},
               {" work \n", "work"},           {"a.local.lan", "a.local"}};
  for (const auto& c : cases) EXPECT_EQ(clean_device_name(c.host), c.name) << c.host;
}

}  // namespace
}  // namespace lumaro::auth
