/*
 * Runs OndovaTools against a fresh statistics database in a temporary directory, installed through
 * the global configuration. Often a SharedStore keeps the process's store and cache open on the
 * same file at the same time. The cases cover an unknown protocol, create and delete as seen
 * through the shared cache, listing without system entries, a database path that cannot open, and
 * the placeholders the registered tools show the model.
 */
#include "agent_config/tools/ondova_tools.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/files.h"
#include "base/json.h"
#include "base/run_coro.h"
#include "base/temp_dir.h"
#include "config/config.h"
#include "fakes/pool_teardown.h"
#include "stats/entry_auth_cache.h"
#include "stats/entry_store.h"
#include "stats/stats_store.h"

namespace lumaro::agent_config::tools {
namespace {

namespace fs = std::filesystem;
using base::json::get_string;

void use_database(const fs::path& db_path, int port = 18788) {
  auto cfg = std::make_shared<config::AppConfig>();
  cfg->stats.db_path = db_path.string();
  cfg->server.port = port;
  config::set_config_blocking(cfg);
}

// The process's own store and cache on stats.db, as the dashboard holds them.
struct SharedStore {
  // Opens the connection, then the entries table, then does a full cache load. The destructor
  // closes the connection, so leaving a scope that holds one releases the file.
  explicit SharedStore(const fs::path& path) : stats(path) {
    stats.init_blocking();
    store = std::make_shared<stats::EntryStore>(stats.db());
    store->init_table_blocking();
    cache = std::make_shared<stats::EntryAuthCache>(store);
    cache->load_all_blocking();
  }
  ~SharedStore() { stats.close_blocking(); }
  stats::StatsStore stats;
  std::shared_ptr<stats::EntryStore> store;
  std::shared_ptr<stats::EntryAuthCache> cache;
};

class OndovaToolsTest : public ::testing::Test {
 protected:
  OndovaToolsTest() { use_database(db_path_); }

  // Declared before db_path_, which is built from its path. db_path_ only names the file; nothing
  // creates it until a tool or a SharedStore opens the database.
  base::TempDir tmp_{"ondova-tools"};
  fs::path db_path_ = tmp_.path() / "data" / "stats.db";
  std::shared_ptr<ToolContext> ctx_ = std::make_shared<ToolContext>();
  OndovaTools tools_{ctx_};
};

TEST_F(OndovaToolsTest, AnUnknownProtocolCreatesNothing) {
  EXPECT_EQ(base::json::dump(tools_.token_create_blocking("grpc", "")),
            R"({"error":"不支持的协议: grpc，可选: openai, anthropic, responses"})");
  EXPECT_FALSE(fs::exists(db_path_));
}

TEST_F(OndovaToolsTest, CreateOnItsOwnConnectionLeavesTheSharedStoreWorking) {
  SharedStore shared(db_path_);
  // With the shared cache in the context, the create reloads it. That is why size() is 1 and the
  // key authenticates without any reload by the test.
  ctx_->entry_cache = shared.cache;
  const bj::object made = tools_.token_create_blocking("anthropic", "");
  ASSERT_FALSE(made.contains("error")) << base::json::dump(made);
  const std::string id = get_string(made, "entry_id");
  const std::string key = get_string(made, "api_key");
  EXPECT_TRUE(std::regex_match(id, std::regex("agent-[0-9a-f]{8}"))) << id;
  EXPECT_EQ(base::json::dump(made), base::json::dump(bj::object{{"api_key", key},
                                                                {"base_url", "http://127.0.0.1:18788/v1/"},
                                                                {"entry_id", id},
                                                                {"name", "Agent Token (anthropic)"},
                                                                {"protocol", "anthropic"}}));

  // The shared connection still answers, and its cache knows the key at once.
  const auto stored = shared.store->get_blocking(id);
  ASSERT_TRUE(stored);
  // These are the fields the create filled in, read back through the shared connection after the
  // tool's own connection has closed.
  EXPECT_EQ(stored->type, "custom");
  EXPECT_EQ(stored->status, "active");
  EXPECT_EQ(stored->api_key, key);
  EXPECT_EQ(stored->api_key_hash, stats::hash_api_key(key));
  EXPECT_EQ(stored->api_key_prefix, stats::prefix_api_key(key));
  EXPECT_EQ(stored->description, "由 Agent 配置自动创建 (anthropic)");
  EXPECT_EQ(shared.cache->size(), 1u);
  const auto known = shared.cache->authenticate_blocking(key);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->id, id);

  const bj::object got = tools_.token_get_blocking(id);
  EXPECT_EQ(get_string(got, "api_key"), key);
  EXPECT_EQ(get_string(got, "base_url"), "http://127.0.0.1:18788/v1/");
  // A given name is kept instead of the "Agent Token (<protocol>)" default.
  EXPECT_EQ(get_string(tools_.token_create_blocking("openai", "Mine"), "name"), "Mine");
}

// A deletion goes through the tool's own connection, and the shared cache
// forgets the key at once.
TEST_F(OndovaToolsTest, DeleteRemovesTheTokenAndItsKeyAtOnce) {
  SharedStore shared(db_path_);
  ctx_->entry_cache = shared.cache;
  const bj::object made = tools_.token_create_blocking("anthropic", "");
  const std::string id = get_string(made, "entry_id");
  const std::string key = get_string(made, "api_key");
  ASSERT_TRUE(shared.cache->authenticate_blocking(key));

  EXPECT_EQ(base::json::dump(tools_.token_delete_blocking(id)),
            base::json::dump(bj::object{{"entry_id", id}, {"deleted", true}}));
  EXPECT_FALSE(shared.store->get_blocking(id));
  EXPECT_FALSE(shared.cache->authenticate_blocking(key));
  // A second delete of the same id finds no row and answers deleted false rather than an error.
  EXPECT_EQ(base::json::dump(tools_.token_delete_blocking(id)),
            base::json::dump(bj::object{{"entry_id", id}, {"deleted", false}}));
  EXPECT_EQ(base::json::dump(tools_.token_delete_blocking("")), R"({"error":"entry_id 不能为空"})");
}

TEST_F(OndovaToolsTest, ListLeavesSystemEntriesOutAndGetNamesWhatIsMissing) {
  {
    SharedStore shared(db_path_);
    for (const auto& [id, type] : {std::pair{"sys", "system"}, {"b-id", "custom"}, {"a-id", "custom"}}) {
      stats::Entry e;
      e.id = id;
      e.name = id;
      e.type = type;
      e.protocol = "openai";
      // No plain key is set, so the get below answers an empty api_key. Status is not set either,
      // yet it reads back as active.
      e.api_key_hash = stats::hash_api_key(id);
      e.api_key_prefix = std::string(id) + "-pre";
      shared.store->create_blocking(e);
    }
  }
  // Only a-id and b-id appear, because the system entry is left out.
  EXPECT_EQ(base::json::dump(tools_.token_list_blocking()),
            R"({"tokens":[{"entry_id":"a-id","name":"a-id","protocol":"openai","status":"active",)"
            R"("api_key_prefix":"a-id-pre"},{"entry_id":"b-id","name":"b-id","protocol":"openai",)"
            R"("status":"active","api_key_prefix":"b-id-pre"}]})");
  EXPECT_EQ(base::json::dump(tools_.token_get_blocking("b-id")),
            R"({"entry_id":"b-id","name":"b-id","protocol":"openai","status":"active","api_key":"",)"
            R"("api_key_prefix":"b-id-pre","base_url":"http://127.0.0.1:18788/v1/"})");
  EXPECT_EQ(base::json::dump(tools_.token_get_blocking("nope")), R"({"error":"令牌 'nope' 不存在"})");
  EXPECT_EQ(base::json::dump(tools_.token_get_blocking("")), R"({"error":"entry_id 不能为空"})");
}

TEST_F(OndovaToolsTest, ADatabaseThatCannotOpenIsReportedByEveryTool) {
  // A regular file named file makes file/stats.db a path under a non-directory, which cannot be
  // opened. Delete reports this under its own prefix.
  base::files::atomic_write_blocking(tmp_.path() / "file", "");
  use_database(tmp_.path() / "file" / "stats.db");
  const auto starts = [](const bj::object& answer, const std::string& text) {
    return get_string(answer, "error").rfind(text, 0) == 0;
  };
  EXPECT_TRUE(starts(tools_.token_create_blocking("openai", ""), "数据库初始化失败: "));
  const bj::object listed = tools_.token_list_blocking();
  EXPECT_TRUE(starts(listed, "数据库初始化失败: "));
  EXPECT_TRUE(listed.at("tokens").as_array().empty());
  EXPECT_TRUE(starts(tools_.token_get_blocking("x"), "数据库初始化失败: "));
  EXPECT_TRUE(starts(tools_.token_delete_blocking("x"), "删除令牌失败: "));
}

TEST_F(OndovaToolsTest, TheModelSeesKeysAsPlaceholdersThatTheRunCanFillIn) {
  ToolRegistry registry;
  register_ondova_tools(registry, ctx_);
  // The call goes through the registry in the name and input form, so the answer is the
  // with_placeholder view.
  const bj::object made = base::run_coro(
      registry.execute(bj::object{{"name", "ondova_token_create"}, {"input", bj::object{{"protocol", "openai"}}}}));
  const std::string id = get_string(made, "entry_id");
  EXPECT_EQ(get_string(made, "api_key"), key_placeholder(id));
  const std::string key = tools_.token_get_blocking(id).at("api_key").as_string().c_str();
  // The created key is in the context's key table, so fill_keys swaps the placeholder back for it.
  EXPECT_EQ(ctx_->fill_keys("k=" + key_placeholder(id)), "k=" + key);

  auto get = [&](const std::string& entry_id) {
    return base::run_coro(
        registry.execute(bj::object{{"name", "ondova_token_get"}, {"input", bj::object{{"entry_id", entry_id}}}}));
  };
  EXPECT_EQ(get_string(get(id), "api_key"), key_placeholder(id));

  // The run's own entry reads with its placeholder; a token the run did not
  // make (another entry, or this one in a later run) is not read at all.
  ctx_->entry_id = id;
  // With the table cleared, the id is reachable only as the run's own entry. It reads with
  // ENTRY_KEY_PLACEHOLDER and adds nothing to the table.
  ctx_->keys.clear();
  EXPECT_EQ(get_string(get(id), "api_key"), ENTRY_KEY_PLACEHOLDER);
  EXPECT_TRUE(ctx_->keys.empty());
  // With another run entry and an empty table, the same id is refused outright.
  ctx_->entry_id = "run-entry";
  EXPECT_EQ(base::json::dump(get(id)), R"({"error":")" + std::string(TOKEN_NOT_OF_RUN) + id + R"("})");
  EXPECT_TRUE(ctx_->keys.empty());
}

}  // namespace
}  // namespace lumaro::agent_config::tools
