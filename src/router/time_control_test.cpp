#include "router/time_control.h"

#include "base/temp_dir.h"
#include "config/config.h"
#include "router/router_testing.h"
#include "router/routing_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lumaro::router {
namespace {

using testing::make_config;
using testing::set_local;

// 2024-01-13 is a Saturday, 2024-01-15 a Monday.
struct Moment {
  int day, hour, minute;
};
constexpr Moment SATURDAY_0300{13, 3, 0}, SUNDAY_1200{14, 12, 0}, MONDAY_0859{15, 8, 59}, MONDAY_0900{15, 9, 0},
    MONDAY_1759{15, 17, 59}, MONDAY_1800{15, 18, 0}, FRIDAY_2300{19, 23, 0};

TEST(TimeControl, HoursAndDaysTable) {
  const char* nine_to_five_weekdays =
      R"({"p": {"models": ["m"], "time_control": {"hours": [9,10,11,12,13,14,15,16,17], "days": "weekday"}}})";
  const char* weekend_never = R"({"p": {"models": ["m"], "time_control": {"hours": [], "days": "weekend"}}})";
  const char* every_day_nights = R"({"p": {"models": ["m"], "time_control": {"hours": [22, 23, 0]}}})";
  const char* unknown_days = R"({"p": {"models": ["m"], "time_control": {"hours": [3], "days": "holidays"}}})";
  const char* no_hours = R"({"p": {"models": ["m"], "time_control": {"days": "weekday"}}})";
  const char* empty_tc = R"({"p": {"models": ["m"], "time_control": {}}})";

  struct Case {
    const char* providers;
    Moment at;
    bool available;
  };
  const Case cases[] = {
      {nine_to_five_weekdays, SATURDAY_0300, true},  // the hour list binds on weekdays only
      {nine_to_five_weekdays, MONDAY_0859, false},
      {nine_to_five_weekdays, MONDAY_0900, true},
      {nine_to_five_weekdays, MONDAY_1759, true},
      {nine_to_five_weekdays, MONDAY_1800, false},
      {weekend_never, SATURDAY_0300, false},
      {weekend_never, SUNDAY_1200, false},
      {weekend_never, MONDAY_0859, true},
      {weekend_never, FRIDAY_2300, true},
      {every_day_nights, FRIDAY_2300, true},
      {every_day_nights, SUNDAY_1200, false},
      {unknown_days, SATURDAY_0300, true},  // any other days value means every day
      {unknown_days, MONDAY_0900, false},
      {no_hours, MONDAY_0900, true},  // no hour list: all 24
      {empty_tc, MONDAY_1800, true},
  };
  base::FakeClock clock;
  for (const auto& c : cases) {
    auto cfg = make_config(c.providers);
    set_local(clock, 2024, 1, c.at.day, c.at.hour, c.at.minute);
    EXPECT_EQ(is_provider_available(cfg, "p", clock), c.available)
        << c.providers << " on day " << c.at.day << " " << c.at.hour << ":" << c.at.minute;
    EXPECT_EQ(is_provider_available(cfg, "P", clock), c.available) << "looked up lower-cased";
  }
}

TEST(TimeControl, UnknownOrEmptyProviderIsAlwaysAvailable) {
  auto cfg = make_config(R"({"p": {"time_control": {"hours": []}}})");
  base::FakeClock clock;
  EXPECT_FALSE(is_provider_available(cfg, "p", clock));
  EXPECT_TRUE(is_provider_available(cfg, "", clock));
  EXPECT_TRUE(is_provider_available(cfg, "not-configured", clock));
}

// The hours as the configuration loader reads them from YAML.
TEST(TimeControl, ReadsHoursFromLoadedConfiguration) {
  namespace fs = std::filesystem;
  base::TempDir temp{"lumaro-router-tc"};
  const fs::path& dir = temp.path();
  fs::create_directories(dir / "data");
  ::setenv("ONDOVA_SERVER_DATA_DIR", (dir / "data").c_str(), 1);
  std::ofstream(dir / "default.yaml") << "providers:\n"
                                         "  Night:\n"
                                         "    openai_url: http://127.0.0.1:1\n"
                                         "    models: [m]\n"
                                         "    time_control:\n"
                                         "      hours: [22, 23]\n"
                                         "      days: every_day\n";
  auto cfg = config::load_config_blocking(dir / "default.yaml");
  base::FakeClock clock;
  set_local(clock, 2024, 1, 15, 22, 30);
  EXPECT_TRUE(is_provider_available(*cfg, "Night", clock));
  set_local(clock, 2024, 1, 15, 21, 59);
  EXPECT_FALSE(is_provider_available(*cfg, "night", clock));
}

}  // namespace
}  // namespace lumaro::router
