#include "auth/permission.h"

#include "base/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace lumaro::auth {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

TEST(PermissionStore, UpdateTakesTheUserButNotTheToken) {
  PermissionStore store;
  store.set_session_token("tok");
  store.update(bj::object{{"id", nullptr}, {"nickname", "n"}, {"phone", nullptr}});
  EXPECT_FALSE(store.is_logged_in());
  store.update(bj::object{{"id", "u1"}, {"nickname", "n"}, {"message", "hi"}, {"isNewUser", "Yes"}});
  EXPECT_TRUE(store.is_logged_in());
  EXPECT_EQ(store.to_dict(), (bj::object{{"user_id", "u1"},
                                         {"phone", ""},
                                         {"nickname", "n"},
                                         {"avatar_url", ""},
                                         {"message", "hi"},
                                         {"is_new_user", true}}));
  store.set_session_token("");
  EXPECT_FALSE(store.is_logged_in());
  EXPECT_EQ(store.fields().user_id, "u1");
}

TEST(PermissionStore, NewUserFlagIsReadLeniently) {
  struct Case {
    bj::value value;
    bool expected;
  } cases[] = {{"Yes", true},         {"Y", false},   {2, true},        {1.0, false},
               {" on ", true},        {"off", false}, {nullptr, false}, {true, true},
               {bj::array{1}, false}, {0, false},     {"", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_new_user_flag(&c.value), c.expected) << base::json::dump(c.value);
  EXPECT_FALSE(parse_new_user_flag(nullptr));
}

TEST(PermissionStore, InitTakesTheCachedToken) {
  fs::path dir = fs::path(testing::TempDir()) / ("permission_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  PermissionStore store;
  init_permissions_blocking(dir, store);
  EXPECT_EQ(store.session_token(), "");  // no cache, no token

  save_cached_session_blocking(dir, "cached-tok", bj::object{{"id", "u1"}});
  init_permissions_blocking(dir, store);
  EXPECT_EQ(store.session_token(), "cached-tok");
  EXPECT_FALSE(store.is_logged_in());  // a token alone is not a signed-in user
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lumaro::auth
