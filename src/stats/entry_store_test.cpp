#include "stats/entry_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>

#include <regex>

#include "fakes/entry_rows.h"
#include "stats/stats_store.h"
#include "stats/test_support.h"

namespace lumaro::stats {
namespace {

namespace bj = boost::json;
using testing_support::TempDir;
using testing_support::UtcClock;

Entry make_entry(const std::string& id, const std::string& name = "", const std::string& type = "custom") {
  Entry e = fakes::entry_row(id);
  if (!name.empty()) e.name = name;
  e.type = type;
  return e;
}

class EntryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stats_.init_blocking();
    store_.emplace(stats_.db(), clock_);
    store_->init_table_blocking();
  }
  TempDir dir_;
  UtcClock clock_;
  StatsStore stats_{dir_ / "stats.db", true, clock_};
  std::optional<EntryStore> store_;
};

TEST(EntryKeyTest, KeyHasTheProductPrefixTheIdAndTwelveHexDigits) {
  const std::string key = generate_api_key("abc");
  // Our own output, so std::regex is fine here.
  EXPECT_TRUE(std::regex_match(key, std::regex("lu-abc-[0-9a-f]{12}"))) << key;
  EXPECT_NE(generate_api_key("abc"), key);
  EXPECT_EQ(hash_api_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(EntryKeyTest, DisplayPrefixShowsAtMostFourRandomCharacters) {
  struct Case {
    std::string key;
    std::string prefix;
  };
  for (const auto& [key, prefix] : {
           Case{"lu-abc-0123456789ab", "lu-abc-0123"},                  // 19: 11 shown, 4 of them random
           Case{"lu-agent-1234abcd-0123456789ab", "lu-agent-1234abc"},  // long: 16 shown
           Case{"0123456789abcdef", "01234567"},                        // 16: first 8, no marker
           Case{"abcdefghij", "ab****"},                                // short foreign key
           Case{"abcdefgh", "****"},
           Case{"", "****"},
       })
    EXPECT_EQ(prefix_api_key(key), prefix) << key;
}

TEST(EntryRefusalTest, StatusGivesMessageTypeAndHttpStatus) {
  struct Case {
    std::string status;
    double quota_paused_at;
    std::string id;
    std::string message_start;
    std::string type;
    int http;
  };
  for (const auto& c : {
           Case{"paused", 12.0, "e1", "⚠️ 令牌 [e1] 因超出配额已被自动暂停", "token_paused", 403},
           Case{"paused", 0.0, "e1",
                "⚠️ 令牌 [e1] 已被暂停，当前无法处理请求。 / Token [e1] has been paused",
                "token_paused", 403},
           Case{"disabled", 0.0, "", "⛔ 令牌 [unknown] 已被停用", "token_disabled", 403},
           Case{"archived", 0.0, "e1",
                "⚠️ 令牌 [e1] 当前状态不可用 (status: archived)。 / Token [e1] is not active (status: "
                "archived).",
                "token_inactive", 401},
       }) {
    Entry e;
    e.id = c.id;
    e.status = c.status;
    e.quota_paused_at = c.quota_paused_at;
    EXPECT_EQ(entry_status_message(e).rfind(c.message_start, 0), 0u) << entry_status_message(e);
    EXPECT_EQ(entry_error_type(e), c.type);
    EXPECT_EQ(entry_http_status(e), c.http);
  }
}

TEST_F(EntryStoreTest, CreatedEntryReadsBackWithEveryField) {
  Entry e = make_entry("e1");
  e.compress_enabled = 1;
  e.tags = {"a", "b"};
  e.description = "desc";
  e.metadata = bj::object{{"config_file", "/x"}};
  e.quota_type = "tokens";
  e.quota_token_limit = 1000;
  Entry created = store_->create_blocking(e);
  EXPECT_EQ(created.created_at, clock_.now());

  auto read = store_->get_blocking("e1");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, created);
  EXPECT_FALSE(read->agent_instance_id.has_value());

  // An update that touches neither keeps tags and description.
  auto updated = store_->update_blocking("e1", bj::object{{"name", "renamed"}});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(updated->description, "desc");
  EXPECT_EQ(updated->compress_enabled, 1);

  auto dict = read->to_dict();
  EXPECT_FALSE(dict.contains("api_key_hash"));
  EXPECT_EQ(dict.begin()->key(), "id");
  EXPECT_EQ((dict.end() - 1)->key(), "additional");
  EXPECT_EQ(dict.size(), 26u);
  EXPECT_TRUE(dict.at("agent_instance_id").is_null());
}

TEST_F(EntryStoreTest, DuplicateIdFailsWithTheDatabaseError) {
  store_->create_blocking(make_entry("e1"));
  EXPECT_THROW(store_->create_blocking(make_entry("e1")), SQLite::Exception);
}

// Another process's write to other columns must survive an update made from
// an older copy of the entry (a dashboard rename must not undo a pause).
TEST_F(EntryStoreTest, UpdateWritesOnlyTheNamedColumns) {
  store_->create_blocking(make_entry("e1", "before"));
  StatsStore second(dir_ / "stats.db", true, clock_);
  second.init_blocking();
  EntryStore gateway(second.db(), clock_);

  clock_.advance(1);
  gateway.update_blocking("e1", bj::object{{"status", "paused"}, {"quota_paused_at", clock_.now()}});
  clock_.advance(1);
  auto renamed = store_->update_blocking("e1", bj::object{{"name", "after"}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "after");
  EXPECT_EQ(renamed->status, "paused");
  EXPECT_GT(renamed->quota_paused_at, 0);
  EXPECT_EQ(renamed->updated_at, clock_.now());
}

TEST_F(EntryStoreTest, UpdateDropsNamesItMustNotWrite) {
  Entry e = make_entry("e1");
  e.exclusive = 1;
  e.owner_agent = "agent-a";
  Entry created = store_->create_blocking(e);

  auto updated = store_->update_blocking("e1", bj::object{{"id", "other"},
                                                          {"exclusive", 0},
                                                          {"owner_agent", "agent-b"},
                                                          {"api_key", "lu-forged"},
                                                          {"api_key_hash", "0"},
                                                          {"created_at", 1.0},
                                                          {"no_such_field", "x"},
                                                          {"quota_token_limit", "not a number"},
                                                          {"tags", "not a list"},
                                                          {"name", nullptr},
                                                          {"quota_call_limit", 5}});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->id, "e1");
  EXPECT_EQ(updated->exclusive, 1);
  EXPECT_EQ(updated->owner_agent, "agent-a");
  EXPECT_EQ(updated->api_key, created.api_key);
  EXPECT_EQ(updated->api_key_hash, created.api_key_hash);
  EXPECT_EQ(updated->created_at, created.created_at);
  EXPECT_EQ(updated->quota_token_limit, -1);
  EXPECT_TRUE(updated->tags.empty());
  EXPECT_EQ(updated->name, "e1");
  EXPECT_EQ(updated->quota_call_limit, 5);
}

// A null names the field's default; status is the exception, since a null
// must never turn a paused entry active again.
TEST_F(EntryStoreTest, NullResetsAFieldToItsDefaultButKeepsStatus) {
  Entry e = make_entry("e1");
  e.routing_policy = "specific_model";
  e.routing_model = "m";
  e.description = "d";
  e.tags = {"t"};
  e.metadata = bj::object{{"k", 1}};
  e.compress_enabled = 1;
  e.quota_type = "calls";
  e.quota_period = "weekly";
  e.quota_call_limit = 3;
  e.quota_token_limit = 10;
  e.quota_paused_at = 5.0;
  e.status = "paused";
  e.additional = "x";
  store_->create_blocking(e);

  bj::object nulls;
  for (const char* name : {"routing_policy", "routing_model", "description", "tags", "metadata", "compress_enabled",
                           "quota_type", "quota_period", "quota_call_limit", "quota_token_limit", "quota_paused_at",
                           "additional", "status", "name", "protocol"})
    nulls[name] = nullptr;
  auto updated = store_->update_blocking("e1", nulls);
  ASSERT_TRUE(updated);
  Entry expected = *store_->get_blocking("e1");
  Entry defaults;
  EXPECT_EQ(updated->routing_policy, defaults.routing_policy);
  EXPECT_EQ(updated->routing_model, "");
  EXPECT_EQ(updated->description, "");
  EXPECT_TRUE(updated->tags.empty());
  EXPECT_TRUE(updated->metadata.empty());
  EXPECT_EQ(updated->compress_enabled, -1);
  EXPECT_EQ(updated->quota_type, "unlimited");
  EXPECT_EQ(updated->quota_period, "daily");
  EXPECT_EQ(updated->quota_call_limit, -1);
  EXPECT_EQ(updated->quota_token_limit, -1);
  EXPECT_EQ(updated->quota_paused_at, 0.0);
  EXPECT_EQ(updated->additional, "");
  EXPECT_EQ(updated->status, "paused");
  EXPECT_EQ(updated->name, "e1");
  EXPECT_EQ(updated->protocol, "anthropic");
  EXPECT_EQ(*updated, expected);
}

TEST_F(EntryStoreTest, MissingIdsChangeNothing) {
  EXPECT_FALSE(store_->update_blocking("absent", bj::object{{"name", "x"}}));
  EXPECT_FALSE(store_->regenerate_key_blocking("absent"));
  EXPECT_FALSE(store_->delete_entry_blocking("absent"));
  EXPECT_EQ(store_->change_marker_blocking(), (ChangeMarker{0, 0.0}));
}

TEST_F(EntryStoreTest, RegenerateKeyReplacesKeyHashAndPrefix) {
  Entry created = store_->create_blocking(make_entry("e1"));
  clock_.advance(5);
  auto key = store_->regenerate_key_blocking("e1");
  ASSERT_TRUE(key);
  EXPECT_NE(*key, created.api_key);
  auto read = store_->get_blocking("e1");
  EXPECT_EQ(read->api_key, *key);
  EXPECT_EQ(read->api_key_prefix, prefix_api_key(*key));
  EXPECT_EQ(read->updated_at, clock_.now());
  EXPECT_FALSE(store_->get_by_api_key_hash_blocking(created.api_key_hash));
  EXPECT_EQ(store_->get_by_api_key_hash_blocking(hash_api_key(*key))->id, "e1");
}

TEST_F(EntryStoreTest, DeleteLowersTheCountButNotTheLatestUpdate) {
  store_->create_blocking(make_entry("e1"));
  clock_.advance(1);
  store_->create_blocking(make_entry("e2"));
  auto before = store_->change_marker_blocking();
  EXPECT_TRUE(store_->delete_entry_blocking("e1"));
  auto after = store_->change_marker_blocking();
  EXPECT_EQ(after->count, before->count - 1);
  EXPECT_EQ(after->max_updated_at, before->max_updated_at);
}

TEST_F(EntryStoreTest, SystemEntriesAreListedFirst) {
  store_->create_blocking(make_entry("c1", "alpha", "custom"));
  store_->create_blocking(make_entry("s1", "zulu", "system"));
  store_->create_blocking(make_entry("c2", "beta", "custom"));
  std::vector<std::string> ids;
  for (const auto& e : store_->list_all_blocking()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "c1", "c2"}));
  ids.clear();
  for (const auto& e : store_->list_all_blocking(true)) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2"}));
}

TEST(EntryStoreMigrationTest, OldTableGainsColumnsAndRowsReadDefaults) {
  TempDir dir;
  StatsStore stats(dir / "stats.db");
  stats.init_blocking();
  stats.db()->run_blocking([](SQLite::Database& db) {
    db.exec(R"(CREATE TABLE entries (id TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,
        protocol TEXT NOT NULL, api_key_hash TEXT NOT NULL, api_key_prefix TEXT NOT NULL,
        routing_policy TEXT DEFAULT 'auto', status TEXT DEFAULT 'active', description TEXT DEFAULT '',
        tags TEXT DEFAULT '[]', created_at REAL NOT NULL, updated_at REAL NOT NULL))");
    db.exec(R"(INSERT INTO entries (id, name, type, protocol, api_key_hash, api_key_prefix, routing_policy, status,
        tags, created_at, updated_at) VALUES ('old', 'Old', 'custom', 'openai', 'h', 'p', '', NULL, 'not json', 1, 2))");
  });
  EntryStore store(stats.db());
  store.init_table_blocking();
  auto e = store.get_blocking("old");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->routing_policy, "auto");
  EXPECT_EQ(e->status, "active");
  EXPECT_TRUE(e->tags.empty());
  EXPECT_EQ(e->compress_enabled, -1);
  EXPECT_EQ(e->quota_type, "unlimited");
  EXPECT_EQ(e->quota_period, "daily");
  EXPECT_EQ(e->quota_token_limit, -1);
  EXPECT_EQ(e->exclusive, 0);
  EXPECT_TRUE(e->metadata.empty());
  EXPECT_EQ(e->api_key, "");
}

}  // namespace
}  // namespace lumaro::stats
