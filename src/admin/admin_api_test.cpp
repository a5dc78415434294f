// The admin API's configuration and provider routes over a private data
// directory (configuration files included), with the gateway down or faked.
#include <gtest/gtest.h>

#include "admin/admin_router.h"
#include "admin/admin_routers.h"
#include "admin/admin_testing.h"
#include "admin/sign_in_pages.h"
#include "auth/permission.h"
#include "base/blocking.h"
#include "base/files.h"
#include "base/yaml.h"
#include "config/config_save.h"
#include "config/paths.h"
#include "config/settings.h"
#include "fakes/admin_fakes.h"
#include "fakes/eventually.h"
#include "fakes/fake_upstream.h"
#include "fakes/fake_web_platform.h"
#include "fakes/pool_teardown.h"
#include "router/context_windows.h"
#include "stats/category_store.h"
#include "stats/stats_store.h"

#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using testing_support::call;
using testing_support::post_json;

// A body that fails to parse, or is not a JSON object, becomes an empty object, so a later at() on
// it throws and the test is reported as failed.
bj::object json_of(const http::ClientResponse& r) {
  boost::system::error_code ec;
  bj::value v = bj::parse(r.body, ec);
  return !ec && v.is_object() ? v.get_object() : bj::object{};
}

// Strings come back bare and every other value as its JSON text, so numbers, booleans and nulls
// can be compared as text too.
std::string str(const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : base::json::dump(v); }

class AdminApiTest : public ::testing::Test {
 protected:
  // Each test starts from a reset data directory with two files. default.yaml lists the providers
  // with acme's key blank, user_config.yaml holds only acme's real key, and bare has a key in
  // neither. The server port is a free one with no gateway listening, so the gateway counts as
  // down unless a test starts a FakeGateway.
  void SetUp() override {
    testing_support::reset_data_dir();
    dir_ = testing_support::shared_data_dir();
    write_files(R"(
server: {port: )" + std::to_string(fakes::free_port()) +
                    R"(}
models: {classifier: c1, flash: f1, medium: f1, pro: p1}
providers:
  acme: {openai_url: 'https://acme.test/v1', api_key: '', models: [f1, c1]}
  bare: {anthropic_url: 'https://bare.test', models: [p1]}
)",
                "providers:\n  acme: {api_key: sk-acme-secret-9876}\n");
    // The category store shares the stats database and the cache reads through the store; ctx_
    // later keeps raw pointers to both.
    stats_ = std::make_unique<stats::StatsStore>(dir_ / "stats.db");
    stats_->init_blocking();
    categories_ = std::make_shared<stats::CategoryStore>(stats_->db());
    categories_->init_table_blocking();
    category_cache_ = std::make_shared<stats::CategoryCache>(categories_);
    // The installed permission store holds user id u-1, which cloud export and import send to the
    // platform. TearDown uninstalls it before the store is destroyed.
    permissions_.update(bj::object{{"id", "u-1"}});
    auth::install_permission_store(&permissions_);
    ctx_.data_dir = dir_;
    ctx_.categories = categories_.get();
    ctx_.category_cache = category_cache_.get();
    ctx_.local_servers = &local_;
    ctx_.updates = &updates_;
    ctx_.context_windows = &windows_;
    // Built last, once ctx_ is filled. Later assignments to ctx_ members in the tests take effect
    // on the running server, so the router works with ctx_ itself rather than a copy.
    server_ = std::make_unique<fakes::TestServer>(build_admin_router(ctx_, true));
  }
  void TearDown() override {
    // The server goes first, so no request is running while the permission store is uninstalled
    // and the stores are destroyed.
    server_.reset();
    auth::install_permission_store(nullptr);
  }
  void write_files(const std::string& main, const std::string& user) {
    // default.yaml may be read by anyone, while user_config.yaml, which carries keys, is
    // owner-only (0600). The reload makes the process's configuration match both files before the
    // test reads it.
    base::files::atomic_write_blocking(dir_ / "default.yaml", main, 0644);
    base::files::atomic_write_blocking(dir_ / "user_config.yaml", user, 0600);
    config::reload_config_blocking();
  }
  // Points the platform address at url and sets the token sent to it; a later call in the same
  // test replaces both.
  void set_web(const std::string& url, const std::string& token = "svc-token") {
    config::update_config_blocking([&](config::AppConfig& c) {
      c.web_url = url;
      c.service_token = token;
    });
  }
  // Reads a written file back as parsed YAML, so tests check what reached disk rather than the
  // loaded configuration.
  bj::object yaml(const std::string& name) {
    auto v = base::yaml::load_file_blocking(dir_ / name);
    return v.is_object() ? v.get_object() : bj::object{};
  }
  http::ClientResponse get(const std::string& target) { return call(server_->port(), "GET", target); }
  http::ClientResponse post(const std::string& target, const bj::value& body) {
    return post_json(server_->port(), target, body);
  }
  // Sends the body exactly as given, typed as JSON, so unparsable or non-object bodies still reach
  // the route.
  http::ClientResponse post_raw(const std::string& target, const std::string& body) {
    return call(server_->port(), "POST", target, {{"Content-Type", "application/json"}}, body);
  }

  // Order matters: ctx_ points into categories_, category_cache_, local_, updates_ and windows_.
  // All are declared before server_, so they are destroyed after it.
  fs::path dir_;
  std::unique_ptr<stats::StatsStore> stats_;
  std::shared_ptr<stats::CategoryStore> categories_;
  std::shared_ptr<stats::CategoryCache> category_cache_;
  auth::PermissionStore permissions_;
  fakes::RecordingLocalServers local_;
  fakes::RecordingUpdateChecker updates_;
  router::ContextWindows windows_{base::system_clock()};
  AdminContext ctx_;
  std::unique_ptr<fakes::TestServer> server_;
};

TEST_F(AdminApiTest, ConfigViewMasksKeysAndShowsTheIdleFailoverWhenTheGatewayIsDown) {
  auto r = get("/admin/config");
  ASSERT_EQ(r.status, 200);
  bj::object view = json_of(r);
  // Every stored key shows as **** whatever its length. So does bare's, which has no key at all,
  // so the view never tells a set key from a missing one.
  EXPECT_EQ(str(view.at("providers").at("acme").at("api_key")), "****");  // 19 characters: nothing of it shows
  EXPECT_EQ(str(view.at("providers").at("bare").at("api_key")), "****");
  // enabled_models names each provider's models as provider::model, in the order the files list
  // providers and models.
  EXPECT_EQ(view.at("enabled_models"), (bj::array{"acme::f1", "acme::c1", "bare::p1"}));
  // With no gateway answering, the view has no status member and every role's fail-over reads
  // inactive, next to the configured main model.
  EXPECT_FALSE(view.contains("status"));
  for (const char* role : {"classifier", "flash", "medium", "pro"})
    EXPECT_EQ(view.at("failover").at(role).at("active"), false) << role;
  EXPECT_EQ(str(view.at("failover").at("flash").at("main_model")), "f1");
}

TEST_F(AdminApiTest, ConfigUpdateKeepsMaskedKeysAndDropsRemovedProviders) {
  bj::object view = json_of(get("/admin/config"));
  bj::object providers = view.at("providers").as_object();
  providers.erase("bare");
  // The view's own providers, masked key included, are posted back with bare removed and only
  // flash changed among the models.
  auto r = post("/admin/config/update", bj::object{{"providers", providers}, {"models", {{"flash", "c1"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), (bj::object{{"status", "ok"}, {"message", "Configuration saved and reloaded"}}));
  // The masked key was kept, not stored as ****. The real key stays in user_config.yaml, while
  // default.yaml keeps acme's key blank.
  EXPECT_EQ(config::get_config()->providers.find("acme")->api_key, "sk-acme-secret-9876");
  EXPECT_EQ(config::get_config()->providers.find("bare"), nullptr);
  EXPECT_EQ(config::get_config()->models.flash, "c1");
  EXPECT_EQ(str(yaml("default.yaml").at("providers").at("acme").at("api_key")), "");
  EXPECT_EQ(str(yaml("user_config.yaml").at("providers").at("acme").at("api_key")), "sk-acme-secret-9876");

  // Bad bodies are refused in the route's shape and write nothing.
  std::string before = *base::files::read_text_blocking(dir_ / "default.yaml");
  // An array, non-JSON text and a JSON string all get the same 400 and leave default.yaml byte for
  // byte as it was.
  for (const std::string& body : {std::string("[1]"), std::string("not json"), std::string("\"text\"")}) {
    auto bad = post_raw("/admin/config/update", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(json_of(bad), (bj::object{{"status", "error"}, {"message", "Invalid JSON body"}}));
  }
  EXPECT_EQ(*base::files::read_text_blocking(dir_ / "default.yaml"), before);

  // A user_config.yaml that cannot be parsed fails the save; nothing is lost.
  base::files::atomic_write_blocking(dir_ / "user_config.yaml", "providers: [broken\n", 0600);
  auto broken = post("/admin/config/update", bj::object{{"service_token", "tok-12345678"}});
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(str(json_of(broken).at("message")).starts_with("保存配置失败: ")) << broken.body;
  EXPECT_EQ(*base::files::read_text_blocking(dir_ / "user_config.yaml"), "providers: [broken\n");
  EXPECT_EQ(*base::files::read_text_blocking(dir_ / "default.yaml"), before);
}

// A payload member of a type the loader would misread is refused by name,
// before either file is touched.
TEST_F(AdminApiTest, ConfigUpdateRefusesWrongTypesAndWritesNothing) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"models": {"flash": 5}})", "models.flash 必须是文本"},
      {R"({"models": {"pro_backups": [7]}})", "models.pro_backups 的每一项必须是模型名或包含 provider 与 model 的映射"},
      {R"({"providers": {"msgs": "sk-live-123456"}})", "providers.msgs 必须是映射"},
      {R"({"providers": ["acme"]})", "providers 必须是映射"},
      {R"({"providers": {"acme": {"models": "f1"}}})", "providers.acme.models 必须是列表"},
      {R"({"providers": {"acme": {"api_key": 12345678}}})", "providers.acme.api_key 必须是文本"},
      {R"({"providers": {"acme": {"model_capabilities": {"f1": {"image": "yes"}}}}})",
       "providers.acme.model_capabilities.f1.image 必须是布尔值"},
      {R"({"service_token": 42})", "service_token 必须是文本"},
      {R"({"volcano": "https://v.test"})", "volcano 必须是映射"},
      {R"({"concurrency": {"per_model": "5"}})", "concurrency.per_model 必须是映射"},
      {R"({"concurrency": {"per_model": {"f1": "5"}}})", "concurrency.per_model.f1 必须是不小于 1 的整数"},
      {R"({"concurrency": {"queue_timeout": "slow"}})", "concurrency.queue_timeout 必须是映射"},
      {R"({"concurrency": {"queue_timeout": {"simple": 0}}})", "concurrency.queue_timeout.simple 必须是大于 0 的数字"},
      {R"({"concurrency": {"scheduling_mode": {"flash": "random"}}})",
       "concurrency.scheduling_mode.flash 必须是 failover 或 load_balance"},
  };
  const std::string main_before = *base::files::read_text_blocking(dir_ / "default.yaml");
  const std::string user_before = *base::files::read_text_blocking(dir_ / "user_config.yaml");
  // Each body gives one member the wrong type, and the 400 message spells out its full dotted
  // path. Afterwards both files, the absent backup and the loaded key show that nothing was
  // written.
  for (const auto& c : cases) {
    auto r = post_raw("/admin/config/update", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(json_of(r), (bj::object{{"status", "error"}, {"message", c.message}})) << c.body;
  }
  EXPECT_EQ(*base::files::read_text_blocking(dir_ / "default.yaml"), main_before);
  EXPECT_EQ(*base::files::read_text_blocking(dir_ / "user_config.yaml"), user_before);
  EXPECT_FALSE(fs::exists(dir_ / "default.yaml.bak"));
  EXPECT_EQ(config::get_config()->providers.find("acme")->api_key, "sk-acme-secret-9876");
}

// user_config.yaml is edited by hand: its comments, and the text of what a
// save does not change, outlive a configuration save and a provider edit.
TEST_F(AdminApiTest, SavesKeepTheCommentsOfTheOverridesFile) {
  const std::string user =
      "# my own settings\n"
      "server:\n"
      "  port: 9100   # fixed\n"
      "\n"
      "# keys, by hand\n"
      "providers:\n"
      "  acme:\n"
      "    api_key: sk-acme-secret-9876  # from the console\n";
  base::files::atomic_write_blocking(dir_ / "user_config.yaml", user, 0600);
  ASSERT_EQ(post("/admin/config/update", bj::object{{"service_token", "tok-12345678"}}).status, 200);
  ASSERT_EQ(post("/admin/providers/update", bj::object{{"old_name", "acme"}, {"api_key", "sk-acme-fresh-1111"}}).status,
            200);
  // The one changed key is the only line that differs; the new one follows the rest.
  std::string expected = user;
  // The old key is 19 characters long. Comments, spacing and every other line stay as written, and
  // service_token, absent before, is appended at the end.
  expected.replace(expected.find("sk-acme-secret-9876"), 19, "sk-acme-fresh-1111");
  EXPECT_EQ(*base::files::read_text_blocking(dir_ / "user_config.yaml"), expected + "service_token: tok-12345678\n");
}

TEST_F(AdminApiTest, CloudExportSendsTheConfigurationWithoutSecrets) {
  fakes::FakeWebPlatform platform;
  set_web(platform.url());
  stats::Category custom;
  custom.id = "mine";
  custom.display_name = "Mine";
  custom.model_main = "f1";
  // A category made here must reach the export marked as not built in, like every other category
  // sent.
  categories_->create_blocking(custom);
  platform.on("PUT", "/api/config/sync", fakes::PlatformReply::with_json(200, bj::object{{"saved", true}}));

  // The route ignores the body, so text that is not JSON still exports.
  auto r = post_raw("/admin/config/export-cloud", "not json at all");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(json_of(r).at("message")), "配置已保存到云端");
  auto sent = platform.requests_to("PUT", "/api/config/sync");
  ASSERT_EQ(sent.size(), 1u);
  // The configured service token goes along as X-Service-Token, with a 32-character device id as
  // X-Device-Id.
  EXPECT_EQ(sent[0].header("X-Service-Token").value_or(""), "svc-token");
  EXPECT_EQ(sent[0].header("X-Device-Id").value_or("").size(), 32u);
  bj::object payload = sent[0].json();
  EXPECT_EQ(payload.at("user_id"), "u-1");
  EXPECT_EQ(payload.at("app_version"), "1.0.0");
  // Neither the secret key's text nor any api_key member appears anywhere in what is sent.
  EXPECT_EQ(sent[0].body.find("sk-acme"), std::string::npos);
  EXPECT_EQ(sent[0].body.find("api_key"), std::string::npos);
  bj::array cats = payload.at("categories").as_array();
  for (const auto& cat : cats) EXPECT_EQ(cat.at("is_builtin"), false);
  EXPECT_TRUE(std::any_of(cats.begin(), cats.end(), [](const bj::value& v) { return v.at("id") == "mine"; }));

  struct Case {
    fakes::PlatformReply reply;
    int status;
    std::string message;
  };
  // How platform failures are mapped. A 401 stays 401 and carries the platform's message with a
  // sign-in hint. A text reply of another status becomes 500 with that text, and a JSON reply
  // without a message becomes 500 naming its HTTP status.
  const std::vector<Case> cases = {
      {fakes::PlatformReply::with_json(401, bj::object{{"message", "expired"}}), 401,
       "云端认证失败：expired，请先登录"},
      {fakes::PlatformReply::with_text(502, "bad gateway"), 500, "保存到云端失败：bad gateway"},
      {fakes::PlatformReply::with_json(500, bj::object{}), 500, "保存到云端失败：请求失败 (HTTP 500)"},
  };
  for (const auto& c : cases) {
    platform.once("PUT", "/api/config/sync", c.reply);
    auto failed = post_raw("/admin/config/export-cloud", "");
    EXPECT_EQ(failed.status, c.status) << c.message;
    EXPECT_EQ(str(json_of(failed).at("message")), c.message);
  }

  // Not signed in to the platform: refused as unauthorised, with the same text.
  permissions_.update(bj::object{});
  auto signed_out = post_raw("/admin/config/export-cloud", "");
  EXPECT_EQ(signed_out.status, 401);
  EXPECT_EQ(str(json_of(signed_out).at("message")), "保存到云端失败：未获取到用户 ID，请先登录");
}

TEST_F(AdminApiTest, CloudImportSendsThePasswordOnlyOverASafeRoad) {
  fakes::FakeWebPlatform platform;
  set_web(platform.url());
  // One second, so the reply delayed by three seconds below runs into the timeout.
  ctx_.cloud_timeout_seconds = 1.0;
  platform.once("GET", "/api/config/sync",
                fakes::PlatformReply::with_json(200, bj::object{{"data", {{"providers", bj::object{}}}}}));
  auto ok = post("/admin/config/import-cloud", bj::object{{"password", "pw 1"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json_of(ok).at("data"), (bj::object{{"providers", bj::object{}}}));
  auto sent = platform.requests_to("GET", "/api/config/sync");
  ASSERT_EQ(sent.size(), 1u);
  // The password travels only in the X-User-Password header; the user id goes in the query.
  EXPECT_EQ(sent[0].header("X-User-Password").value_or(""), "pw 1");
  EXPECT_EQ(sent[0].query, "user_id=u-1");

  struct Case {
    fakes::PlatformReply reply;
    int status;
    std::string error_code, message;
  };
  fakes::PlatformReply slow = fakes::PlatformReply::with_json(200, bj::object{{"data", {{"x", 1}}}});
  slow.delay = 3;
  // A 403 passes the platform's error_code through, and a 401 becomes unauthorized with the
  // platform's message. A text 500 gives an empty code, a 200 without data becomes a 404 (checked
  // without error_code), and the slow reply ends in the timeout message.
  const std::vector<Case> cases = {
      {fakes::PlatformReply::with_json(403, bj::object{{"error_code", "WRONG_PASSWORD"}}), 403, "WRONG_PASSWORD",
       "从云端恢复失败：密码验证失败"},
      {fakes::PlatformReply::with_json(401, bj::object{{"message", "no"}}), 401, "unauthorized", "从云端恢复失败：no"},
      {fakes::PlatformReply::with_text(500, "oops"), 500, "", "从云端恢复失败：oops"},
      {fakes::PlatformReply::with_json(200, bj::object{{"status", "ok"}}), 404, "", "云端没有可恢复的配置"},
      {slow, 500, "", "从云端恢复失败：连接云端超时，请检查网络"},
  };
  for (const auto& c : cases) {
    platform.once("GET", "/api/config/sync", c.reply);
    auto r = post("/admin/config/import-cloud", bj::object{{"password", "pw"}});
    EXPECT_EQ(r.status, c.status) << c.message << " " << r.body;
    bj::object body = json_of(r);
    EXPECT_EQ(str(body.at("message")), c.message);
    if (c.status != 404) {
      EXPECT_EQ(str(body.at("error_code")), c.error_code) << c.message;
    }
  }
  EXPECT_EQ(post("/admin/config/import-cloud", bj::object{{"password", ""}}).status, 400);

  // Plain http to another machine: the password is never sent.
  set_web("http://192.0.2.10:8080");
  auto refused = post("/admin/config/import-cloud", bj::object{{"password", "pw"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(str(json_of(refused).at("message")), "从云端恢复失败：云端地址未使用 HTTPS，未发送密码");
}

TEST_F(AdminApiTest, ProviderEditsKeepKeysInTheOverridesFile) {
  struct Case {
    std::string route;
    bj::object body;
    int status;
    std::string message;
  };
  // Add refuses a name that exists in another case, a responses_url with no OpenAI-style or
  // Anthropic-style address, a key containing the **** mask, a missing key, an empty or non-list
  // models and a non-map time_control. Update refuses an unknown provider, a provider with no key
  // in either file (bare), a rename onto an existing name and an empty models list.
  const std::vector<Case> cases = {
      {"add",
       {{"name", "ACME"}, {"api_key", "k"}, {"openai_url", "https://x"}, {"models", {"m"}}},
       400,
       "Provider 'acme' already exists"},
      {"add",
       {{"name", "new"}, {"api_key", "key-12345678"}, {"responses_url", "https://x"}, {"models", {"m"}}},
       400,
       "OpenAI 或 Anthropic Base URL 至少需填写一个（需 http(s):// 格式）"},
      {"add",
       {{"name", "new"}, {"api_key", "sk-a****9876"}, {"openai_url", "https://x"}, {"models", {"m"}}},
       400,
       "API Key 不能包含脱敏占位符 ****，请填写真实的 API Key"},
      {"add",
       {{"name", "new"}, {"openai_url", "https://x"}, {"models", {"m"}}},
       400,
       "添加 Provider 时必须填写 API Key"},
      {"add",
       {{"name", "new"}, {"api_key", "key-1"}, {"openai_url", "https://x"}, {"models", bj::array{}}},
       400,
       "至少需要添加一个模型"},
      {"add",
       {{"name", "new"}, {"api_key", "key-1"}, {"openai_url", "https://x"}, {"models", "m"}},
       400,
       "models 必须是列表"},
      {"add",
       {{"name", "new"}, {"api_key", "key-1"}, {"openai_url", "https://x"}, {"models", {"m"}}, {"time_control", 5}},
       400,
       "time_control 必须是映射"},
      {"add", {{"name", "  "}}, 400, "Provider name required"},
      {"update", {{"old_name", "ghost"}}, 400, "Provider 'ghost' not found"},
      {"update", {{"old_name", "bare"}}, 400, "Provider 缺少 API Key（配置文件中亦无已保存的 Key，请重新填写）"},
      {"update", {{"old_name", "acme"}, {"new_name", "bare"}}, 400, "Provider 'bare' already exists"},
      {"update", {{"old_name", "acme"}, {"models", bj::array{}}}, 400, "至少需要保留一个模型"},
      {"delete", {{"name", "ghost"}}, 400, "Provider 'ghost' not found"},
  };
  for (const auto& c : cases) {
    auto r = post("/admin/providers/" + c.route, c.body);
    EXPECT_EQ(r.status, c.status) << base::json::dump(c.body);
    EXPECT_EQ(str(json_of(r).at("message")), c.message) << base::json::dump(c.body);
  }
  // A JSON array is not an object body, so it gets 400.
  EXPECT_EQ(post_raw("/admin/providers/add", "[]").status, 400);

  // The name is trimmed and lowercased to new. Of the hours, 25 is out of range, the duplicate 3
  // is kept once and the string 7 is dropped, leaving [3]. The unknown days value falls back to
  // every_day.
  auto added =
      post("/admin/providers/add", bj::object{{"name", " New "},
                                              {"api_key", "key-new-123456"},
                                              {"openai_url", "https://new.test/v1"},
                                              {"models", {"Big-M"}},
                                              {"time_control", {{"hours", {25, 3, 3, "7"}}, {"days", "often"}}}});
  ASSERT_EQ(added.status, 200) << added.body;
  // Answers show the stored provider with its key masked.
  EXPECT_EQ(str(json_of(added).at("provider").at("api_key")), "****");
  EXPECT_EQ(json_of(added).at("provider").at("time_control"), (bj::object{{"hours", {3}}, {"days", "every_day"}}));

  // Only old_name and the masked key: everything stored stays.
  auto kept = post("/admin/providers/update", bj::object{{"old_name", "new"}, {"api_key", "****"}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  // Models were lowercased when added, so the kept list reads big-m.
  EXPECT_EQ(json_of(kept).at("provider").at("models"), (bj::array{"big-m"}));
  EXPECT_EQ(json_of(kept).at("provider").at("time_control").at("hours"), (bj::array{3}));

  // Renaming acme to Zeta stores it as zeta, and hours set to all expands to the 24 hours of the
  // day.
  auto renamed = post("/admin/providers/update", bj::object{{"old_name", "acme"},
                                                            {"new_name", "Zeta"},
                                                            {"time_control", {{"hours", "all"}, {"days", "weekend"}}}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json_of(renamed).at("provider").at("time_control").at("hours").as_array().size(), 24u);

  bj::object main = yaml("default.yaml");
  bj::object user = yaml("user_config.yaml");
  std::vector<std::string> order;
  for (const auto& [name, e] : main.at("providers").as_object()) {
    order.emplace_back(name);
    EXPECT_EQ(str(e.at("api_key")), "") << name;
  }
  // Providers keep their order and the renamed one moves to the end. default.yaml holds no key for
  // any of them; user_config.yaml holds them under current names only, with acme's key now under
  // zeta.
  EXPECT_EQ(order, (std::vector<std::string>{"bare", "new", "zeta"}));
  EXPECT_EQ(str(user.at("providers").at("zeta").at("api_key")), "sk-acme-secret-9876");
  EXPECT_EQ(str(user.at("providers").at("new").at("api_key")), "key-new-123456");
  EXPECT_FALSE(user.at("providers").as_object().contains("acme"));
  EXPECT_EQ(config::get_config()->providers.find("zeta")->api_key, "sk-acme-secret-9876");
}

TEST_F(AdminApiTest, DeleteClearsSlotsAndCategoriesAndStopsALocalServer) {
  // The category's main model is F1 in capitals, and its backup is a model that belongs to no
  // provider.
  stats::Category cat;
  cat.id = "code";
  cat.display_name = "Code";
  cat.model_main = "F1";
  cat.model_backup = "other";
  categories_->create_blocking(cat);
  // A provider flagged local_llm with the label gpu, whose deletion must stop that runner.
  auto local = post("/admin/providers/add", bj::object{{"name", "llama"},
                                                       {"api_key", "local-key-1234"},
                                                       {"openai_url", "http://127.0.0.1:9999/v1"},
                                                       {"models", {"q"}},
                                                       {"local_llm", true},
                                                       {"local_llm_label", "gpu"}});
  ASSERT_EQ(local.status, 200) << local.body;

  auto r = post("/admin/providers/delete", bj::object{{"name", "ACME"}});
  ASSERT_EQ(r.status, 200) << r.body;
  bj::object cleared = json_of(r).at("cleared").as_object();
  // Deleting acme (models f1 and c1) clears the role slots and category fields the answer lists:
  // classifier, flash and the category's model_main, matched regardless of case. medium, which
  // also reads f1, is not listed and keeps its value.
  EXPECT_EQ(cleared.at("models"), (bj::array{"classifier", "flash"}));
  EXPECT_EQ(cleared.at("categories"),
            (bj::array{bj::object{{"id", "code"}, {"name", "Code"}, {"fields", {"model_main"}}}}));
  EXPECT_EQ(categories_->get_blocking("code")->model_main, "");
  EXPECT_EQ(config::get_config()->models.flash, "");
  EXPECT_EQ(config::get_config()->models.medium, "f1");
  EXPECT_FALSE(yaml("user_config.yaml").at("providers").as_object().contains("acme"));
  // acme is not a local runner, so nothing is stopped; deleting the local provider stops its
  // runner by label.
  EXPECT_TRUE(local_.stopped().empty());

  ASSERT_EQ(post("/admin/providers/delete", bj::object{{"name", "llama"}}).status, 200);
  EXPECT_EQ(local_.stopped(), (std::vector<std::string>{"gpu"}));
}

// A provider written by hand with capitals in user_config.yaml is the same
// provider: its key applies, and delete and rename leave no spelling behind.
TEST_F(AdminApiTest, ProviderNamesMatchIgnoringCaseInBothFiles) {
  // Hand-written spellings: ACME in the overrides file supplies acme's key, and deepseek appears
  // there twice in different cases, beside DeepSeek in default.yaml.
  write_files(R"(
providers:
  acme: {openai_url: 'https://acme.test/v1', api_key: '', models: [f1]}
  DeepSeek: {openai_url: 'https://ds.test/v1', api_key: '', models: [ds]}
)",
              "providers:\n  ACME: {api_key: sk-acme-secret-9876}\n  deepseek: {api_key: sk-ds-1234567}\n"
              "  DEEPSEEK: {api_key: sk-ds-7654321}\n");
  const config::ProviderConfig* acme = config::get_config()->providers.find("acme");
  ASSERT_NE(acme, nullptr);
  EXPECT_EQ(acme->api_key, "sk-acme-secret-9876");
  EXPECT_EQ(acme->openai_url, "https://acme.test/v1");

  // Deleting by one spelling removes every spelling from both files. Renaming by a third spelling,
  // Acme, leaves only zeta, which still holds the key ACME supplied.
  auto deleted = post("/admin/providers/delete", bj::object{{"name", "deepseek"}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  auto renamed = post("/admin/providers/update", bj::object{{"old_name", "Acme"}, {"new_name", "zeta"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;

  EXPECT_EQ(config::get_config()->providers.size(), 1u);
  EXPECT_EQ(config::get_config()->providers.find("zeta")->api_key, "sk-acme-secret-9876");
  for (const char* file : {"default.yaml", "user_config.yaml"}) {
    const bj::object written = yaml(file);
    std::vector<std::string> names;
    for (const auto& [name, e] : written.at("providers").as_object()) names.emplace_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"zeta"}) << file;
  }
}

// A saved provider with an OpenAI-style address has its model list read in
// the background for context lengths; one without such an address is not asked.
TEST_F(AdminApiTest, SavedProvidersRefreshTheirUpstreamContextLengths) {
  fakes::FakeUpstream up;
  // The upstream's model list answers once with Big-Ctx and a context length; the id is stored
  // lowercased, as big-ctx.
  fakes::ScriptedReply list = fakes::ScriptedReply::with_json(
      200, bj::object{{"data", bj::array{bj::object{{"id", "Big-Ctx"}, {"context_length", 200000}}}}});
  list.path = "/v1/models";
  up.push(list);
  auto added =
      post("/admin/providers/add",
           bj::object{
               {"name", "ctx"}, {"api_key", "sk-ctx-key"}, {"openai_url", up.url() + "/v1"}, {"models", {"big-ctx"}}});
  ASSERT_EQ(added.status, 200) << added.body;
  // The add does not wait for the refresh. The request to /v1/models, with the provider's key as a
  // Bearer token, arrives on its own, and the stored length is polled until it shows.
  ASSERT_TRUE(up.wait_for_requests(1));
  EXPECT_EQ(up.last_request().path, "/v1/models");
  EXPECT_EQ(up.last_request().header("Authorization").value_or(""), "Bearer sk-ctx-key");
  fakes::eventually([&] { return windows_.get_upstream_context("big-ctx") != 0; }, 2);
  EXPECT_EQ(windows_.get_upstream_context("big-ctx"), 200000);

  // Removing the OpenAI-style address leaves only an Anthropic-style one, which must start no
  // refresh.
  auto changed = post("/admin/providers/update",
                      bj::object{{"old_name", "ctx"}, {"openai_url", ""}, {"anthropic_url", "https://a.test"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  // A provider saved after it, with an address, is asked next: a refresh
  // started by the change before would have reached the upstream first.
  up.push(list);
  auto probe = post(
      "/admin/providers/add",
      bj::object{
          {"name", "probe"}, {"api_key", "sk-probe-key"}, {"openai_url", up.url() + "/v1"}, {"models", {"probe-m"}}});
  ASSERT_EQ(probe.status, 200) << probe.body;
  ASSERT_TRUE(up.wait_for_requests(2));
  EXPECT_EQ(up.requests().at(1).header("Authorization").value_or(""), "Bearer sk-probe-key");
  // Exactly two requests in all: one for each save that had an OpenAI-style address.
  EXPECT_EQ(up.request_count(), 2u);
}

TEST_F(AdminApiTest, KnownProviderCatalogue) {
  // The known-provider catalogue's size, first and last keys and totals are fixed figures, and
  // only its first 19 entries carry a builtin member.
  auto r = get("/admin/providers/known");
  ASSERT_EQ(r.status, 200);
  bj::object catalogue = json_of(r).at("providers").as_object();
  ASSERT_EQ(catalogue.size(), 31u);
  EXPECT_EQ(catalogue.begin()->key(), "local llama.cpp");
  EXPECT_EQ((catalogue.end() - 1)->key(), "hugging face");
  std::size_t models = 0, images = 0, audio = 0, video = 0, without_window = 0, row = 0;
  for (const auto& [key, value] : catalogue) {
    ++row;
    const bj::object& entry = value.as_object();
    // Per entry: no key member, and the capabilities are listed in the same order as the models,
    // with document false and any context window between 8192 and 2000000.
    EXPECT_FALSE(entry.contains("api_key")) << key;
    EXPECT_EQ(entry.contains("builtin"), row <= 19) << key;
    std::vector<std::string> ids, caps;
    for (const auto& m : entry.at("models").as_array()) ids.emplace_back(m.as_string());
    for (const auto& [id, cap] : entry.at("model_capabilities").as_object()) {
      caps.emplace_back(id);
      images += cap.at("image").as_bool();
      audio += cap.at("audio").as_bool();
      video += cap.at("video").as_bool();
      EXPECT_FALSE(cap.at("document").as_bool());
      if (auto* w = cap.as_object().if_contains("context_window")) {
        EXPECT_GE(w->as_int64(), 8192);
        EXPECT_LE(w->as_int64(), 2000000);
      } else {
        ++without_window;
      }
    }
    EXPECT_EQ(ids, caps) << key;
    models += ids.size();
  }
  EXPECT_EQ(models, 322u);
  EXPECT_EQ(images, 175u);
  EXPECT_EQ(audio, 2u);
  EXPECT_EQ(video, 10u);
  EXPECT_EQ(without_window, 8u);
}

// A stand-in gateway on the configured port: scripted status for its
// loopback endpoints, and a record of the stop calls.
struct FakeGateway {
  // Starts a server on a free port and points the configuration's server.port at it, so the admin
  // routes that probe the gateway reach this one. status is the answer code of every route.
  // /health always reports pro in fail-over and flash not, with uptime 77.
  explicit FakeGateway(int status, bj::object stats = {}) : status(status), stats(std::move(stats)) {
    http::Router router;
    // reply captures this, so the object must outlive its server. server is declared last, so it
    // is destroyed first.
    auto reply = [this](bj::object body) -> asio::awaitable<http::Reply> {
      co_return http::Response::json(this->status, body);
    };
    router.add("GET", "/_service/stats", [this, reply](http::Request&) { return reply(this->stats); });
    router.add("GET", "/health", [this, reply](http::Request&) {
      return reply(bj::object{{"failover", {{"pro", {{"active", true}}}, {"flash", {{"active", false}}}}},
                              {"uptime_seconds", 77.0}});
    });
    router.add("POST", "/_service/ping", [reply](http::Request&) { return reply(bj::object{{"pong", true}}); });
    router.add("POST", "/_service/stop", [this, reply](http::Request& r) {
      std::lock_guard lock(mu);
      stops.push_back(std::string(r.header("X-Stop-Token").value_or("<none>")));
      return reply(bj::object{});
    });
    server = std::make_unique<fakes::TestServer>(std::move(router));
    config::update_config_blocking([this](config::AppConfig& c) { c.server.port = server->port(); });
  }
  // Returns a copy taken under the lock, so the caller never reads the vector while it grows.
  std::vector<std::string> stop_calls() {
    std::lock_guard lock(mu);
    return stops;
  }
  int status;
  bj::object stats;
  std::mutex mu;
  std::vector<std::string> stops;
  std::unique_ptr<fakes::TestServer> server;
};

TEST_F(AdminApiTest, StatusIsTheGatewaysWhileItAnswersElseOurOwn) {
  // The process's own figures, used whenever the gateway does not answer.
  ctx_.local_status = []() -> asio::awaitable<bj::object> {
    co_return bj::object{
        {"uptime_seconds", 1.5}, {"models", bj::object{}}, {"total_tokens", {{"input", 0}, {"output", 0}}}};
  };
  // Down: the local figures.
  EXPECT_EQ(json_of(get("/admin/status")).at("uptime_seconds"), 1.5);
  EXPECT_EQ(json_of(get("/admin/service-health")), (bj::object{{"alive", false}}));
  {
    // A gateway answering 503 counts as down, like one that does not answer: local figures, alive
    // false and no alerts.
    FakeGateway refusing(503);
    EXPECT_EQ(json_of(get("/admin/status")).at("uptime_seconds"), 1.5);
    EXPECT_EQ(json_of(get("/admin/service-health")), (bj::object{{"alive", false}}));
    EXPECT_EQ(json_of(get("/admin/overview/data")).at("alerts"), bj::array{});
  }
  bj::object stats{{"uptime_seconds", 99.0},
                   {"models",
                    {{"p:m", {{"queued_requests", 2}, {"active_requests", 3}, {"max_concurrent", 3}}},
                     {"p:idle", {{"queued_requests", 0}, {"active_requests", 0}, {"max_concurrent", 2}}}}},
                   {"total_tokens", {{"input", 5}, {"output", 6}}}};
  FakeGateway up(200, stats);
  // With the gateway up, /admin/status is its stats passed through unchanged.
  EXPECT_EQ(json_of(get("/admin/status")), stats);
  // The queue view keeps only models with queued or active requests and renames their members;
  // p:idle, with both at 0, is left out.
  EXPECT_EQ(json_of(get("/admin/queue")),
            (bj::object{{"queues", {{"p:m", {{"queued", 2}, {"active", 3}, {"max_concurrent", 3}}}}}}));
  EXPECT_EQ(json_of(get("/admin/service-health")), (bj::object{{"alive", true}, {"host", "127.0.0.1"}}));
  bj::object overview = json_of(get("/admin/overview/data"));
  // The overview's status comes from /health (uptime 77), not from the stats (99). The one active
  // fail-over, pro, becomes a warning alert.
  EXPECT_EQ(overview.at("status").at("uptime_seconds"), 77.0);
  EXPECT_EQ(
      overview.at("alerts"),
      (bj::array{bj::object{
          {"type", "failover"}, {"model", "pro"}, {"message", "Model pro in failover"}, {"severity", "warning"}}}));
  EXPECT_EQ(json_of(get("/admin/failover")).at("pro").at("active"), true);
}

// The overview reads port.state as the tray does: a move member that
// cannot be a port is no move, never a failed page, never an impossible port.
TEST_F(AdminApiTest, TheOverviewTakesOnlyAPortForAMove) {
  const int port = config::get_config()->server.port;
  // A port other than the current one that stays in range: one above it, or 1 when the current
  // port is 65535.
  const std::string moved = std::to_string(port == 65535 ? 1 : port + 1);
  struct Case {
    std::string moved_from;
    bool alert;
  } cases[] = {{"18446744073709551615", false},
               {"9223372036854775807", false},
               {"4294967297", false},
               {"-5", false},
               {"0", false},
               {"text", false},
               {"8788.5", false},
               {"[8788]", false},
               {"", false},
               {moved, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moved_from);
    // Each case rewrites port.state with the current port as allocated and the case's moved_from,
    // or none. Values that are out of range, negative, zero, fractional or not numbers give no
    // alert, and the page still answers 200.
    base::files::atomic_write_blocking(dir_ / "port.state",
                                       "allocated_port: " + std::to_string(port) + "\nstatus: active\n" +
                                           (c.moved_from.empty() ? "" : "moved_from: " + c.moved_from + "\n"));
    auto r = get("/admin/overview/data");
    ASSERT_EQ(r.status, 200) << r.body;
    bj::array moves;
    const bj::object overview = json_of(r);
    for (const auto& a : overview.at("alerts").as_array())
      if (a.at("type") == "port_moved") moves.push_back(a);
    ASSERT_EQ(moves.size(), c.alert ? 1u : 0u) << r.body;
    if (c.alert) {
      // The alert names both the port moved from and the current port.
      EXPECT_EQ(moves[0].at("from"), std::stoi(moved));
      EXPECT_EQ(moves[0].at("port"), port);
    }
  }
}

// While no gateway answers the overview says so, with why its last start
// failed when the tray knows; a gateway that answers is running.
TEST_F(AdminApiTest, TheOverviewSaysTheGatewayIsDownAndWhy) {
  std::optional<std::string> failure = "端口 8790 被其他应用占用，请关闭冲突应用后重试";
  // The callback gives the tray's reason for the last failed start, or nothing when none is known.
  ctx_.gateway_start_failure = [&failure] { return failure; };
  bj::object down = json_of(get("/admin/overview/data"));
  EXPECT_EQ(down.at("status").at("running"), false);
  EXPECT_EQ(down.at("alerts"), (bj::array{bj::object{{"type", "gateway_stopped"},
                                                     {"reason", *failure},
                                                     {"message", "网关未运行：" + *failure},
                                                     {"severity", "error"}}}));
  failure.reset();  // stopped by the user
  down = json_of(get("/admin/overview/data"));
  EXPECT_EQ(down.at("status").at("running"), false);
  EXPECT_EQ(down.at("alerts"), bj::array{});
  // A reason is set again, but a gateway that answers outweighs it: running, and no
  // gateway_stopped alert.
  failure = "stale";
  FakeGateway up(200);
  bj::object running = json_of(get("/admin/overview/data"));
  EXPECT_EQ(running.at("status").at("running"), true);
  for (const auto& a : running.at("alerts").as_array()) EXPECT_NE(a.at("type"), "gateway_stopped");
}

// While the tray could not read the configuration files, the overview draws
// no alert from the models of the configuration this process holds (not
// what the files say); the gateway's own fail-over state still shows.
TEST_F(AdminApiTest, TheOverviewLeavesOutModelAlertsWhileTheFilesCannotBeRead) {
  // Only the configuration held in memory names classifier nowhere. The gateway's stats report
  // bare:p1 with one failure since its last success.
  config::update_config_blocking([](config::AppConfig& c) { c.models.classifier = "nowhere"; });
  const bj::object failed{
      {"timestamp", 50.0}, {"type", "ConnectError"}, {"address", "https://bare.test"}, {"message", "refused"}};
  FakeGateway gateway(200, bj::object{{"models", bj::object{{"bare:p1", bj::object{{"model", "p1"},
                                                                                   {"provider", "bare"},
                                                                                   {"failures_since_success", 1},
                                                                                   {"last_success_at", 0.0},
                                                                                   {"last_failure", failed}}}}}});
  // Empty means the files could be read.
  std::optional<std::string> problem;
  ctx_.config_files_problem = [&problem] { return problem; };
  auto alert_types = [&] {
    std::vector<std::string> types;
    const bj::object overview = json_of(get("/admin/overview/data"));
    for (const auto& a : overview.at("alerts").as_array()) types.push_back(str(a.at("type")));
    return types;
  };
  // With the files readable there are three alerts: the pro fail-over from /health, plus two model
  // alerts drawn from the held configuration and the stats.
  EXPECT_EQ(alert_types(), (std::vector<std::string>{"failover", "main_model_unserved", "main_model_failing"}));
  problem = (dir_ / "default.yaml").string() + ": invalid YAML at line 4, column 8: end of map flow not found";
  // While config_files_problem reports a reason, only the fail-over alert remains; clearing the
  // reason brings the model alerts back.
  EXPECT_EQ(alert_types(), std::vector<std::string>{"failover"});
  problem.reset();
  EXPECT_EQ(alert_types(), (std::vector<std::string>{"failover", "main_model_unserved", "main_model_failing"}));
}

TEST_F(AdminApiTest, LanSwitchStoresTheChoiceAndStopsTheGatewayOnlyForANewHost) {
  FakeGateway gateway(200);
  struct Case {
    std::string body;
    std::optional<std::string> stop_token;  // written to .stop_token when set
    bool restarting;
    std::string stop_header;  // "" when no stop is expected
  };
  // The cases run in order and build on the stored choice. The first leaves LAN off, as it already
  // is. The second turns it on and stops the gateway with the token file's text trimmed, and the
  // third, on again, changes nothing. The fourth turns it off with no token file, so the stop is
  // sent without the header.
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, false, ""},  // disabled = the current 127.0.0.1
      {R"({"enabled": "yes"})", std::string(" tok-1\n"), true, "tok-1"},
      {R"({"enabled": "yes"})", std::nullopt, false, ""},       // already 0.0.0.0
      {R"({"enabled": false})", std::nullopt, true, "<none>"},  // no token file: no header
  };
  std::size_t expected_stops = 0;
  for (const auto& c : cases) {
    fs::remove(dir_ / ".stop_token");
    // Each case starts with no token file and writes one only when it sets stop_token.
    if (c.stop_token) base::files::atomic_write_blocking(dir_ / ".stop_token", *c.stop_token, 0600);
    auto r = post_raw("/admin/lan-toggle", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    bj::object body = json_of(r);
    EXPECT_EQ(body.at("restarting"), c.restarting) << c.body;
    EXPECT_EQ(str(body.at("message")), c.restarting ? "正在重启服务..." : "配置已更新");
    // The choice the route reports and stores follows the body: yes counts as on, while a missing
    // member and false count as off.
    const bool enabled = c.body.find("yes") != std::string::npos;
    EXPECT_EQ(body.at("lan_enabled"), enabled);
    EXPECT_EQ(config::get_lan_user_enabled_blocking(), enabled);
    if (c.restarting) {
      ++expected_stops;
      // The stop may reach the gateway after the route has answered, so it is polled for.
      fakes::eventually([&] { return gateway.stop_calls().size() >= expected_stops; }, 4);
      ASSERT_EQ(gateway.stop_calls().size(), expected_stops);
      EXPECT_EQ(gateway.stop_calls().back(), c.stop_header);
    }
  }
  // After the last case, which turned LAN off, the host is the loopback address both in the
  // configuration and in user_config.yaml.
  EXPECT_EQ(config::get_config()->server.host, "127.0.0.1");
  EXPECT_EQ(str(yaml("user_config.yaml").at("server").at("host")), "127.0.0.1");
  EXPECT_EQ(post_raw("/admin/lan-toggle", "[").status, 400);
}

TEST_F(AdminApiTest, RoutingDataAndStatistics) {
  // An empty statistics database gives empty lists and zero totals.
  EXPECT_EQ(json_of(get("/admin/routing/data")),
            (bj::object{{"recent_requests", bj::array{}}, {"hourly_series", bj::array{}}}));
  EXPECT_EQ(json_of(get("/admin/accumulated")),
            (bj::object{{"models", bj::object{}}, {"total_tokens", {{"input", 0}, {"output", 0}}}}));
  const double now = base::system_clock().now();
  stats::RequestRecord r;
  r.timestamp = now - 90 * 60;
  r.client = "c";
  r.target_model = "m1";
  r.provider = "p";
  r.status = "success";
  r.input_tokens = 10;
  r.output_tokens = 5;
  r.total_tokens = 15;
  r.latency_ms = 12.345;
  // A second record, three days old, for m2 with an error status and the same token counts.
  stats::RequestRecord old = r;
  old.timestamp = now - 3 * 86400;
  old.target_model = "m2";
  old.status = "error";
  stats_->insert_records_blocking({r, old});

  bj::object routing = json_of(get("/admin/routing/data"));
  // Only the 90-minute-old record falls in the hourly series, at hour_offset 22, with its latency
  // of 12.345 shown as 12.3. Both records are among the recent requests.
  ASSERT_EQ(routing.at("hourly_series").as_array().size(), 1u);
  EXPECT_EQ(routing.at("hourly_series").at(0).at("hour_offset"), 22);
  EXPECT_EQ(routing.at("hourly_series").at(0).at("avg_latency"), 12.3);
  EXPECT_EQ(routing.at("recent_requests").as_array().size(), 2u);
  bj::object acc = json_of(get("/admin/accumulated"));
  // Accumulated figures are keyed provider:model. The error record counts as an error call, and
  // its input tokens go under total_input_tokens_err.
  EXPECT_EQ(acc.at("models").at("p:m1").at("total_tokens"), 15);
  EXPECT_EQ(acc.at("models").at("p:m2").at("error_calls"), 1);
  EXPECT_EQ(acc.at("models").at("p:m2").at("total_input_tokens_err"), 10);
  EXPECT_EQ(acc.at("total_tokens"), (bj::object{{"input", 10}, {"output", 10}}));
  bj::object windowed = json_of(get("/admin/stats?window=1&model=m1"));
  EXPECT_EQ(windowed.at("window_hours"), 1);
  EXPECT_EQ(windowed.at("results").as_array().size(), 0u);  // 90 minutes ago is outside the last hour
  EXPECT_EQ(json_of(get("/admin/stats?window=2&model=m1")).at("results").as_array().size(), 1u);
  // The window must be a whole number of hours.
  EXPECT_EQ(get("/admin/stats?window=1.5").status, 400);
  EXPECT_EQ(json_of(get("/admin/overview/data")).at("today").at("calls").as_int64() >= 0, true);
}

TEST_F(AdminApiTest, AdminKeysAndUpdatesAndVersion) {
  auto blank = post("/admin/keys", bj::object{{"name", "  "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(str(json_of(blank).at("error").at("code")), "MISSING_NAME");
  EXPECT_EQ(post_raw("/admin/keys", "[").status, 400);
  EXPECT_EQ(post("/admin/keys", bj::object{{"name", "k"}, {"scopes", "all"}}).status, 400);
  EXPECT_EQ(post("/admin/keys", bj::object{{"name", "k"}, {"scopes", {"nope"}}}).status, 400);
  for (int seconds : {0, -60}) {  // such a key would be expired when handed out
    auto expired = post("/admin/keys", bj::object{{"name", "k"}, {"expires_in_seconds", seconds}});
    EXPECT_EQ(expired.status, 400) << seconds;
    EXPECT_EQ(str(json_of(expired).at("error").at("code")), "INVALID_EXPIRY") << seconds;
  }
  auto made = post("/admin/keys", bj::object{{"name", "ci"}, {"expires_in_seconds", 60}});
  ASSERT_EQ(made.status, 200) << made.body;
  std::int64_t id = json_of(made).at("data").at("id").as_int64();
  EXPECT_FALSE(str(json_of(made).at("data").at("full_key")).empty());
  EXPECT_EQ(json_of(get("/admin/keys")).at("data").as_array().size(), 1u);
  // Deleting revokes the key: a second delete of the same id gets 404 NOT_FOUND, and the key is
  // listed again only with include_revoked=true.
  EXPECT_EQ(call(server_->port(), "DELETE", "/admin/keys/" + std::to_string(id)).status, 200);
  auto again = call(server_->port(), "DELETE", "/admin/keys/" + std::to_string(id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(str(json_of(again).at("error").at("code")), "NOT_FOUND");
  EXPECT_EQ(json_of(get("/admin/keys")).at("data").as_array().size(), 0u);
  EXPECT_EQ(json_of(get("/admin/keys?include_revoked=true")).at("data").as_array().size(), 1u);

  // Without cached update information, both update routes refuse with 400.
  auto none = post_raw("/admin/install-update", "");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(json_of(none), (bj::object{{"success", false}, {"error", "未找到更新信息"}}));
  EXPECT_EQ(post_raw("/admin/retry-download", "").status, 400);
  // The cached information names an installer file that does not exist yet, so a retry can start a
  // download while install reports the file missing.
  updates_.set_cached(UpdateInfo{"2.0.0", "setup-2.0.0.AppImage", ""});
  // A retried download runs on the worker pool, which the program joins at
  // exit, not on a thread of its own that nothing waits for.
  std::promise<bool> on_pool;
  // The callback records whether the download runs on a worker-pool thread; the promise hands that
  // answer back to this thread.
  updates_.on_download = [&on_pool] { on_pool.set_value(base::worker_pool().get_executor().running_in_this_thread()); };
  auto retried = post_raw("/admin/retry-download", "");
  EXPECT_EQ(json_of(retried), (bj::object{{"success", true}, {"message", "正在重新下载..."}}));
  auto downloaded = on_pool.get_future();
  ASSERT_EQ(downloaded.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(downloaded.get());
  EXPECT_EQ(json_of(post_raw("/admin/install-update", "")).at("error"), "安装包文件不存在");
  // The installer file now exists. The journal records the calls of the update checker, the local
  // runners and the gateway in one shared order.
  updates_.set_installer(dir_ / "setup-2.0.0.AppImage");
  // The installer starts, then the local runners and the gateway stop,
  // then the program closes.
  fakes::CallJournal journal;
  fakes::RecordingGateway gateway;
  updates_.journal_to(&journal);
  local_.journal_to(&journal);
  gateway.journal_to(&journal);
  // ctx_ takes the local gateway by pointer.
  ctx_.gateway = &gateway;
  auto started = post_raw("/admin/install-update", "");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(str(json_of(started).at("message")), "安装程序已启动: setup-2.0.0.AppImage");
  // The install sequence runs on ctx_.installer; joining it waits until the whole sequence has
  // been journalled.
  ctx_.installer.join();
  EXPECT_EQ(journal.calls(), (std::vector<std::string>{"updates:launch:" + (dir_ / "setup-2.0.0.AppImage").string(),
                                                       "local-runners:stop-all", "gateway:stop", "updates:close"}));
  EXPECT_EQ(gateway.stops(), 1);
  // An installer that does not start stops nothing and closes nothing.
  updates_.set_launch_result(false);
  ASSERT_EQ(post_raw("/admin/install-update", "").status, 200);
  ctx_.installer.join();
  EXPECT_EQ(journal.calls().back(), "updates:launch:" + (dir_ / "setup-2.0.0.AppImage").string());
  EXPECT_EQ(gateway.stops(), 1);
  // Cleared before gateway goes out of scope, so ctx_ holds no dangling pointer while the server
  // lives.
  ctx_.gateway = nullptr;

  bj::object version = json_of(get("/admin/version"));
  EXPECT_EQ(version.at("product"), "Ondova-Pro");
  // The display text is the product name, a space, V and the version.
  EXPECT_EQ(str(version.at("display")), "Ondova-Pro V" + str(version.at("version")));
}

// Every page loads under the own-origin policy: no inline script, style or
// handler, and every file it asks for is one the server hands out.
TEST_F(AdminApiTest, PagesRunUnderTheOwnOriginPolicyAndFindTheirFiles) {
  // Matches inline code the policy would block: a script tag without src, a style tag or
  // attribute, an on... event handler, or a javascript: address.
  const std::regex inline_code(R"(<script(?![^>]*\ssrc=)|<style|\sstyle=|\son[a-z]+=|javascript:)", std::regex::icase);
  // Captures each /admin/assets/ or /admin/auth/ file a page loads through src or href.
  const std::regex asked_for(R"re((?:src|href)="(/admin/(?:assets|auth)/[a-z_]+\.(?:js|css|svg))")re");
  std::set<std::string> files;
  for (const char* page : {"/admin/dashboard", "/admin/overview", "/admin/settings", "/admin/routing",
                           "/admin/categories-page", "/admin/entries-page", "/admin/compress-page",
                           "/admin/feedback-page", "/admin/headroom-guide", "/admin/config-apps"}) {
    auto r = get(page);
    ASSERT_EQ(r.status, 200) << page;
    // Every page carries the dashboard's content security policy and refuses to be framed.
    EXPECT_EQ(r.header("content-security-policy").value_or(""), DASHBOARD_CSP) << page;
    EXPECT_EQ(r.header("x-frame-options").value_or(""), "DENY") << page;
    EXPECT_FALSE(std::regex_search(r.body, inline_code)) << page;
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), asked_for), end; it != end; ++it)
      files.insert((*it)[1].str());
  }
  EXPECT_TRUE(files.contains("/admin/assets/app.js") && files.contains("/admin/assets/app.css"));
  // Every collected file is served with the type its extension implies and with nosniff, so a
  // browser does not guess another type.
  for (const auto& file : files) {
    auto r = get(file);
    EXPECT_EQ(r.status, 200) << file;
    const std::string type(r.header("content-type").value_or(""));
    const char* expected = file.ends_with(".css")   ? "text/css"
                           : file.ends_with(".svg") ? "image/svg+xml"
                                                    : "text/javascript";
    EXPECT_TRUE(type.starts_with(expected)) << file << ": " << type;
    EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff") << file;
  }
  // Only the listed files: nothing in the address picks another one.
  for (const char* other :
       {"/admin/assets/setup.html", "/admin/assets/app.js/", "/admin/assets/..%2Ftemplates%2Fapp.js",
        "/admin/assets/%2e%2e/auth.js", "/admin/assets/APP.JS", "/admin/assets/known_providers.json"})
    EXPECT_EQ(get(other).status, 404) << other;
}

}  // namespace
}  // namespace lumaro::admin
