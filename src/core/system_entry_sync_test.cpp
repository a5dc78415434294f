#include "core/system_entry_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/files.h"
#include "base/temp_dir.h"
#include "fakes/eventually.h"

namespace lumaro::core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::string read(const fs::path& p) { return base::files::read_text_blocking(p).value_or("<missing>"); }

class SystemEntrySyncTest : public ::testing::Test {
 protected:
  base::TempDir dir_{"sync"};
  fs::path data_ = dir_.path() / "data";
  fs::path agent_ = dir_.path() / "agent";
  FileSystemEntrySync sync_{SystemEntrySyncOptions{9123, data_, 10.0, script_base_env()}};

  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(agent_);
  }
  fs::path file(const std::string& name, const std::string& content, mode_t mode = 0600) {
    fs::path p = agent_ / name;
    base::files::atomic_write_blocking(p, content, mode);
    ::chmod(p.c_str(), mode);
    return p;
  }
  stats::Entry entry(bj::object metadata) {
    stats::Entry e;
    e.id = "sys1";
    e.name = "System One";
    e.type = "system";
    e.protocol = "openai";
    e.api_key = "lu-sys1-abcdef123456";
    e.api_key_prefix = "lu-sys1-abcd";
    e.metadata = std::move(metadata);
    return e;
  }
  std::vector<std::string> lines(const bj::object& result) {
    std::vector<std::string> out;
    for (const auto& l : result.at("sync_results").as_array()) out.emplace_back(l.as_string());
    return out;
  }
};

TEST_F(SystemEntrySyncTest, EnvMappingsReplaceOrAppendAndLeaveTemplatesAlone) {
  fs::path env = file("agent.env", "# keys\nAGENT_KEY=old\nAGENT_KEY=older\nTOKEN={{api_key}}\n", 0640);
  bj::object meta{{"config_file", env.string()},
                  {"env_mappings", {{"AGENT_KEY", "api_key"}, {"AGENT_URL", "base_url"}, {"X", "unknown"}}}};
  auto result = sync_.sync_blocking(entry(meta));
  EXPECT_EQ(result.at("entry_id"), "sys1");
  EXPECT_EQ(lines(result), (std::vector<std::string>{"✅ AGENT_KEY 已更新 (2处)", "✅ AGENT_URL 已追加到文件末尾",
                                                     "✅ 配置文件已更新: " + env.string()}));
  EXPECT_EQ(read(env),
            "# keys\nAGENT_KEY=lu-sys1-abcdef123456\nAGENT_KEY=lu-sys1-abcdef123456\nTOKEN={{api_key}}\n\n"
            "AGENT_URL=http://127.0.0.1:9123\n");
  struct stat st {};
  ASSERT_EQ(::stat(env.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the file keeps its mode

  // The second time the lines match and the file stays as it is.
  EXPECT_EQ(lines(sync_.sync_blocking(entry(meta))),
            (std::vector<std::string>{"✅ AGENT_KEY 已更新 (2处)", "✅ AGENT_URL 已更新 (1处)"}));
  fs::path plain = file("plain.txt", "nothing to fill\n");
  EXPECT_EQ(lines(sync_.sync_blocking(entry({{"config_file", plain.string()}}))),
            (std::vector<std::string>{"ℹ️ 配置文件无需更新: " + plain.string()}));
}

TEST_F(SystemEntrySyncTest, PlaceholdersAndTemplateMode) {
  std::string long_placeholder = "PLACEHOLDER-THAT-IS-LONGER-THAN-THIRTY-CHARACTERS";
  fs::path cfg = file("cfg.json", "{\"key\": \"" + long_placeholder + "\", \"url\": \"{{base_url}}\"}");
  auto result = sync_.sync_blocking(entry(
      {{"config_file", cfg.string()}, {"config_mappings", {{long_placeholder, "api_key"}, {"absent", "protocol"}}}}));
  EXPECT_EQ(lines(result)[0], "✅ 已替换 'PLACEHOLDER-THAT-IS-LONGER-THA...'");
  EXPECT_EQ(read(cfg), "{\"key\": \"lu-sys1-abcdef123456\", \"url\": \"{{base_url}}\"}");

  fs::path tmpl = file("tmpl.txt", "{{base_url}} {{entry_name}} {{base_url}}");
  auto templated = sync_.sync_blocking(entry({{"config_file", tmpl.string()}}));
  EXPECT_EQ(lines(templated), (std::vector<std::string>{"✅ 模板 {{entry_name}} 已替换", "✅ 模板 {{base_url}} 已替换",
                                                        "✅ 配置文件已更新: " + tmpl.string()}));
  EXPECT_EQ(read(tmpl), "http://127.0.0.1:9123 System One http://127.0.0.1:9123");
}

// Each unusable path or value gives its own line, and nothing is written.
TEST_F(SystemEntrySyncTest, RefusedPathsAndValues) {
  fs::path good = file("good.env", "A=1\n");
  fs::path group_writable = file("gw.env", "A=1\n", 0620);
  fs::path inside = data_ / "in.env";
  base::files::atomic_write_blocking(inside, "A=1\n");
  fs::path foreign = file("foreign.env", "A=1\n");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(agent_, dir_.path() / "link");
  fs::path via_link = dir_.path() / "link" / "good.env";

  struct Case {
    std::string path;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"good.env", "不是绝对路径"},
      {via_link.string(), "路径含有符号链接: " + (dir_.path() / "link").string()},
      {group_writable.string(), "文件可被组或其他用户写入"},
      {foreign.string(), "文件不属于当前用户"},
      {inside.string(), "位于数据目录内"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unusable_sync_path_blocking(c.path, data_).value_or("usable"), c.why) << c.path;
    EXPECT_EQ(sync_.check_metadata_blocking({{"update_script", c.path}}).value_or("ok"),
              "metadata.update_script 不可用: " + c.why);
    if (c.path[0] == '/') {
      auto l = lines(sync_.sync_blocking(entry({{"config_file", c.path}, {"env_mappings", {{"A", "api_key"}}}})));
      EXPECT_EQ(l[0], "❌ 配置文件不可用: " + c.path + " (" + c.why + ")");
      EXPECT_EQ(read(c.path), "A=1\n");
    }
  }
  EXPECT_EQ(sync_.check_metadata_blocking({{"config_file", good.string()}}), std::nullopt);
  EXPECT_EQ(sync_.check_metadata_blocking({{"env_mappings", {{"BAD NAME", "api_key"}}}}).value_or("ok"),
            "metadata.env_mappings 变量名无效: BAD NAME");
  EXPECT_EQ(sync_.check_metadata_blocking({{"config_mappings", {{"", "api_key"}}}}).value_or("ok"),
            "metadata.config_mappings 占位符为空");

  // A value that would break a line is not written; an invalid name is skipped.
  stats::Entry e = entry({{"config_file", good.string()}, {"env_mappings", {{"A", "entry_name"}, {"1X", "api_key"}}}});
  e.name = "evil\rB=2";
  EXPECT_EQ(lines(sync_.sync_blocking(e)),
            (std::vector<std::string>{"❌ A 的值含换行或空字符，未写入", "❌ 变量名无效，已跳过: 1X"}));
  EXPECT_EQ(read(good), "A=1\n");

  EXPECT_EQ(
      lines(sync_.sync_blocking(entry({{"other", 1}}))),
      (std::vector<std::string>{"ℹ️ 未配置同步方式（metadata 中无 config_file 或 update_script）"}));
  EXPECT_EQ(lines(sync_.sync_blocking(
                entry({{"config_file", "/nonexistent/x.env"}, {"update_script", "/nonexistent/s.sh"}}))),
            (std::vector<std::string>{"⚠️ 配置文件不存在: /nonexistent/x.env",
                                      "⚠️ 脚本不存在: /nonexistent/s.sh"}));
}

TEST_F(SystemEntrySyncTest, ScriptGetsTheSyncValuesAndItsOutcome) {
  fs::path ok = file("ok.sh", "echo \"$SYNC_ENTRY_ID $SYNC_API_KEY $SYNC_PROTOCOL $SYNC_BASE_URL\"\n");
  EXPECT_EQ(lines(sync_.sync_blocking(entry({{"update_script", ok.string()}}))),
            (std::vector<std::string>{"✅ 脚本执行成功: " + ok.string() +
                                      " (sys1 lu-sys1-abcdef123456 openai http://127.0.0.1:9123)"}));
  fs::path fails = file("fails.sh", "echo ' broken ' >&2\nexit 3\n");
  EXPECT_EQ(lines(sync_.sync_blocking(entry({{"update_script", fails.string()}}))),
            (std::vector<std::string>{"❌ 脚本执行失败 (code=3): broken"}));
}

// A script that hangs with a child of its own: the answer comes after the
// time limit, and the whole process group is gone.
TEST_F(SystemEntrySyncTest, HangingScriptIsKilledWithItsGroup) {
  fs::path pid_file = agent_ / "child.pid";
  fs::path hang = file("hang.sh", "sleep 60 &\necho $! > " + pid_file.string() + "\nsleep 60\n");
  FileSystemEntrySync quick{SystemEntrySyncOptions{9123, data_, 2.0, script_base_env()}};
  auto start = std::chrono::steady_clock::now();
  auto result = quick.sync_blocking(entry({{"update_script", hang.string()}}));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(lines(result), (std::vector<std::string>{"❌ 脚本执行超时: " + hang.string()}));
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 10.0);
  pid_t child = std::stoi(read(pid_file));
  // Killed: gone, or a zombie waiting for its new parent.
  EXPECT_TRUE(fakes::eventually([&] { return fakes::process_ended(child); }, 2))
      << "the script's child " << child << " still runs";
}

}  // namespace
}  // namespace lumaro::core
