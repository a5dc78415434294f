/*
 * Checks the assembled registry against the definitions table: the same 21 names in order, each
 * read-only tool answering with its own result key, and a dry run of every writing tool returning
 * its exact preview while the home's file tree, the context's snapshot ids and its keys stay
 * unchanged. The fixture points the stats database into the temporary home and fixes the server
 * port that the token's base URL uses.
 */
#include "agent_config/tools/all_tools.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "agent_config/snapshot_manager.h"
#include "agent_config/test_home.h"
#include "agent_config/tools/definitions.h"
#include "base/json.h"
#include "base/run_coro.h"
#include "config/config.h"

namespace lumaro::agent_config::tools {
namespace {

namespace fs = std::filesystem;
using base::json::get_string;

// Every path below a folder with its kind, mode and content (or link target).
std::map<std::string, std::tuple<int, mode_t, std::string>> tree_of(const fs::path& root) {
  // Keyed by full path; each value is the file type as an int, the permission bits and the
  // content.
  std::map<std::string, std::tuple<int, mode_t, std::string>> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    // symlink_status leaves links unfollowed, so a link is recorded by its target text rather than
    // by the file it points to.
    const auto status = item.symlink_status();
    std::string content;
    if (fs::is_regular_file(status)) content = TestHome::read(item.path());
    if (fs::is_symlink(status)) content = fs::read_symlink(item.path()).string();
    tree[item.path().string()] = {static_cast<int>(status.type()), TestHome::mode_of(item.path()), content};
  }
  return tree;
}

class AllToolsTest : public ::testing::Test, protected TestHome {
 protected:
  AllToolsTest() : TestHome("all-tools") {
    // The global config is replaced for the test: the stats database lives under the temporary
    // home, and port 18788 shows up in the dry-run token's base_url.
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->stats.db_path = (home / "data/stats.db").string();
    cfg->server.port = 18788;
    config::set_config_blocking(cfg);
    ctx_->app_id = "claude-code";
    ctx_->entry_id = "e1";
    ctx_->roots = roots();
    ctx_->entry_key = "sk-entry-key-0001";
    // No login shell: its profile is not this test's business.
    ctx_->platform.getenv = [](std::string_view name) -> std::optional<std::string> {
      if (name == "SHELL") return "/bin/false";
      return std::nullopt;
    };
    register_all_tools(registry_, ctx_);
  }

  bj::object call(const std::string& name, const std::string& arguments) {
    // Builds a tool call as the model sends it, with the arguments as a JSON string, and runs it
    // to completion.
    return base::run_coro(registry_.execute(bj::object{
        {"id", "c1"}, {"type", "function"}, {"function", bj::object{{"name", name}, {"arguments", arguments}}}}));
  }

  std::shared_ptr<ToolContext> ctx_ = std::make_shared<ToolContext>();
  ToolRegistry registry_;
};

TEST_F(AllToolsTest, TheTwentyOneToolsInTheirOrderEachBoundToItsOperation) {
  std::vector<std::string> names;
  for (const ToolDefinition& d : tool_definitions()) names.push_back(d.name);
  EXPECT_EQ(registry_.get_tool_names(), names);
  EXPECT_EQ(names.size(), 21u);

  // The tools that change nothing, each answering as itself.
  const std::pair<const char*, std::string> reads[] = {
      {"os_info", "{}"},
      {"find_file", R"({"pattern":"x","start_dir":"~/none"})"},
      {"app_is_running", R"({"name":"-no-such-process-37"})"},
      {"read_file", R"({"path":"~/none"})"},
      {"read_json", R"({"path":"~/none"})"},
      {"read_yaml", R"({"path":"~/none"})"},
      {"cli_help", R"({"tool":" "})"},
      {"cli_which", R"({"name":"no-such-tool-37"})"},
      {"ondova_token_list", "{}"},
      {"ondova_token_get", R"({"entry_id":""})"},
      {"snapshot_diff", R"({"snapshot_id":"x"})"},
      {"test_api_key", R"({"api_key":"k","base_url":"http://192.0.2.1"})"},
      {"test_endpoint", R"({"url":"http://127.0.0.1:9/","method":"POST"})"},
      {"app_version", R"({"cli_name":"no-such-tool-37"})"},
  };
  const std::map<std::string, std::string> members = {
      {"os_info", "platform"},        {"find_file", "files"},       {"app_is_running", "running"},
      {"read_file", "content"},       {"read_json", "data"},        {"read_yaml", "data"},
      {"cli_help", "tool"},           {"cli_which", "found"},       {"ondova_token_list", "tokens"},
      {"ondova_token_get", "error"},  {"snapshot_diff", "changes"}, {"test_api_key", "valid"},
      {"test_endpoint", "reachable"}, {"app_version", "found"},
  };
  // An answer passes only if it carries that tool's own key and no error with the failure text, so
  // a tool that failed instead of answering is caught here.
  for (const auto& [name, arguments] : reads) {
    const bj::object answer = call(name, arguments);
    EXPECT_TRUE(answer.contains(members.at(name))) << name << ": " << base::json::dump(answer);
    EXPECT_EQ(get_string(answer, "error").find("工具执行失败"), std::string::npos) << name;
  }
}

TEST_F(AllToolsTest, ADryRunOfEveryWritingToolChangesNothing) {
  write(home / ".app/settings.json", R"({"a": 1})", 0664);
  write(home / ".app/config.yaml", "a: 1\n");
  write(home / "t.txt", "t");
  // A snapshot of an earlier run, and a change since.
  const std::string id = get_string(
      FolderSnapshotManager(roots()).create_blocking("claude-code", "e0", {(home / "t.txt").string()}), "snapshot_id");
  write(home / "t.txt", "changed");
  const auto before = tree_of(home);
  // touch is allowed, so cli_exec passes its program check and must still not run.
  ctx_->dry_run = true;
  ctx_->programs = {"touch"};

  const std::string ran = (home / "ran").string();
  // size 21 in the first case is "new " plus the context's 17-character entry key in place of the
  // placeholder, so the preview counts the bytes that would be written; the missing ~/none is left
  // out of the snapshot preview, whose id is empty.
  struct Case {
    const char* tool;
    std::string arguments;
    std::string answer;
  } cases[] = {
      {"write_file", R"({"path":"~/t.txt","content":"new <<ONDOVA_API_KEY>>"})",
       R"({"ok":true,"path":")" + (home / "t.txt").string() + R"(","size":21,"dry_run":true})"},
      {"write_file", R"({"path":"~/new/dir/x.txt","content":"x"})",
       R"({"ok":true,"path":")" + (home / "new/dir/x.txt").string() + R"(","size":1,"dry_run":true})"},
      {"write_json", R"({"path":"~/.app/settings.json","updates":{"env.K":"v"}})",
       R"({"ok":true,"path":")" + (home / ".app/settings.json").string() +
           R"(","updated_keys":["env.K"],"dry_run":true})"},
      {"write_yaml", R"({"path":"~/.app/config.yaml","updates":{"b":2}})",
       R"({"ok":true,"path":")" + (home / ".app/config.yaml").string() + R"(","updated_keys":["b"],"dry_run":true})"},
      {"snapshot_create", R"({"paths":["~/t.txt","~/none"]})",
       R"({"snapshot_id":"","files":[{"path":")" + (home / "t.txt").string() + R"("}],"dry_run":true})"},
      {"snapshot_restore", R"({"snapshot_id":")" + id + R"("})",
       R"({"ok":true,"restored":[")" + (home / "t.txt").string() + R"("],"failed":[],"dry_run":true})"},
      {"ondova_token_create", R"({"protocol":"openai"})",
       R"j({"api_key":"<<ONDOVA_API_KEY:>>","base_url":"http://127.0.0.1:18788/v1/","entry_id":"",)j"
       R"j("name":"Agent Token (openai)","protocol":"openai","dry_run":true})j"},
      {"cli_exec", R"({"command":"touch )" + ran + R"("})",
       R"({"stdout":"","stderr":"预览模式，未执行: touch )" + ran +
           R"(","code":-1,"success":false,"error":"dry_run"})"},
  };
  // Each answer is compared whole, pinning key order and every dry_run flag.
  for (const Case& c : cases) EXPECT_EQ(base::json::dump(call(c.tool, c.arguments)), c.answer) << c.tool;

  EXPECT_EQ(tree_of(home), before);  // no file, folder, snapshot or database; nothing ran
  // The dry runs record no snapshot id and no created key in the context.
  EXPECT_TRUE(ctx_->snapshot_ids.empty());
  EXPECT_TRUE(ctx_->keys.empty());
}

}  // namespace
}  // namespace lumaro::agent_config::tools
