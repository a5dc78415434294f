// The application-configuration and feedback routes against the scripted
// services of tests/fakes, over a private data directory with one entry.
#include <gtest/gtest.h>

#include "admin/admin_routers.h"
#include "admin/admin_testing.h"
#include "admin/gateway_alerts.h"
#include "auto_config/apps/app_registry.h"
#include "auto_config/converters/toml_converter.h"
#include "base/files.h"
#include "base/json.h"
#include "base/yaml.h"
#include "config/config.h"
#include "config/port_state.h"
#include "fakes/app_service_fakes.h"
#include "fakes/entry_rows.h"
#include "fakes/pool_teardown.h"
#include "stats/entry_store.h"
#include "stats/stats_store.h"
#include "stats/test_support.h"

namespace lumaro::admin {
namespace {

namespace bj = boost::json;
using auto_config::AppInfo;
using auto_config::DetectedApp;
using testing_support::call;
using testing_support::post_json;

// Parses a response body and falls back to an empty object when it is not a JSON object, so a bad
// body surfaces as a missing key in the assertion that reads it rather than as a dereference of an
// empty result.
bj::object json_of(const std::string& body) {
  auto o = base::json::parse_object(body);
  return o ? *o : bj::object{};
}
// Convenience overload so tests can pass a whole response; only the body is read, never the status
// or headers.
bj::object json_of(const http::ClientResponse& r) { return json_of(r.body); }

// Builds a registry record in its dictionary form. The method defaults to "file", so in SetUp only
// beta, built with "cli", differs; the list test checks that this record value shows through when
// no built-in catalogue method exists.
AppInfo app(const std::string& id, const std::string& method = "file") {
  return AppInfo::from_dict(bj::object{{"id", id},
                                       {"name", id + " name"},
                                       {"description", "d"},
                                       {"category", "cli"},
                                       {"protocols", bj::array{"openai"}},
                                       {"icon", "https://icons.test/" + id},
                                       {"config_method", method}});
}

// A detection result for a found app with version "1.0", which the list test reads back; it is not
// configured and names no gateway ports until a test sets them.
DetectedApp found(const std::string& id) {
  DetectedApp d;
  d.app_id = id;
  d.display_name = id;
  d.detection_method = "command";
  d.version = "1.0";
  return d;
}

// A built-in script in its map form: one file, one variable, and an
// "anthropic" variant with a file of its own.
bj::object builtin_script(const std::string& id) {
  // The file's single "linux" platform is kept apart from its "macos" list so the guide test can
  // see the two merged in that order; the anthropic variant swaps in its own file and names
  // OPENAI_KEY, which the guide then shows as a variable set to "".
  return bj::object{{"app_id", id},
                    {"name", id},
                    {"config_files", bj::array{bj::object{{"path", "~/.base/config.json"},
                                                          {"format", "json"},
                                                          {"platform", "linux"},
                                                          {"platforms", bj::array{"macos"}},
                                                          {"template", bj::object{{"api.key", "{{api_key}}"}}}}}},
                    {"env_vars", bj::object{{"BASE_URL", "{{base_url}}"}}},
                    {"notes", "restart it"},
                    {"protocol_overrides",
                     bj::object{{"anthropic", bj::object{{"config_files",
                                                          bj::array{bj::object{{"path", "~/.variant/settings.json"},
                                                                               {"format", "json"},
                                                                               {"template", bj::object{{"k", "v"}}}}}},
                                                         {"extra_env_clear", bj::array{"OPENAI_KEY"}}}}}}};
}

// Each test gets a fresh data directory, a config whose pro model "p1" is served by provider
// "acme", one stored token e1, and a live server running both the config-apps and the feedback
// routers over scripted fakes.
class ConfigAppsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is reset before its path is taken and before any store opens a database under
    // it, so nothing from an earlier test is read back.
    testing_support::reset_data_dir();
    dir_ = testing_support::shared_data_dir();
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->models.pro = "p1";
    cfg->providers.set("acme", bj::object{{"openai_url", "https://acme.test/v1"}, {"models", bj::array{"p1"}}});
    // Installed as the global config because handlers and the tests below read it through
    // config::get_config rather than from the context.
    config::set_config_blocking(cfg);
    stats_ = std::make_unique<stats::StatsStore>(dir_ / "stats.db");
    stats_->init_blocking();
    // The entry store is built on the stats store's database, so stats_ must be initialised first
    // and must outlive entries_.
    entries_ = std::make_unique<stats::EntryStore>(stats_->db());
    entries_->init_table_blocking();
    // e1 is created with "openai" as its third field; the guide tests rely on e1 keeping the base
    // files while e2, made with the defaults, picks the anthropic variant.
    auto e = fakes::entry_row("e1", "", "openai");
    e.name = "one";
    entries_->create_blocking(e);

    // Registry order is alpha, beta, gamma. Only alpha is detected and only alpha has a built-in
    // script and a catalogue method, so the three apps cover the catalogue-method, record-method
    // and no-script cases.
    services_.apps = {app("alpha"), app("beta", "cli"), app("gamma")};
    services_.detected = {{"alpha", found("alpha")}};
    services_.builtin_scripts = {{"alpha", builtin_script("alpha")}};
    services_.builtin_methods = {{"alpha", "env"}};

    // Every context field must be set before the routers are built from ctx_; the entry store and
    // feedback fake are held as raw pointers into members of this fixture.
    ctx_.data_dir = dir_;
    ctx_.entry_store = entries_.get();
    ctx_.app_services = services_.factories();
    ctx_.feedback = &feedback_;
    http::Router router = build_config_apps_router(ctx_);
    // Both routers share one server, so each test can reach the config-apps and feedback paths on
    // the same port.
    router.include(build_feedback_router(ctx_));
    server_ = std::make_unique<fakes::TestServer>(std::move(router));
  }
  // The server is stopped first so no request is still being handled while the stores and fakes
  // its context points into are torn down.
  void TearDown() override { server_.reset(); }

  std::uint16_t port() const { return server_->port(); }
  http::ClientResponse get(const std::string& target) { return call(port(), "GET", target); }
  // Every POST carries a JSON content type; the bodies themselves vary, including empty and
  // non-JSON ones.
  http::ClientResponse post(const std::string& target, const std::string& body) {
    return call(port(), "POST", target, {{"Content-Type", "application/json"}}, body);
  }
  // Every registry client and strategy router made was closed.
  void expect_all_closed() {
    // Counts come from the fake's call log, so equal open and close counts mean each registry
    // client and strategy router made during the test was closed, including on error paths.
    EXPECT_EQ(services_.count("registry.open"), services_.count("registry.close"));
    EXPECT_EQ(services_.count("router.open"), services_.count("router.close"));
  }

  // The shared data directory that holds stats.db and the port-state file the port-move tests
  // write and read.
  std::filesystem::path dir_;
  std::unique_ptr<stats::StatsStore> stats_;
  std::unique_ptr<stats::EntryStore> entries_;
  // Scripted app services: tests edit its maps between requests, and it records each call as a
  // string such as "detect" or "route:alpha:e1:0:auto".
  fakes::FakeAppServices services_;
  // Feedback fake whose answer, errors and recorded payloads the feedback and report tests set and
  // inspect.
  fakes::FakeFeedbackService feedback_;
  AdminContext ctx_;
  std::unique_ptr<fakes::TestServer> server_;
};

// Indexes the "apps" array by id so tests can look items up by name; a repeated id would keep only
// its last item, and the map's own ordering says nothing about registry order.
std::map<std::string, bj::object> items_by_id(const bj::object& answer) {
  std::map<std::string, bj::object> out;
  for (const auto& item : answer.at("apps").as_array())
    out[std::string(item.as_object().at("id").as_string())] = item.as_object();
  return out;
}

TEST_F(ConfigAppsRoutesTest, ListDetectsOnceThenServesTheCacheUntilRefresh) {
  // The first list in a test has no cache yet, so it runs detection once and says so with cached
  // false.
  auto first = json_of(get("/admin/config-apps/list"));
  EXPECT_EQ(first.at("cached"), false);
  EXPECT_EQ(first.at("sync_status").at("status"), "up_to_date");
  auto items = items_by_id(first);
  ASSERT_EQ(first.at("apps").as_array().size(), 3u);
  // Checked on the array itself because the id map cannot show order; beta sits second as in the
  // registry.
  EXPECT_EQ(first.at("apps").as_array()[1].at("id"), "beta");  // registry order
  EXPECT_EQ(items["alpha"].at("installed"), true);
  EXPECT_EQ(items["alpha"].at("detected").at("version"), "1.0");
  EXPECT_EQ(items["alpha"].at("icon_url"), "https://icons.test/alpha");
  // alpha's method comes from the built-in catalogue ("env") even though its registry record says
  // "file"; beta has no catalogue entry and keeps its record's "cli".
  EXPECT_EQ(items["alpha"].at("config_method"), "env");  // the built-in catalogue's
  EXPECT_EQ(items["beta"].at("config_method"), "cli");   // the record's
  // The overrides listed are the variant names of alpha's built-in script; beta has no script, so
  // its list is empty rather than absent.
  EXPECT_EQ(items["alpha"].at("protocol_overrides"), (bj::array{"anthropic"}));
  EXPECT_EQ(items["beta"].at("protocol_overrides"), bj::array{});
  EXPECT_EQ(items["beta"].at("installed"), false);
  // A local client gets detection results and no manual guide; the remote-client test shows the
  // reverse.
  EXPECT_TRUE(items["alpha"].at("manual_guide").is_null());
  EXPECT_EQ(services_.count("detect"), 1);

  // The machine changes; the cache still answers, until a refresh.
  services_.detected.clear();
  // Detection now finds nothing, but the cached answer still reports alpha installed and the
  // detect count stays at 1.
  auto second = json_of(get("/admin/config-apps/list"));
  EXPECT_EQ(second.at("cached"), true);
  EXPECT_EQ(items_by_id(second)["alpha"].at("installed"), true);
  EXPECT_EQ(services_.count("detect"), 1);

  // refresh=1 forces detection, which now misses alpha, and refills the cache so the following
  // plain list is cached again.
  auto refreshed = json_of(get("/admin/config-apps/list?refresh=1"));
  EXPECT_EQ(refreshed.at("cached"), false);
  EXPECT_EQ(items_by_id(refreshed)["alpha"].at("installed"), false);
  EXPECT_EQ(services_.count("detect"), 2);
  EXPECT_EQ(json_of(get("/admin/config-apps/list")).at("cached"), true);

  // A refresh value that is not understood is refused with 400, not treated as false.
  EXPECT_EQ(get("/admin/config-apps/list?refresh=soon").status, 400);
  expect_all_closed();
}

// What an apply or a rollback changed shows in the next list: it detects
// afresh (a dry run changes nothing, so the cache stays).
TEST_F(ConfigAppsRoutesTest, ApplyAndRollbackMakeTheNextListDetectAfresh) {
  // Both the apply and rollback fakes succeed for alpha, so every case reaches the point where the
  // cache would be dropped.
  services_.routes["alpha"] = bj::object{{"app_id", "alpha"}, {"success", true}};
  services_.rollbacks["alpha"] = bj::object{{"app_id", "alpha"}, {"success", true}};
  struct Case {
    const char* path;
    const char* body;
    bool detects;
  };
  const Case cases[] = {
      {"/admin/config-apps/alpha/apply", R"({"entry_id": "e1", "dry_run": true})", false},
      {"/admin/config-apps/alpha/apply", R"({"entry_id": "e1"})", true},
      {"/admin/config-apps/apply-all", R"({"app_ids": ["alpha"], "entry_id": "e1"})", true},
      {"/admin/config-apps/alpha/rollback", "{}", true},
  };
  // Fills the cache first; each later case starts from a cached list because the previous
  // iteration's list refilled it.
  json_of(get("/admin/config-apps/list"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    ASSERT_EQ(post(c.path, c.body).status, 200);
    // Counted after the post so only detection caused by the following list is measured.
    const int before = services_.count("detect");
    EXPECT_EQ(json_of(get("/admin/config-apps/list")).at("cached"), !c.detects);
    EXPECT_EQ(services_.count("detect"), before + (c.detects ? 1 : 0));
  }
}

// An app applied again at the gateway's port ends the port move the
// overview asks it for; a dry run, a failed apply or a record naming another
// port leave the move as it is.
TEST_F(ConfigAppsRoutesTest, AnAppAppliedAgainAtTheGatewaysPortEndsThePortMove) {
  // The gateway's port from the fixture's default config; cases record either this port or the
  // next one.
  const int gateway = config::get_config()->server.port;
  struct Case {
    const char* path;
    const char* body;
    bool success;
    int recorded;  // the record's port
    bool ends;
  };
  // Traced: the dry run, the failed apply and the record naming gateway + 1 all keep moved_from;
  // only the last two cases, a successful apply at the gateway's own port, clear it.
  const Case cases[] = {
      {"/admin/config-apps/alpha/apply", R"({"entry_id": "e1", "dry_run": true})", true, gateway, false},
      {"/admin/config-apps/alpha/apply", R"({"entry_id": "e1"})", false, gateway, false},
      {"/admin/config-apps/alpha/apply", R"({"entry_id": "e1"})", true, gateway + 1, false},
      {"/admin/config-apps/alpha/apply", R"({"entry_id": "e1"})", true, gateway, true},
      {"/admin/config-apps/apply-all", R"({"app_ids": ["alpha", "beta"], "entry_id": "e1"})", true, gateway, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body + (c.success ? " succeeding" : " failing") + " record " +
                 std::to_string(c.recorded));
    // Reset each iteration so only the current case's success flag reaches the handler.
    services_.routes["alpha"] = bj::object{{"app_id", "alpha"}, {"success", c.success}};
    config::PortState moved;
    moved.allocated_port = c.recorded;
    moved.status = "active";
    moved.moved_from = 18001;
    // The state file is rewritten before every case so one case's ended move cannot carry into the
    // next.
    base::files::atomic_write_blocking(dir_ / config::PORT_STATE_FILE, config::dump_port_state(moved));
    ASSERT_EQ(post(c.path, c.body).status, 200);
    const auto after = config::read_port_state_blocking(dir_ / config::PORT_STATE_FILE).value();
    // The allocated port itself is never changed by an apply; only moved_from may be cleared.
    EXPECT_EQ(after.allocated_port, c.recorded);
    EXPECT_EQ(after.moved_from, c.ends ? std::nullopt : std::optional<int>(18001));
  }
}

// Two apps configured at the port the gateway moved away from: applying one
// again leaves the move, and the overview's alert, while the other still
// points at the old port; applying the second ends them.
TEST_F(ConfigAppsRoutesTest, APortMoveEndsOnlyOnceNoAppIsLeftAtTheOldPort) {
  const int gateway = config::get_config()->server.port;
  constexpr int OLD = 18001;
  config::PortState moved;
  moved.allocated_port = gateway;
  moved.status = "active";
  moved.moved_from = OLD;
  base::files::atomic_write_blocking(dir_ / config::PORT_STATE_FILE, config::dump_port_state(moved));
  // Replaces the detection result for an app with one that is configured and points only at the
  // given port.
  auto configured_at = [&](const std::string& id, int port) {
    DetectedApp d = found(id);
    d.is_configured = true;
    d.gateway_ports = {port};
    services_.detected[id] = d;
  };
  configured_at("alpha", OLD);
  configured_at("gamma", OLD);
  // Reads the state file afresh on each call, so it shows what the last request wrote.
  auto moved_from = [&] { return config::read_port_state_blocking(dir_ / config::PORT_STATE_FILE).value().moved_from; };

  // The apply rewrote alpha's file; gamma's still names the old port.
  configured_at("alpha", gateway);
  ASSERT_EQ(post("/admin/config-apps/alpha/apply", R"({"entry_id": "e1"})").status, 200);
  // gamma still names the old port, so the move and the overview's alert from port_move_blocking
  // both remain, with the alert's from equal to OLD.
  EXPECT_EQ(moved_from(), OLD);
  const auto alert = port_move_blocking(dir_, gateway);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->from, OLD);

  // Once gamma also points at the gateway no app is left at OLD, so the next apply clears
  // moved_from and the alert is gone.
  configured_at("gamma", gateway);
  ASSERT_EQ(post("/admin/config-apps/gamma/apply", R"({"entry_id": "e1"})").status, 200);
  EXPECT_EQ(moved_from(), std::nullopt);
  EXPECT_FALSE(port_move_blocking(dir_, gateway));
  expect_all_closed();
}

// An app counts as configured only while the key its files hold is an
// active token: the list looks at the token anew on every request, cached
// detection or not, and names why the app must be applied again. A token
// problem is no port left behind: it does not hold a port move.
TEST_F(ConfigAppsRoutesTest, TheListJudgesTheTokenTheAppSendsOnEveryRequest) {
  // alpha is made configured at the gateway's port with e1's own id and key hash, so at the start
  // nothing calls for a new apply.
  const stats::Entry e1 = *entries_->get_blocking("e1");
  DetectedApp d = found("alpha");
  d.is_configured = true;
  d.gateway_ports = {config::get_config()->server.port};
  d.current_entry_id = "e1";
  d.current_key_hash = e1.api_key_hash;
  services_.detected["alpha"] = d;
  // Each call makes a fresh list request and returns alpha's item; detection is cached after the
  // first.
  auto alpha = [&](const char* target) { return items_by_id(json_of(get(target))).at("alpha"); };
  ASSERT_EQ(alpha("/admin/config-apps/list").at("needs_apply"), false);

  // The cases run in order and each change stays in place for the next: the token is paused,
  // disabled, made active again, given a new key, then deleted, which must come last because the
  // earlier steps need the entry to exist.
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* note;
  } cases[] = {
      {"paused",
       [&] {
         entries_->update_blocking("e1", bj::object{{"status", "paused"}});
       },
       "令牌 e1 已暂停"},
      {"disabled",
       [&] {
         entries_->update_blocking("e1", bj::object{{"status", "disabled"}});
       },
       "令牌 e1 已停用"},
      {"active again",
       [&] {
         entries_->update_blocking("e1", bj::object{{"status", "active"}});
       },
       ""},
      {"a new key", [&] { entries_->regenerate_key_blocking("e1"); }, "令牌 e1 的 Key 已重新生成，配置中的是旧 Key"},
      {"deleted", [&] { entries_->delete_entry_blocking("e1"); }, "令牌 e1 已删除"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const bj::object item = alpha("/admin/config-apps/list");
    // needs_apply is expected to be true exactly when the case names a note, so the "active again"
    // case checks that the flag and note both clear.
    EXPECT_EQ(item.at("needs_apply"), *c.note != '\0');
    EXPECT_EQ(item.at("needs_apply_note"), c.note);
    // The count stays at 1 through every case, showing the token is judged on each request while
    // detection is served from the cache.
    EXPECT_EQ(services_.count("detect"), 1) << "the detection was cached";
  }
  // The status route detects afresh and reports the deleted token as alpha's token problem; alpha
  // is the first app it lists.
  const bj::object status = json_of(get("/admin/config-apps/status"));
  EXPECT_EQ(status.at("apps").at(0).at("token_problem"), "令牌 e1 已删除");

  // A port move whose apps are all at the gateway's port ends, whatever
  // their tokens.
  const int gateway = config::get_config()->server.port;
  config::PortState moved;
  moved.allocated_port = gateway;
  moved.status = "active";
  moved.moved_from = 18001;
  base::files::atomic_write_blocking(dir_ / config::PORT_STATE_FILE, config::dump_port_state(moved));
  // A second token gives the apply an existing entry, since e1 was deleted above.
  entries_->create_blocking(fakes::entry_row("e2", "", "openai"));
  ASSERT_EQ(post("/admin/config-apps/alpha/apply", R"({"entry_id": "e2"})").status, 200);
  // alpha's file points at the gateway's port, so no app is left at the old port and the move ends
  // even though the token alpha was configured with no longer exists.
  EXPECT_EQ(config::read_port_state_blocking(dir_ / config::PORT_STATE_FILE).value().moved_from, std::nullopt);
}

TEST_F(ConfigAppsRoutesTest, ClientElsewhereGetsGuidesAndNoDetectionWhateverItsHeadersSay) {
  // A registry script for beta only, of type "cli", so beta's guide comes from the registry while
  // alpha's still comes from its built-in script.
  auto_config::ConfigScript registry_script = auto_config::ConfigScript::from_dict(
      bj::object{{"app_id", "beta"},
                 {"cli_config", bj::object{{"set_commands", bj::array{bj::object{{"command", "beta set key"},
                                                                                 {"description", "sets the key"}}}}}}},
      "cli");
  services_.scripts = {{"beta", registry_script}};

  auto raw = testing_support::raw_call_from("127.0.0.2", port(), "GET", "/admin/config-apps/list",
                                            {{"X-Forwarded-For", "127.0.0.1"}, {"X-Real-IP", "127.0.0.1"}});
  ASSERT_EQ(raw.status, 200);
  auto answer = json_of(raw.body);
  EXPECT_EQ(answer.at("cached"), false);
  // No detection runs for a remote client, so every item is reported not installed with a null
  // detection and a manual guide instead.
  EXPECT_EQ(services_.count("detect"), 0);
  auto items = items_by_id(answer);
  for (const auto& [id, item] : items) {
    EXPECT_EQ(item.at("installed"), false) << id;
    EXPECT_TRUE(item.at("detected").is_null()) << id;
    EXPECT_TRUE(item.at("manual_guide").is_object()) << id;
  }
  // The built-in script's guide: the file's platform joins its list.
  const auto& alpha = items["alpha"].at("manual_guide").as_object();
  EXPECT_EQ(alpha.at("config_method"), "env");
  EXPECT_EQ(alpha.at("config_files").at(0).at("path"), "~/.base/config.json");
  // The file's own platform is appended after its platforms list, giving macos then linux.
  EXPECT_EQ(alpha.at("config_files").at(0).at("platforms"), (bj::array{"macos", "linux"}));
  EXPECT_EQ(alpha.at("config_files").at(0).at("template"), (bj::object{{"api.key", "{{api_key}}"}}));
  EXPECT_EQ(alpha.at("env_vars"), (bj::object{{"BASE_URL", "{{base_url}}"}}));
  EXPECT_EQ(alpha.at("notes"), "restart it");
  EXPECT_EQ(alpha.at("protocol_override"), false);
  // No built-in script: the registry's, asked with the app's method.
  const auto& beta = items["beta"].at("manual_guide").as_object();
  EXPECT_EQ(beta.at("config_method"), "cli");
  EXPECT_EQ(beta.at("cli_commands"),
            (bj::array{bj::object{{"command", "beta set key"}, {"description", "sets the key"}}}));
  // The registry was asked for beta's script with beta's own method, "cli".
  EXPECT_EQ(services_.count("script:beta:cli"), 1);
  // Neither: the empty guide with the app's method.
  EXPECT_EQ(items["gamma"].at("manual_guide"), (bj::object{{"config_method", "file"},
                                                           {"config_files", bj::array{}},
                                                           {"env_vars", bj::object{}},
                                                           {"cli_commands", bj::array{}},
                                                           {"notes", ""},
                                                           {"protocol_override", false}}));

  // A remote list neither used nor filled the cache.
  EXPECT_EQ(json_of(get("/admin/config-apps/list")).at("cached"), false);
  EXPECT_EQ(services_.count("detect"), 1);
  expect_all_closed();
}

TEST_F(ConfigAppsRoutesTest, ManualGuideAppliesTheProtocolVariant) {
  struct Case {
    std::string target;
    bool override_applied;
    std::string first_file;
  };
  // Only an explicit "anthropic" picks the variant; "openai", an empty value and no parameter all
  // keep the base file, and the method stays the catalogue's "env" in every case.
  for (const Case& c : std::vector<Case>{
           {"/admin/config-apps/alpha/manual-guide?protocol=anthropic", true, "~/.variant/settings.json"},
           {"/admin/config-apps/alpha/manual-guide?protocol=openai", false, "~/.base/config.json"},
           {"/admin/config-apps/alpha/manual-guide?protocol=", false, "~/.base/config.json"},
           {"/admin/config-apps/alpha/manual-guide", false, "~/.base/config.json"},
       }) {
    auto r = get(c.target);
    ASSERT_EQ(r.status, 200) << c.target;
    auto guide = json_of(r);
    EXPECT_EQ(guide.at("protocol_override"), c.override_applied) << c.target;
    EXPECT_EQ(guide.at("config_files").at(0).at("path"), bj::value(c.first_file)) << c.target;
    EXPECT_EQ(guide.at("config_method"), "env") << c.target;
  }
  // The variant clears the variables it lists.
  auto varied = json_of(get("/admin/config-apps/alpha/manual-guide?protocol=anthropic"));
  EXPECT_EQ(varied.at("env_vars"), (bj::object{{"BASE_URL", "{{base_url}}"}, {"OPENAI_KEY", ""}}));
  // Without any script, and no catalogue method: "file".
  EXPECT_EQ(json_of(get("/admin/config-apps/gamma/manual-guide")).at("config_method"), "file");
  EXPECT_EQ(services_.count("script:gamma:file"), 1);
  expect_all_closed();
}

// With a chosen token the guide shows what the application reads: the
// template's dot paths as nested maps, the token's base URL, its key masked.
TEST_F(ConfigAppsRoutesTest, ManualGuideForATokenShowsTheNestedContentWithTheKeyMasked) {
  // The port is set to 8790 so the guide's base URL can be checked exactly.
  auto cfg = std::make_shared<config::AppConfig>(*config::get_config());
  cfg->server.port = 8790;
  config::set_config_blocking(cfg);
  // e2 is made with the row defaults, which the variant check below shows select alpha's anthropic
  // variant.
  auto anthropic = fakes::entry_row("e2");
  anthropic.name = "two";
  entries_->create_blocking(anthropic);
  // The whole key, searched for in the response body below to show it never appears there.
  const std::string key = entries_->get_blocking("e1")->api_key;
  ASSERT_GT(key.size(), 8u);

  auto r = get("/admin/config-apps/alpha/manual-guide?entry_id=e1");
  ASSERT_EQ(r.status, 200) << r.body;
  auto guide = json_of(r);
  const std::string masked = "****";  // a token key of 18 characters shows nothing of itself
  // The template's "api.key" dot path becomes nested maps, with the key replaced by the mask.
  EXPECT_EQ(guide.at("config_files").at(0).at("content"), (bj::object{{"api", bj::object{{"key", masked}}}}));
  // The base URL is built from the loopback address and the configured port, 8790 here.
  EXPECT_EQ(guide.at("env_vars"), (bj::object{{"BASE_URL", "http://127.0.0.1:8790"}}));
  EXPECT_EQ(r.body.find(key), std::string::npos) << "the whole key never leaves";

  // The token's protocol picks its variant; without a token the placeholders stay.
  auto varied = json_of(get("/admin/config-apps/alpha/manual-guide?entry_id=e2"));
  EXPECT_EQ(varied.at("protocol_override"), true);
  EXPECT_EQ(varied.at("config_files").at(0).at("content"), (bj::object{{"k", "v"}}));
  // With no token chosen the template's placeholders are shown unfilled.
  auto plain = json_of(get("/admin/config-apps/alpha/manual-guide"));
  EXPECT_EQ(plain.at("config_files").at(0).at("content"), (bj::object{{"api", bj::object{{"key", "{{api_key}}"}}}}));

  // An unknown token id answers 404 with an error naming the id.
  auto missing = get("/admin/config-apps/alpha/manual-guide?entry_id=nobody");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json_of(missing).at("error"), "Entry 'nobody' 未找到");
  expect_all_closed();
}

// A TOML, YAML or environment file is shown as the text written into it,
// which reads back as the settings an apply writes; never as JSON under a
// TOML name.
TEST_F(ConfigAppsRoutesTest, ManualGuideShowsTomlYamlAndEnvFilesAsTheirOwnText) {
  auto cfg = std::make_shared<config::AppConfig>(*config::get_config());
  cfg->server.port = 8790;
  config::set_config_blocking(cfg);
  const std::string key = entries_->get_blocking("e1")->api_key;
  const std::string masked = "****";  // a token key of 18 characters shows nothing of itself
  // The expected base URL including the "/v1" path, as the built-in scripts used below write it.
  const std::string base = "http://127.0.0.1:8790/v1";
  struct Case {
    std::string app, format, line;
    bj::object reads;
  } cases[] = {
      {"codex-cli", "toml", "model_provider = \"ondova\"",
       bj::object{{"model_provider", "ondova"},
                  {"model", "ondova-auto"},
                  {"model_providers", bj::object{{"ondova", bj::object{{"name", "Ondova Auto Route"},
                                                                       {"base_url", base},
                                                                       {"env_key", "KATO_CODEX_API_KEY"},
                                                                       {"wire_api", "responses"},
                                                                       {"requires_openai_auth", false}}}}}}},
      {"aider", "yaml", "api-base: " + base, bj::object{{"api-base", base}, {"api-key", masked}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    // Takes the real built-in catalogue script for the app and installs it into the fake, so the
    // guide renders the shipped template.
    services_.builtin_scripts[c.app] = *auto_config::get_builtin_config_script(c.app);
    auto r = get("/admin/config-apps/" + c.app + "/manual-guide?entry_id=e1");
    ASSERT_EQ(r.status, 200) << r.body;
    const bj::object guide = json_of(r);
    const auto& file = guide.at("config_files").at(0).as_object();
    EXPECT_EQ(file.at("format"), bj::value(c.format));
    // The content must be text in the file's own format, not a JSON object, or the read-back below
    // would not apply.
    ASSERT_TRUE(file.at("content").is_string()) << r.body;
    const std::string text(file.at("content").as_string());
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // The TOML text is read back with the converter's own parser and the YAML text with the YAML
    // loader, then compared as JSON values.
    const bj::value read_back =
        c.format == "toml" ? bj::value(auto_config::parse_toml_text(text)) : base::yaml::load(text);
    EXPECT_EQ(read_back, bj::value(c.reads)) << text;
    EXPECT_EQ(r.body.find(key), std::string::npos);
  }
  // Codex's .env: the line an apply writes there, with the key masked.
  auto r = get("/admin/config-apps/codex-cli/manual-guide?entry_id=e1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r).at("config_files").at(1), (bj::object{{"path", "~/.codex/.env"},
                                                             {"format", "env"},
                                                             {"template", bj::object{}},
                                                             {"platforms", bj::array{"macos", "windows", "linux"}},
                                                             {"content", "KATO_CODEX_API_KEY=" + masked + "\n"}}));
  expect_all_closed();
}

TEST_F(ConfigAppsRoutesTest, ScriptRouteAnswersTheRegistryScriptOr404) {
  // The registry fake answers alpha with the map-form script, parsed with the default type, which
  // the route reports as "normal".
  services_.scripts = {{"alpha", auto_config::ConfigScript::from_dict(builtin_script("alpha"))}};
  auto r = get("/admin/config-apps/alpha/script");
  ASSERT_EQ(r.status, 200);
  auto script = json_of(r);
  EXPECT_EQ(script.at("app_id"), "alpha");
  EXPECT_EQ(script.at("config_type"), "normal");
  EXPECT_TRUE(script.at("guide").is_null());
  EXPECT_EQ(script.at("notes"), "restart it");
  // The script's protocol overrides are returned in full, including the variant's own file path.
  EXPECT_EQ(script.at("protocol_overrides").at("anthropic").at("config_files").at(0).at("path"),
            "~/.variant/settings.json");

  // beta has no registry script, so the route answers 404.
  auto missing = get("/admin/config-apps/beta/script");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json_of(missing).at("error"), "配置脚本未找到");
  expect_all_closed();
}

TEST_F(ConfigAppsRoutesTest, ApplyChoosesTheModeAndPassesTheEntry) {
  struct Case {
    std::string body;
    std::string call;
  };
  // Each expected call reads route:app:entry:dry_run:mode. Traced: " e1 " is trimmed; use_agent
  // alone gives "agent"; an explicit mode wins over use_agent; dry_run true shows as 1; use_agent
  // false with a null mode falls back to "auto".
  for (const Case& c : std::vector<Case>{
           {R"({"entry_id": " e1 "})", "route:alpha:e1:0:auto"},
           {R"({"entry_id": "e1", "use_agent": true})", "route:alpha:e1:0:agent"},
           {R"({"entry_id": "e1", "use_agent": true, "mode": "declarative"})", "route:alpha:e1:0:declarative"},
           {R"({"entry_id": "e1", "mode": "agent", "dry_run": true})", "route:alpha:e1:1:agent"},
           {R"({"entry_id": "e1", "use_agent": false, "mode": null})", "route:alpha:e1:0:auto"},
       }) {
    // The fake's answer is passed through, which the backup_path check below reads.
    services_.routes["alpha"] = bj::object{{"app_id", "alpha"}, {"success", true}, {"backup_path", "/b"}};
    auto r = post("/admin/config-apps/alpha/apply", c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(json_of(r).at("backup_path"), "/b");
    const auto calls = services_.calls();
    ASSERT_GE(calls.size(), 3u);
    // Only the last three calls are compared because the log keeps growing across iterations; each
    // apply opens one router, routes once and closes it.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"router.open", c.call, "router.close"}))
        << c.body;
  }
  expect_all_closed();
}

TEST_F(ConfigAppsRoutesTest, ApplyRefusesBadInputBeforeRouting) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Traced: an empty body, unparsable text and a top-level array are all "Invalid JSON"; a blank
  // or missing entry_id is required; an unknown entry is 404; a non-boolean dry_run is 400.
  for (const Case& c : std::vector<Case>{
           {"", 400, "Invalid JSON"},
           {"{not json", 400, "Invalid JSON"},
           {"[1]", 400, "Invalid JSON"},
           {R"({"entry_id": "  "})", 400, "entry_id 必填"},
           {R"({"dry_run": true})", 400, "entry_id 必填"},
           {R"({"entry_id": "nobody"})", 404, "Entry 'nobody' 未找到"},
           {R"({"entry_id": "e1", "dry_run": "yes"})", 400, "dry_run 必须是布尔值"},
       }) {
    auto r = post("/admin/config-apps/alpha/apply", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json_of(r).at("error"), bj::value(c.error)) << c.body;
  }
  // No case opened a router, showing every check runs before routing.
  EXPECT_EQ(services_.count("router.open"), 0);

  // A routing error is the server's; the router is still closed.
  services_.route_errors["alpha"] = "registry down";
  EXPECT_EQ(post("/admin/config-apps/alpha/apply", R"({"entry_id": "e1"})").status, 500);
  EXPECT_EQ(services_.calls().back(), "router.close");
}

TEST_F(ConfigAppsRoutesTest, ApplyAllGoesOnPastAFailingApp) {
  // beta's routing fails; the batch keeps going and reports it as a failed result rather than
  // failing the request.
  services_.route_errors["beta"] = "script lookup failed";
  auto r = post("/admin/config-apps/apply-all",
                R"({"app_ids": ["alpha", "beta", "gamma"], "entry_id": "e1", "use_agent": true})");
  ASSERT_EQ(r.status, 200);
  auto results = json_of(r).at("results").as_array();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], (bj::object{{"app_id", "alpha"}, {"success", true}}));
  // A failed app's result carries its error message inside an "errors" array.
  EXPECT_EQ(results[1],
            (bj::object{{"app_id", "beta"}, {"success", false}, {"errors", bj::array{"script lookup failed"}}}));
  EXPECT_EQ(results[2].at("app_id"), "gamma");
  // All three apps are routed through one router, opened once before the first and closed once
  // after the last.
  EXPECT_EQ(services_.calls(),
            (std::vector<std::string>{"router.open", "route:alpha:e1:0:agent", "route:beta:e1:0:agent",
                                      "route:gamma:e1:0:agent", "router.close"}));

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Traced: unparsable text is invalid JSON; an empty or missing app_ids list is refused; a
  // missing entry_id is required; an unknown entry is 404.
  for (const Case& c : std::vector<Case>{
           {"nope", 400, "Invalid JSON"},
           {R"({"app_ids": []})", 400, "app_ids 不能为空"},
           {R"({})", 400, "app_ids 不能为空"},
           {R"({"app_ids": ["alpha"]})", 400, "entry_id 必填"},
           {R"({"app_ids": ["alpha"], "entry_id": "ghost"})", 404, "Entry 'ghost' 未找到"},
       }) {
    auto bad = post("/admin/config-apps/apply-all", c.body);
    EXPECT_EQ(bad.status, c.status) << c.body;
    EXPECT_EQ(json_of(bad).at("error"), bj::value(c.error)) << c.body;
  }
  // Still only the router from the successful batch, so none of the refused bodies opened one.
  EXPECT_EQ(services_.count("router.open"), 1);
}

TEST_F(ConfigAppsRoutesTest, RollbackNeedsAJsonBodyAndTakesTheNewestByDefault) {
  // Unlike apply-all's empty-list check, rollback needs a JSON body even for defaults; an empty
  // one is refused before any rollback call.
  auto empty = post("/admin/config-apps/alpha/rollback", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(json_of(empty).at("error"), "Invalid JSON");
  EXPECT_EQ(services_.count("rollback"), 0);

  services_.rollbacks["alpha"] = bj::object{{"app_id", "alpha"}, {"success", true}};
  auto newest = post("/admin/config-apps/alpha/rollback", "{}");
  ASSERT_EQ(newest.status, 200);
  EXPECT_EQ(json_of(newest).at("success"), true);
  // With no backup_id the fake records "-", so the rollback is asked without a chosen backup.
  EXPECT_EQ(services_.calls().back(), "rollback:alpha:-");

  // A given backup id is passed through unchanged to the rollback call.
  EXPECT_EQ(post("/admin/config-apps/alpha/rollback", R"({"backup_id": "20260101_000000"})").status, 200);
  EXPECT_EQ(services_.calls().back(), "rollback:alpha:20260101_000000");

  // beta has no scripted rollback answer, which the route reports as 404.
  auto none = post("/admin/config-apps/beta/rollback", "{}");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json_of(none).at("error"), "未找到备份");
}

TEST_F(ConfigAppsRoutesTest, StatusDetectsAfreshWithoutTouchingTheCache) {
  EXPECT_EQ(json_of(get("/admin/config-apps/list")).at("cached"), false);
  // gamma appears only after the list has been cached, so only a fresh detection can see it.
  services_.detected["gamma"] = found("gamma");
  auto status = json_of(get("/admin/config-apps/status"));
  // The status route detected again and counted alpha and gamma; gamma is second in registry
  // order.
  EXPECT_EQ(status.at("installed_count"), 2);
  EXPECT_EQ(status.at("apps").at(1).at("app_id"), "gamma");
  EXPECT_EQ(services_.count("detect"), 2);
  auto list = json_of(get("/admin/config-apps/list"));
  EXPECT_EQ(list.at("cached"), true);
  // The cached list still shows gamma not installed, so status did not write into the cache.
  EXPECT_EQ(items_by_id(list)["gamma"].at("installed"), false);
  expect_all_closed();
}

TEST_F(ConfigAppsRoutesTest, AgentPromptModeAndBackupRoutes) {
  // The pro model "p1" is served by provider "acme", so the agent is reported available with that
  // model.
  EXPECT_EQ(json_of(get("/admin/config-apps/agent-status")),
            (bj::object{{"available", true}, {"model", "p1"}, {"message", "已配置复杂问题模型，Agent 智能配置可用"}}));
  // A pro model that no provider serves cannot run the agent: the answer
  // says where to choose another.
  config::update_config_blocking([](config::AppConfig& c) { c.models.pro = "p-gone"; });
  EXPECT_EQ(json_of(get("/admin/config-apps/agent-status")),
            (bj::object{{"available", false},
                        {"model", "p-gone"},
                        {"message", "主模型 p-gone 不在任何已配置的 Provider 中：在 设置 → 主模型与备用模型 中选择"}}));
  // With no pro model at all the model field is null instead of an empty string.
  config::update_config_blocking([](config::AppConfig& c) { c.models.pro.clear(); });
  auto off = json_of(get("/admin/config-apps/agent-status"));
  EXPECT_EQ(off.at("available"), false);
  EXPECT_TRUE(off.at("model").is_null());

  // Two prompts listed, but content is scripted only for alpha, so beta's prompt answers 404.
  services_.prompts = bj::array{bj::object{{"app_id", "alpha"}}, bj::object{{"app_id", "beta"}}};
  services_.prompt_contents["alpha"] = bj::object{{"app_id", "alpha"}, {"content", "# Alpha"}};
  auto prompts = json_of(get("/admin/config-apps/prompts"));
  EXPECT_EQ(prompts.at("total"), 2);
  EXPECT_EQ(json_of(get("/admin/config-apps/alpha/prompt")).at("content"), "# Alpha");
  auto missing = get("/admin/config-apps/beta/prompt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json_of(missing).at("error"), "未找到 beta 的 Agent Prompt");

  // The config mode comes through a strategy router, which is closed after the answer.
  services_.config_modes["alpha"] = bj::object{{"mode", "agent"}, {"agent_available", true}};
  EXPECT_EQ(json_of(get("/admin/config-apps/alpha/config-mode")).at("mode"), "agent");
  EXPECT_EQ(services_.calls().back(), "router.close");

  // The backups array is returned unchanged under "backups".
  services_.backups = bj::array{bj::array{bj::object{{"id", "b1"}}}};
  EXPECT_EQ(json_of(get("/admin/config-apps/backups")).at("backups"), services_.backups);
}

TEST_F(ConfigAppsRoutesTest, ReportIsSentOnlyWithConsentAndReadsItsFigures) {
  // Without consent, or with an empty app_id, the report is skipped and nothing reaches the
  // feedback service.
  auto skipped = post("/admin/config-apps/report", R"({"app_id": "alpha", "user_consent": false, "result": {}})");
  EXPECT_EQ(json_of(skipped), (bj::object{{"status", "skipped"}}));
  EXPECT_EQ(json_of(post("/admin/config-apps/report", R"({"app_id": "", "user_consent": true})")).at("status"),
            "skipped");
  EXPECT_TRUE(feedback_.payloads().empty());

  struct Case {
    std::string result;
    std::string env;
    std::string content;
  };
  // Traced: 1234 ms shows as 1.2s, 250 ms as 0.2s and no duration as 0.0s; no verification gives
  // N/A, true and false give pass and fail; missing environment fields leave empty text around the
  // parentheses, whether env_info is an empty object or null.
  for (const Case& c : std::vector<Case>{
           {R"({"config_method": "file", "duration_ms": 1234})", R"({"os_info": "Linux / 6.1", "cpu_arch": "x86_64"})",
            "Agent 配置报告\nApp: alpha\n方式: file\n验证: N/A\n耗时: 1.2s\n环境: Linux / 6.1 (x86_64)"},
           {R"({"verification": true, "duration_ms": 250})", "{}",
            "Agent 配置报告\nApp: alpha\n方式: \n验证: 通过\n耗时: 0.2s\n环境:  ()"},
           {R"({"verification": false})", "null",
            "Agent 配置报告\nApp: alpha\n方式: \n验证: 未通过\n耗时: 0.0s\n环境:  ()"},
       }) {
    auto r = post("/admin/config-apps/report", R"({"app_id": "alpha", "user_consent": true, "result": )" + c.result +
                                                   R"(, "env_info": )" + c.env + "}");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json_of(r).at("status"), "ok");
    // Each report is sent as a new payload with a fixed title, category and priority around the
    // formatted content.
    auto payload = feedback_.payloads().back();
    EXPECT_EQ(payload.at("content"), bj::value(c.content));
    EXPECT_EQ(payload.at("title"), "Config Report: alpha");
    EXPECT_EQ(payload.at("category"), "config_report");
    EXPECT_EQ(payload.at("priority"), "normal");
  }
  // The first case's env_info is sent as context_data exactly as given.
  EXPECT_EQ(feedback_.payloads().front().at("context_data"),
            (bj::object{{"os_info", "Linux / 6.1"}, {"cpu_arch", "x86_64"}}));

  // Failures answer 200 with status "error"; nothing bad is sent.
  const std::size_t sent = feedback_.payloads().size();
  // Unparsable JSON and a duration that is not a number both answer 200 with status "error", and
  // nothing is sent.
  for (const std::string& body : {std::string("{oops"), std::string(R"({"app_id": "alpha", "user_consent": true,
                                                                       "result": {"duration_ms": "slow"}})")}) {
    auto r = post("/admin/config-apps/report", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(json_of(r).at("status"), "error") << body;
  }
  EXPECT_EQ(json_of(post("/admin/config-apps/report", "{oops")).at("message"), "Invalid JSON");
  EXPECT_EQ(feedback_.payloads().size(), sent);

  // A failing submit also answers 200, with the service's error text as the message.
  feedback_.submit_error = "platform lost";
  auto failed = json_of(post("/admin/config-apps/report", R"({"app_id": "alpha", "user_consent": true})"));
  EXPECT_EQ(failed, (bj::object{{"status", "error"}, {"message", "platform lost"}}));
}

TEST_F(ConfigAppsRoutesTest, FeedbackStatusFollowsTheModuleAndQueuedItemsShowAsPending) {
  struct Case {
    bj::object answer;
    int status;
  };
  // One body posted for every status case; the service's answer decides the HTTP status.
  const std::string body = R"({"content": "it broke", "title": "Broken", "category": "bug", "context_data": {"a": 1}})";
  // Traced: "ok" maps to 200, "queued" to 202 and "error" to 500, and in each case the service's
  // answer is returned unchanged as the body.
  for (const Case& c : std::vector<Case>{
           {{{"status", "ok"}, {"feedback_id", "fb-9"}}, 200},
           {{{"status", "queued"}, {"message", "反馈已暂存，将在网络恢复后自动发送"}}, 202},
           {{{"status", "error"}, {"message", "提交被拒绝（401），请重新登录后再试"}}, 500},
       }) {
    feedback_.answer = c.answer;
    auto r = post("/admin/feedback", body);
    EXPECT_EQ(r.status, c.status) << c.answer;
    EXPECT_EQ(json_of(r), c.answer);
  }
  // The last payload equals the posted body, so every field, including context_data, reaches the
  // service untouched.
  EXPECT_EQ(feedback_.payloads().back(), json_of(body));  // handed over whole

  // The fake's queue holds the one queued post; its item shows the title that post carried.
  auto pending = json_of(get("/admin/feedback/pending"));
  EXPECT_EQ(pending.at("count"), 1);
  EXPECT_EQ(pending.at("items").at(0),
            (bj::object{{"id", "q-1"}, {"title", "Broken"}, {"retry_count", 0}, {"created_at", 1700000000.5}}));

  // A queued post with no title adds a second pending item whose title is empty.
  feedback_.answer = {{"status", "queued"}};
  EXPECT_EQ(post("/admin/feedback", R"({"content": "again"})").status, 202);
  pending = json_of(get("/admin/feedback/pending"));
  EXPECT_EQ(pending.at("count"), 2);
  EXPECT_EQ(pending.at("items").at(1).at("title"), "");

  // A thrown submit failure answers 500 with the error text after a fixed prefix.
  feedback_.submit_error = "disk full";
  auto failed = post("/admin/feedback", body);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json_of(failed).at("error"), "提交失败: disk full");
}

TEST_F(ConfigAppsRoutesTest, FeedbackRefusesBadBodiesAndReportsRetryAndQueueFailures) {
  // Bodies that parse but lack usable content, whether missing, blank or not a string, get the
  // description-required error; empty or unparsable bodies get "Invalid request body". The
  // expected message is chosen by whether the body text mentions content or title.
  for (const std::string body : {"", "not json", R"({"content": "   "})", R"({"title": "t"})", R"({"content": 5})"}) {
    auto r = post("/admin/feedback", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json_of(r).at("error"),
              body.find("content") != std::string::npos || body.find("title") != std::string::npos
                  ? "问题描述不能为空"
                  : "Invalid request body")
        << body;
  }
  EXPECT_TRUE(feedback_.payloads().empty());

  // A successful retry answers ok and the fake counts exactly one retry.
  EXPECT_EQ(json_of(post("/admin/feedback/retry", "")), (bj::object{{"status", "ok"}, {"message", "重试完成"}}));
  EXPECT_EQ(feedback_.retries(), 1);
  feedback_.retry_error = "queue locked";
  auto retry = post("/admin/feedback/retry", "");
  EXPECT_EQ(retry.status, 500);
  EXPECT_EQ(json_of(retry).at("error"), "重试失败: queue locked");

  // A pending-queue read failure answers 500 with the service's message as the error.
  feedback_.pending_error = "unreadable";
  auto pending = get("/admin/feedback/pending");
  EXPECT_EQ(pending.status, 500);
  EXPECT_EQ(json_of(pending).at("error"), "unreadable");
}

TEST(ConfigAppsProductServices, MissingFeedbackModuleIsAnErrorNeverASuccess) {
  // A default context has no feedback service set, so both the submit and retry routes must answer
  // 500.
  AdminContext ctx;  // the product defaults
  fakes::TestServer server(build_feedback_router(ctx));
  auto r = post_json(server.port(), "/admin/feedback", bj::object{{"content", "hello"}});
  EXPECT_EQ(r.status, 500);
  // The error here is under "message", not "error" as in the other feedback failures.
  EXPECT_EQ(json_of(r).at("message"), "该功能尚未提供");
  EXPECT_EQ(post_json(server.port(), "/admin/feedback/retry", bj::object{}).status, 500);
}

}  // namespace
}  // namespace lumaro::admin
