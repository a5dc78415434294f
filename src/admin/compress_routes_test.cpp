// The compression routes over a compression of their own (store, engine,
// downloader against a fake model hub) in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "admin/admin_routers.h"
#include "admin/admin_testing.h"
#include "base/files.h"
#include "compress/engine.h"
#include "compress/model_downloader.h"
#include "compress/runtime.h"
#include "fakes/fake_hub.h"
#include "fakes/pool_teardown.h"
#include "stats/category_store.h"
#include "stats/test_support.h"

namespace lumaro::admin {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using stats::testing_support::TempDir;

// The same revision is given to every fake repository and is written by cache_model into the
// cache's refs/main and snapshot folder, so a cached model and the hub describe one snapshot.
const std::string REV = "0123456789abcdef0123456789abcdef01234567";

// A body that is not a JSON object comes back as an empty object, so a later contains() check
// reads false instead of the parse failing the test on its own.
bj::object json_of(const http::ClientResponse& r) { return base::json::parse_object(r.body).value_or(bj::object{}); }

// Builds a real compression store, category store, engine and downloader over one database file in
// a temporary folder, with the runtime's hub pointed at the fake hub, and serves only the
// compression router over them.
class CompressRoutes : public ::testing::Test {
 protected:
  // Steps run in dependency order: the fake repositories exist before the runtime learns the hub's
  // address, the database is open before either store uses it, and the context is complete before
  // the router is built from it.
  void SetUp() override {
    // Repositories that answer slowly, so that queued models stay queued
    // while a test looks.
    for (const auto& spec : compress::model_registry()) {
      fakes::FakeHub::Repo repo;
      repo.revision = REV;
      // Every file a registered model lists is served, so a download that runs to its end finds
      // nothing missing.
      for (const auto& file : spec.files) repo.files[file] = {"x", true, "", 0};
      // The five-second stall on repository info keeps a queued download in progress for the
      // length of a test, which lets the tests see it as downloading.
      repo.info_stall_seconds = 5;
      hub_.add_repo(spec.repo_id, repo);
    }
    compress::HubEnvironment env;
    // Endpoint, mirror and default hub all point at the fake hub, so whichever address the runtime
    // picks, its requests reach the fake.
    env.endpoint = hub_.url();
    env.mirror = hub_.url();
    env.default_hub = hub_.url();
    // The hub cache sits inside the temporary folder; cache_model writes into this same path.
    env.hub_cache = dir_ / "hub";
    runtime_.set_hub(env);
    runtime_.set_capabilities(compress::Capabilities{});  // nothing ready
    // One connection is shared by the compression store and the category store, which is how
    // profile reference counts can see the categories made by add_category.
    db_ = std::make_shared<stats::Connection>(dir_ / "stats.db", stats::open_database_blocking(dir_ / "stats.db"));
    store_ = std::make_shared<compress::CompressStore>(db_);
    store_->init_blocking(false);
    categories_ = std::make_unique<stats::CategoryStore>(db_);
    categories_->init_table_blocking();
    engine_ = std::make_unique<compress::CompressEngine>(store_, runtime_, base::system_clock(),
                                                         [](std::string_view) { return std::nullopt; });
    compress::DownloaderOptions options;
    // Downloads land inside the temporary folder; every model counts as runnable, and any pause
    // the downloader asks for returns at once.
    options.data_dir = dir_.path();
    options.runtime_available = [](const compress::ModelSpec&) { return true; };
    options.pause = [](double) {};
    downloader_ = std::make_unique<compress::ModelDownloader>(runtime_, registry_, options);
    // Only the three compression services are set in the context; the compression router is the
    // one built here.
    ctx_.compress_engine = engine_.get();
    ctx_.model_downloader = downloader_.get();
    ctx_.compress_runtime = &runtime_;
    server_ = std::make_unique<fakes::TestServer>(build_compress_router(ctx_));
  }
  // The server goes first, so no route is still running against the downloader or the engine while
  // they stop.
  void TearDown() override {
    server_.reset();
    downloader_->stop_blocking();
    engine_->shutdown_blocking();
  }

  http::ClientResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    // The JSON content type is sent on every method, GET and DELETE included.
    return testing_support::call(server_->port(), method, target, {{"Content-Type", "application/json"}}, body);
  }
  http::ClientResponse send(const std::string& method, const std::string& target, const bj::value& body) {
    return call(method, target, base::json::dump(body));
  }
  // A status other than 200 is recorded as a failure with the target and body, but the parsed body
  // is still returned so the test can go on.
  bj::object get(const std::string& target) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json_of(r);
  }
  // Marks a model's files as present in the hub cache.
  void cache_model(const std::string& key) {
    const auto* spec = compress::get_spec(key);
    fs::path repo = compress::repo_cache_dir(dir_ / "hub", spec->repo_id);
    base::files::ensure_dir_blocking(repo / "refs");
    base::files::atomic_write_blocking(repo / "refs" / "main", REV, 0644);
    for (const auto& file : spec->files) {
      fs::path path = repo / "snapshots" / REV / file;
      // A model file may sit in a subfolder, so its parent folders are made before the write.
      fs::create_directories(path.parent_path());
      base::files::atomic_write_blocking(path, "x", 0644);
    }
  }
  void add_category(const std::string& id, const std::string& profile) {
    stats::Category c;
    c.id = id;
    c.display_name = id;
    // The category's compress_profile is what a profile's ref_count counts and what blocks
    // deleting a profile.
    c.compress_profile = profile;
    categories_->create_blocking(c);
  }

  // Members are destroyed in reverse order, so the temporary folder outlives every service that
  // reads or writes in it.
  TempDir dir_;
  fakes::FakeHub hub_;
  // Built with an empty hub environment; SetUp replaces it with the fake hub's.
  compress::CompressRuntime runtime_{compress::HubEnvironment{}};
  download::DownloadManager registry_;
  std::shared_ptr<stats::Connection> db_;
  std::shared_ptr<compress::CompressStore> store_;
  std::unique_ptr<stats::CategoryStore> categories_;
  std::unique_ptr<compress::CompressEngine> engine_;
  std::unique_ptr<compress::ModelDownloader> downloader_;
  AdminContext ctx_;
  std::unique_ptr<fakes::TestServer> server_;
};

TEST_F(CompressRoutes, BadBodiesAndQueriesAreRefusedWithNothingWritten) {
  // A custom profile exists first so that the PUT cases have a profile to target; the snapshots
  // taken next prove that no refused request wrote anything.
  store_->create_profile_blocking(bj::object{{"id", "mine"}, {"display_name", "Mine"}});
  const auto settings_before = store_->get_settings_blocking();
  const auto profiles_before = store_->list_profiles_blocking();
  struct Case {
    std::string method, target, body, error;
  } cases[] = {
      {"POST", "/admin/compress/settings", "not json", "Invalid JSON body"},
      {"POST", "/admin/compress/settings", "[1]", "Invalid JSON body"},
      {"POST", "/admin/compress/settings", R"({"enabled":true,"protect_recent":"abc"})", ""},
      {"POST", "/admin/compress/profiles", "{\"id\":", "Invalid JSON body"},
      {"POST", "/admin/compress/profiles", R"({"id":"x"})", "id and display_name are required"},
      {"POST", "/admin/compress/profiles", R"({"id":5,"display_name":"Five"})", "id and display_name are required"},
      {"POST", "/admin/compress/profiles", R"({"id":"a/b","display_name":"Slash"})", ""},
      {"POST", "/admin/compress/profiles", R"({"id":"y","display_name":"Y","target_ratio":"half"})", ""},
      {"PUT", "/admin/compress/profiles/mine", "nope", "Invalid JSON body"},
      {"PUT", "/admin/compress/profiles/mine", R"({"min_tokens_override":"many"})", ""},
      {"GET", "/admin/compress/stats?hours=12.5", "", "hours must be an integer"},
      {"GET", "/admin/compress/stats?hours=abc", "", "hours must be an integer"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.target << " " << c.body;
    bj::object answer = json_of(r);
    ASSERT_TRUE(answer.contains("error")) << r.body;
    // An empty expected error only requires that some "error" key is present, without fixing its
    // wording.
    if (!c.error.empty()) {
      EXPECT_EQ(answer.at("error"), bj::value(c.error)) << c.body;
    }
  }
  EXPECT_EQ(store_->get_settings_blocking(), settings_before);
  EXPECT_EQ(store_->list_profiles_blocking(), profiles_before);
  // An integer hours value is echoed back; with no hours value the route answers with 24.
  EXPECT_EQ(get("/admin/compress/stats?hours=12").at("hours"), 12);
  EXPECT_EQ(get("/admin/compress/stats").at("hours"), 24);
}

TEST_F(CompressRoutes, ASettingsChangeIsStoredAndTheEnginesCacheDroppedAtOnce) {
  ASSERT_FALSE(engine_->get_settings_blocking()->enabled);  // cached now
  // The unknown key "nope" does not make the request fail.
  auto r = send("POST", "/admin/compress/settings", bj::object{{"enabled", true}, {"protect_recent", 6}, {"nope", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  bj::object answer = json_of(r);
  EXPECT_EQ(answer.at("status"), "ok");
  EXPECT_EQ(answer.at("settings"), store_->get_settings_blocking().to_json());
  EXPECT_EQ(answer.at("settings").at("enabled"), true);
  // Turning on compression alone needs no model, so no model_download key is added.
  EXPECT_FALSE(answer.contains("model_download"));
  EXPECT_TRUE(engine_->get_settings_blocking()->enabled) << "the engine still serves its cached settings";
}

TEST_F(CompressRoutes, SwitchingTextCompressionOnQueuesItsMissingModelsOnce) {
  auto r = send("POST", "/admin/compress/settings", bj::object{{"feat_text_compress", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Text compression needs two models; both are queued and reported under their switch's name.
  EXPECT_EQ(json_of(r).at("model_download"),
            (bj::object{{"feat_text_compress",
                         bj::object{{"status", "downloading"}, {"models", bj::array{"kompress", "modernbert"}}}}}));
  // Again while they download: nothing new.
  r = send("POST", "/admin/compress/settings", bj::object{{"feat_text_compress", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(json_of(r).contains("model_download")) << r.body;
  bj::object downloads = get("/admin/compress/model-download").at("downloads").as_object();
  EXPECT_TRUE(downloads.contains("kompress"));
  EXPECT_TRUE(downloads.contains("modernbert"));
}

TEST_F(CompressRoutes, SwitchesWhoseModelsArePresentStartNothing) {
  // The cached sentence transformer covers local memory, and kompress_ready covers text
  // compression, so both switches can turn on without any request for a file reaching the hub.
  cache_model("sentence_transformer");
  compress::Capabilities ready;
  ready.kompress_ready = true;
  runtime_.set_capabilities(ready);
  auto r =
      send("POST", "/admin/compress/settings", bj::object{{"feat_local_memory", true}, {"feat_text_compress", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(json_of(r).contains("model_download")) << r.body;
  EXPECT_TRUE(store_->get_settings_blocking().feature("feat_local_memory"));
  EXPECT_TRUE(hub_.file_requests().empty());
}

TEST_F(CompressRoutes, AStoredSwitchShowsOffUntilItsModelsAreReadyOrFetched) {
  // The stored settings start with image compression on; the settings page nonetheless shows it
  // off because its model is neither ready nor downloading.
  ASSERT_TRUE(store_->get_settings_blocking().feature("feat_image_compress"));
  bj::object shown = get("/admin/compress/settings");
  EXPECT_EQ(shown.at("feat_image_compress"), false);
  EXPECT_EQ(shown.at("feat_text_compress"), false);
  EXPECT_EQ(shown.at("feat_code_aware"), true) << "a switch without models shows as stored";
  EXPECT_EQ(shown.at("model_download"), bj::object{});
  EXPECT_EQ(shown.at("headroom_installed"), false);
  EXPECT_EQ(shown.at("headroom_version"), "");
  EXPECT_EQ(shown.at("capabilities"), compress::Capabilities{}.to_dict());
  EXPECT_TRUE(store_->get_settings_blocking().feature("feat_image_compress")) << "the stored switch changed";

  ASSERT_EQ(send("POST", "/admin/compress/settings", bj::object{{"feat_image_compress", true}}).status, 200);
  shown = get("/admin/compress/settings");
  EXPECT_EQ(shown.at("feat_image_compress"), true);
  // Once its model is being fetched, the image switch shows as stored.
  EXPECT_TRUE(shown.at("model_download").as_object().contains("siglip"));
  EXPECT_EQ(shown.at("feat_text_compress"), false);

  compress::Capabilities ready;
  ready.kompress_ready = true;
  runtime_.set_capabilities(ready);
  // Capabilities are read on each GET, so a change to them shows up on the very next read.
  EXPECT_EQ(get("/admin/compress/settings").at("feat_text_compress"), true);
}

TEST_F(CompressRoutes, ProfilesAreCreatedChangedAndDeletedThroughTheStore) {
  auto created = send("POST", "/admin/compress/profiles",
                      bj::object{{"id", "mine"}, {"display_name", "Mine"}, {"target_ratio", 0.5}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(json_of(created).at("profile"), store_->get_profile_blocking("mine")->to_json());
  EXPECT_EQ(json_of(created).at("profile").at("is_builtin"), false);

  struct Case {
    std::string method, target;
    bj::object body;
    int status;
    std::string error;
  } refused[] = {
      {"POST",
       "/admin/compress/profiles",
       {{"id", "mine"}, {"display_name", "Again"}},
       409,
       "Profile 'mine' already exists"},
      {"POST",
       "/admin/compress/profiles",
       {{"id", "standard"}, {"display_name", "S"}},
       409,
       "Profile 'standard' already exists"},
      {"PUT", "/admin/compress/profiles/ghost", {{"display_name", "G"}}, 404, "Profile not found"},
      {"DELETE", "/admin/compress/profiles/standard", {}, 404, "Profile not found or is builtin"},
      {"DELETE", "/admin/compress/profiles/ghost", {}, 404, "Profile not found or is builtin"},
  };
  for (const auto& c : refused) {
    auto r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(json_of(r), (bj::object{{"error", c.error}})) << c.target;
  }

  add_category("coding", "mine");
  add_category("writing", "mine");
  bj::array profiles = get("/admin/compress/profiles").at("profiles").as_array();
  ASSERT_EQ(profiles.size(), 5u);
  // "mine" is counted twice, once for each category, and every other profile has a count of zero.
  for (const auto& p : profiles) EXPECT_EQ(p.at("ref_count"), p.at("id") == "mine" ? 2 : 0) << p.at("id");
  auto used = call("DELETE", "/admin/compress/profiles/mine");
  EXPECT_EQ(used.status, 409);
  EXPECT_EQ(json_of(used), (bj::object{{"error", "Cannot delete: 2 categories reference this profile"}}));
  EXPECT_TRUE(store_->get_profile_blocking("mine"));

  auto changed = send("PUT", "/admin/compress/profiles/mine", bj::object{{"description", "for code"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(json_of(changed).at("profile").at("description"), "for code");
  EXPECT_EQ(store_->get_profile_blocking("mine")->description, "for code");

  // With no category left on "mine", the same DELETE that answered 409 before now succeeds.
  categories_->update_blocking("coding", bj::object{{"compress_profile", "standard"}});
  categories_->update_blocking("writing", bj::object{{"compress_profile", "standard"}});
  EXPECT_EQ(json_of(call("DELETE", "/admin/compress/profiles/mine")), (bj::object{{"status", "ok"}}));
  EXPECT_FALSE(store_->get_profile_blocking("mine"));
}

TEST_F(CompressRoutes, RepairingAModelThatLoadsClearsNothing) {
  fs::path kept = compress::repo_cache_dir(dir_ / "hub", compress::get_spec("kompress")->repo_id) / "keep";
  fs::create_directories(kept);
  // The body is not JSON, and the route answers 200 anyway.
  auto r = call("POST", "/admin/compress/repair-model", "ignored");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), (bj::object{{"status", "ok"}, {"message", "模型正常，无需修复"}}));
  // A model that loads is left as it is: the folder in its cache survives and no download starts.
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(downloader_->get_progress().empty());
}

TEST_F(CompressRoutes, SummaryEnvironmentAndStatsAnswerTheirShapes) {
  // The current UTC hour keeps the row inside a two-hour window. Of the counts, the last two are
  // 1000 and 600, and they come back as 400 tokens saved.
  store_->record_stats_blocking(compress::utc_hour_key(base::system_clock().now()), "e1", "standard",
                                compress::CompressCounts{1, 0, 1000, 600});
  bj::object summary = get("/admin/compress/summary");
  EXPECT_EQ(summary.at("requests_compressed"), 1);
  EXPECT_EQ(summary.at("tokens_saved"), 400);
  EXPECT_EQ(summary.at("enabled"), false);
  EXPECT_EQ(summary.at("profiles").as_array().size(), 4u);
  EXPECT_TRUE(summary.contains("headroom_installed") && summary.contains("headroom_version") &&
              summary.contains("capabilities"));
  // The summary carries the profiles and the capabilities but not the settings object.
  EXPECT_FALSE(summary.contains("settings"));

  bj::object environment = get("/admin/compress/environment");
  EXPECT_TRUE(environment.at("environment").as_object().contains("backend"));
  EXPECT_EQ(environment.at("headroom"), (bj::object{{"available", false}, {"version", ""}, {"config_built", false}}));

  bj::object stats = get("/admin/compress/stats?hours=2");
  ASSERT_EQ(stats.at("stats").as_array().size(), 1u);
  EXPECT_EQ(stats.at("stats").at(0).at("tokens_saved"), 400);
}

}  // namespace
}  // namespace lumaro::admin
