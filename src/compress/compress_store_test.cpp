/*
 * Runs CompressStore against a real statistics database in a temporary directory, with a fixed UTC
 * clock so that hour keys and updated_at stamps can be predicted. Each test gets a fresh fixture
 * and calls init_blocking first, or builds an older table before calling it. It then drives the
 * store's public methods and checks the results both through the store and by raw SQL on the
 * shared connection. The exec and scalar helpers bypass the store to act as another writer, delete
 * rows or lay down an older schema.
 */
#include "compress/compress_store.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "base/json.h"
#include "stats/test_support.h"

namespace lumaro::compress {
namespace {

namespace bj = boost::json;
using stats::testing_support::TempDir;
using stats::testing_support::utc;
using stats::testing_support::UtcClock;

class CompressStoreTest : public ::testing::Test {
 protected:
  // Opens stats.db in the temp dir and is called from db_'s initializer, so dir_ must be declared
  // before db_, since members initialise in declaration order.
  std::shared_ptr<stats::Connection> open() {
    auto path = dir_ / "stats.db";
    return std::make_shared<stats::Connection>(path, stats::open_database_blocking(path));
  }
  // Runs raw SQL on the store's own connection, so these statements are serialised with the
  // store's and their effects are visible to the next store call.
  void exec(const std::string& sql) {
    db_->run_blocking([&](SQLite::Database& db) { db.exec(sql); });
  }
  // Returns the first column of the first row as an integer and is used only for COUNT(*) and
  // single-cell lookups.
  std::int64_t scalar(const std::string& sql) {
    return db_->run_blocking([&](SQLite::Database& db) {
      SQLite::Statement q(db, sql);
      q.executeStep();
      return q.getColumn(0).getInt64();
    });
  }

  TempDir dir_;
  // Set to half past nine UTC and moved only by advance, so every hour key and updated_at in these
  // tests comes from this instant.
  UtcClock clock_{utc(2026, 3, 1, 9, 30)};
  std::shared_ptr<stats::Connection> db_ = open();
  // Declared after db_ and clock_ because it takes both; it keeps clock_ by reference, and reverse
  // destruction order destroys the store first.
  CompressStore store_{db_, clock_};
};

TEST_F(CompressStoreTest, FreshDatabaseFollowsTheGpuProbeAndHoldsTheFourBuiltins) {
  for (bool gpu : {false, true}) {
    // Dropping both tables makes each pass start empty, so init seeds again: enabled follows the
    // probe flag, and the four built-ins list in byte order of id.
    exec("DROP TABLE IF EXISTS compress_settings; DROP TABLE IF EXISTS compress_profiles;");
    store_.init_blocking(gpu);
    EXPECT_EQ(store_.get_settings_blocking().enabled, gpu);
    std::vector<std::string> ids;
    for (const auto& p : store_.list_profiles_blocking()) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"aggressive", "conservative", "off", "standard"}));
  }
  auto aggressive = store_.get_profile_blocking("aggressive");
  ASSERT_TRUE(aggressive);
  EXPECT_EQ(aggressive->target_ratio, 0.3);
  EXPECT_EQ(aggressive->protect_recent_override, 6);
  EXPECT_TRUE(aggressive->compress_user_messages);
  // Pins the whole JSON shape of a built-in, including key order, null for unset optionals and
  // is_builtin true.
  EXPECT_EQ(
      base::json::dump(store_.get_profile_blocking("standard")->to_json()),
      R"({"id":"standard","display_name":"标准压缩","description":"headroom 自动决定压缩比，压缩工具输出（通用默认）",)"
      R"("target_ratio":null,"compress_user_messages":false,"compress_tool_messages":true,)"
      R"("protect_recent_override":null,"min_tokens_override":null,"is_builtin":true})");
}

TEST_F(CompressStoreTest, OlderSettingsTableGainsTheFeatureColumnsAndKeepsItsValues) {
  // Builds the settings table without the feature switches and gives it non-default values, so
  // init_blocking must add the feat_ columns while keeping the existing row.
  exec(R"(CREATE TABLE compress_settings (id INTEGER PRIMARY KEY CHECK (id = 1), enabled INTEGER NOT NULL DEFAULT 1,
    compress_system_messages INTEGER NOT NULL DEFAULT 0, protect_recent INTEGER NOT NULL DEFAULT 4,
    min_tokens_to_compress INTEGER NOT NULL DEFAULT 500, inflation_guard INTEGER NOT NULL DEFAULT 1,
    updated_at REAL NOT NULL);
    INSERT INTO compress_settings VALUES (1, 1, 1, 9, 777, 0, 1.0);)");
  store_.init_blocking(false);
  auto s = store_.get_settings_blocking();
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.compress_system_messages);
  EXPECT_EQ(s.protect_recent, 9);
  EXPECT_EQ(s.min_tokens_to_compress, 777);
  EXPECT_FALSE(s.inflation_guard);
  // The added columns take the struct defaults: every switch on except feat_local_memory.
  EXPECT_TRUE(s.feature("feat_text_compress"));
  EXPECT_FALSE(s.feature("feat_local_memory"));
  EXPECT_TRUE(s.feature("feat_length_prediction"));
}

TEST_F(CompressStoreTest, InitLeavesEditedProfilesAlone) {
  store_.init_blocking(false);
  exec("DELETE FROM compress_profiles WHERE id = 'conservative'");
  exec("UPDATE compress_profiles SET display_name = 'mine' WHERE id = 'standard'");
  // Seeding fills only an empty table, so a second init restores neither the deleted built-in nor
  // the renamed one.
  store_.init_blocking(false);
  EXPECT_FALSE(store_.get_profile_blocking("conservative"));
  EXPECT_EQ(store_.get_profile_blocking("standard")->display_name, "mine");
}

TEST_F(CompressStoreTest, SettingsPatchesAreTypeCheckedAndRefusedWhole) {
  store_.init_blocking(false);
  struct Case {
    const char* patch;
    const char* refused_field;  // nullptr: accepted
  } cases[] = {
      {R"({"enabled": true, "protect_recent": 2})", nullptr},
      {R"({"enabled": 1})", nullptr},
      {R"({"enabled": "yes"})", "enabled"},
      // names that are no setting are ignored, not refused
      {R"({"enabled": true, "no_such_setting": 1, "id": 2, "updated_at": 0})", nullptr},
      {R"({"protect_recent": -1})", "protect_recent"},
      {R"({"min_tokens_to_compress": 1.5})", "min_tokens_to_compress"},
      {R"({"feat_reread": null})", "feat_reread"},
      {R"({"enabled": true, "protect_recent": "4"})", "protect_recent"},
  };
  for (const auto& c : cases) {
    // Resetting enabled to 0 before each case means a refused patch that still turned enabled on
    // would show as a partial write; every accepted case sets enabled true. The integer 1 counts
    // as a bool for settings, and the last case shows that one bad field refuses the valid enabled
    // alongside it.
    exec("UPDATE compress_settings SET enabled = 0, protect_recent = 4");
    auto result = store_.update_settings_blocking(*base::json::parse_object(c.patch));
    if (c.refused_field) {
      ASSERT_TRUE(std::holds_alternative<PatchRefused>(result)) << c.patch;
      EXPECT_EQ(std::get<PatchRefused>(result).field, c.refused_field);
      EXPECT_FALSE(store_.get_settings_blocking().enabled) << c.patch << " wrote part of a refused patch";
    } else {
      ASSERT_TRUE(std::holds_alternative<CompressSettings>(result)) << c.patch;
      EXPECT_TRUE(std::get<CompressSettings>(result).enabled);
      EXPECT_TRUE(store_.get_settings_blocking().enabled);
    }
  }
}

TEST_F(CompressStoreTest, MissingSettingsRowAnswersDefaultsAndWritesNothing) {
  store_.init_blocking(true);
  exec("DELETE FROM compress_settings");
  // With the row gone, the patch is applied to nothing and the defaults come back: protect_recent
  // stays 4, and enabled is true because init ran with the GPU flag on.
  auto result = store_.update_settings_blocking(*base::json::parse_object(R"({"protect_recent": 9})"));
  EXPECT_EQ(std::get<CompressSettings>(result).protect_recent, 4);
  EXPECT_TRUE(std::get<CompressSettings>(result).enabled);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM compress_settings"), 0);
}

TEST_F(CompressStoreTest, ProfilesAreCreatedEditedAndDeletedWithBuiltinsKept) {
  store_.init_blocking(false);
  auto created = store_.create_profile_blocking(*base::json::parse_object(
      R"({"id": "mine", "display_name": "Mine", "target_ratio": 0.5, "min_tokens_override": 100})"));
  ASSERT_TRUE(std::holds_alternative<CompressProfile>(created));
  auto mine = std::get<CompressProfile>(created);
  EXPECT_EQ(mine.target_ratio, 0.5);
  EXPECT_TRUE(mine.compress_tool_messages);
  EXPECT_FALSE(mine.is_builtin);
  // A taken id is not reported as a PatchRefused; the primary-key error surfaces as
  // SQLite::Exception.
  EXPECT_THROW(store_.create_profile_blocking(*base::json::parse_object(R"({"id": "mine", "display_name": "Again"})")),
               SQLite::Exception);

  struct Refusal {
    const char* patch;
    bool creating;
    const char* field;
  } refusals[] = {
      {R"({"display_name": "x"})", true, "id"},
      {R"({"id": "a b", "display_name": "x"})", true, "id"},
      {R"({"id": "ok"})", true, "display_name"},
      {R"({"target_ratio": 1.5})", false, "target_ratio"},
      {R"({"target_ratio": "0.5"})", false, "target_ratio"},
      {R"({"compress_user_messages": 2})", false, "compress_user_messages"},
  };
  for (const auto& r : refusals) {
    // check_profile_patch is called directly. When creating, it requires id and display_name and
    // refuses an id containing a space. In any patch it refuses a ratio above 1, a ratio given as
    // a string, and 2 for a boolean.
    auto refused = check_profile_patch(*base::json::parse_object(r.patch), r.creating);
    ASSERT_TRUE(refused) << r.patch;
    EXPECT_EQ(refused->field, r.field) << r.patch;
  }

  // null clears target_ratio, and a built-in may be edited while keeping is_builtin.
  auto updated = store_.update_profile_blocking("standard", *base::json::parse_object(R"({"target_ratio": null,
      "protect_recent_override": 3, "display_name": "Std"})"));
  auto standard = std::get<std::optional<CompressProfile>>(updated);
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->protect_recent_override, 3);
  EXPECT_EQ(standard->display_name, "Std");
  EXPECT_TRUE(standard->is_builtin);
  // An unknown id gives an empty optional inside the variant, not a refusal.
  EXPECT_FALSE(std::get<std::optional<CompressProfile>>(store_.update_profile_blocking("gone", bj::object{})));

  // A whole record sent back: its id, is_builtin and unknown names are
  // ignored, the known fields applied.
  auto echoed = store_.update_profile_blocking("standard", *base::json::parse_object(R"({"id": "other",
      "is_builtin": false, "usage_count": 3, "display_name": "Echoed"})"));
  ASSERT_TRUE(std::holds_alternative<std::optional<CompressProfile>>(echoed));
  EXPECT_EQ(std::get<std::optional<CompressProfile>>(echoed)->display_name, "Echoed");
  EXPECT_TRUE(std::get<std::optional<CompressProfile>>(echoed)->is_builtin);
  EXPECT_FALSE(store_.get_profile_blocking("other"));
  // Create also ignores is_builtin and unknown members, so this profile stays non-built-in and can
  // be deleted.
  auto extra = store_.create_profile_blocking(
      *base::json::parse_object(R"({"id": "extra", "display_name": "E", "is_builtin": true, "junk": [1]})"));
  ASSERT_TRUE(std::holds_alternative<CompressProfile>(extra));
  EXPECT_FALSE(std::get<CompressProfile>(extra).is_builtin);
  EXPECT_TRUE(store_.delete_profile_blocking("extra"));

  // A built-in refuses deletion, and a second delete of the same id returns false because the row
  // is already gone.
  EXPECT_FALSE(store_.delete_profile_blocking("standard"));
  EXPECT_TRUE(store_.get_profile_blocking("standard"));
  EXPECT_TRUE(store_.delete_profile_blocking("mine"));
  EXPECT_FALSE(store_.delete_profile_blocking("mine"));
}

TEST_F(CompressStoreTest, HourlyCountsSumPerEntryAndProfile) {
  store_.init_blocking(false);
  // Two recordings with the same hour, entry and empty profile id sum into one row rather than
  // adding a second.
  std::string hour = utc_hour_key(clock_.now());
  EXPECT_EQ(hour, "2026-03-01T09");
  const CompressCounts skipped{0, 1, 0, 0};
  auto compressed = [](std::int64_t before, std::int64_t after) { return CompressCounts{1, 0, before, after}; };
  store_.record_stats_blocking(hour, "e1", "", skipped);
  store_.record_stats_blocking(hour, "e1", "", skipped);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM compress_stats"), 1);
  EXPECT_EQ(scalar("SELECT requests_skipped FROM compress_stats WHERE profile_id = ''"), 2);
  EXPECT_EQ(scalar("SELECT tokens_before FROM compress_stats WHERE profile_id = ''"), 0);

  // With only skips recorded, tokens stay 0 and the ratio stays the "0.0%" default string.
  auto only_skips = store_.get_summary_blocking();
  EXPECT_EQ(only_skips.requests_skipped, 2);
  EXPECT_EQ(only_skips.tokens_before, 0);
  EXPECT_EQ(only_skips.compression_ratio, "0.0%");

  // Today's two compressed calls give 1000 tokens before and 640 after, so 360 are saved and 360 /
  // 1000 is 36.0%; the previous day's row is left out of today's summary.
  store_.record_stats_blocking(hour, "e1", "standard", compressed(600, 400));
  store_.record_stats_blocking(hour, "e1", "standard", compressed(400, 240));
  store_.record_stats_blocking("2026-02-28T23", "e1", "standard", compressed(9000, 1));  // yesterday
  auto summary = store_.get_summary_blocking();
  EXPECT_EQ(summary.requests_compressed, 2);
  EXPECT_EQ(summary.tokens_saved, 360);
  EXPECT_EQ(summary.compression_ratio, "36.0%");

  // The window includes the hour `hours` ago, so 24 hours span 25 keys.
  store_.record_stats_blocking("2026-02-28T09", "e1", "standard", compressed(10, 5));
  store_.record_stats_blocking("2026-02-28T08", "e1", "standard", compressed(10, 5));
  // At half past nine the window opens at the same hour one day earlier, so the 24-hour-old row is
  // in and the 25-hour-old row is out. The previous day's 23 o'clock row lies between them, giving
  // three items, oldest first. The last item sums both of today's profile rows.
  auto series = store_.get_hourly_stats_blocking(24);
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(series[0].as_object().at("hour").as_string(), "2026-02-28T09");
  EXPECT_EQ(series[2].as_object().at("tokens_saved").as_int64(), 360);
  EXPECT_EQ(series[2].as_object().at("compressed").as_int64(), 2);
}

TEST_F(CompressStoreTest, ProfileReferenceCountReadsCategoriesAndIsZeroWithoutThem) {
  store_.init_blocking(false);
  // Without a categories table the count is 0 rather than an error; once the table exists, only
  // rows naming the profile are counted.
  EXPECT_EQ(store_.get_profile_ref_count_blocking("aggressive"), 0);
  exec("CREATE TABLE categories (id TEXT PRIMARY KEY, compress_profile TEXT DEFAULT '')");
  exec("INSERT INTO categories VALUES ('a', 'aggressive'), ('b', 'aggressive'), ('c', 'off')");
  EXPECT_EQ(store_.get_profile_ref_count_blocking("aggressive"), 2);
}

TEST_F(CompressStoreTest, ChangeMarkerMovesOnEditsOfEitherTable) {
  store_.init_blocking(false);
  auto before = store_.change_marker_blocking();
  // Advancing the clock gives each write a newer updated_at, so the settings edit must move the
  // marker.
  clock_.advance(1);
  store_.update_settings_blocking(*base::json::parse_object(R"({"enabled": true})"));
  auto after_settings = store_.change_marker_blocking();
  EXPECT_NE(before, after_settings);
  clock_.advance(1);
  // A delete that matches nothing leaves both halves of the marker unchanged.
  store_.delete_profile_blocking("nothing");
  EXPECT_EQ(after_settings, store_.change_marker_blocking());
  // Creating a profile moves the profiles half of the marker.
  store_.create_profile_blocking(*base::json::parse_object(R"({"id": "p", "display_name": "P"})"));
  EXPECT_NE(after_settings, store_.change_marker_blocking());
}

}  // namespace
}  // namespace lumaro::compress
