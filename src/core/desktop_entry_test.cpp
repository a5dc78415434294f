#include "core/desktop_entry.h"

#include <gtest/gtest.h>

namespace lumaro::core {
namespace {

TEST(DesktopEntry, LogLevelFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    spdlog::level::level_enum level;
  };
  const Case cases[] = {
      {std::nullopt, spdlog::level::info}, {"debug", spdlog::level::debug}, {"WARNING", spdlog::level::warn},
      {"verbose", spdlog::level::debug},   {"", spdlog::level::debug},      {"error", spdlog::level::err},
  };
  for (const auto& c : cases) EXPECT_EQ(log_level_from_env(c.value), c.level) << c.value.value_or("(unset)");
}

}  // namespace
}  // namespace lumaro::core
