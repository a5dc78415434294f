#include "base/installed.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaro::base {
namespace {

struct Store {
  int value = 0;
};

TEST(Installed, LendsWhatTheOwnerInstalledAndNamesItOtherwise) {
  Installed<Store> slot("StatsStore");
  auto expect_uninstalled = [&] {
    EXPECT_EQ(slot.try_get(), nullptr);
    try {
      slot.get();
      FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "StatsStore not initialized");
    }
  };
  expect_uninstalled();
  {
    Store owned{7};
    slot.install(&owned);
    slot.get().value = 8;
    EXPECT_EQ(owned.value, 8);  // borrowed, not copied
    slot.uninstall();
  }
  expect_uninstalled();
}

}  // namespace
}  // namespace lumaro::base
