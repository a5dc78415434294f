#include "agent_config/write_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/temp_dir.h"

namespace lumaro::agent_config {
namespace {

namespace fs = std::filesystem;

TEST(WriteGuard, RefusesPathsOutsideHomeOrHoldingCredentialsAndStartups) {
  base::TempDir outside("guard-out");
  base::TempDir tmp("guard-home");
  const fs::path home = fs::canonical(tmp.path()) / "home";
  fs::create_directories(home / ".claude");
  fs::create_directories(home / "data");
  fs::create_symlink(outside.path(), home / "escape");
  fs::create_symlink(home / ".ssh", home / "innocent");
  const WriteRoots roots{home, home / "data"};

  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {home / ".claude/settings.json", true},
      {home / "new/folder/config.yaml", true},
      {home / ".config/app/x.json", true},
      {home / ".ssh/authorized_keys", false},
      {home / ".gnupg/gpg.conf", false},
      {home / ".kato/agent-snapshots/manifest.json", false},
      {home / ".config/autostart/x.desktop", false},
      {home / ".config/systemd/user/x.service", false},
      {home / ".bashrc", false},
      {home / ".zshenv", false},
      {home / ".profile", false},
      {home / "data/stats.db", false},
      {home / ".claude/../../etc", false},
      {home / "escape/file", false},
      {home / "innocent/authorized_keys", false},
      {home, false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed_write_target_blocking(c.path, roots).has_value(), c.allowed) << c.path;
  }
}

TEST(WriteGuard, ALinkedFileIsWrittenAtItsTargetWithItsModeAndNewFilesArePrivate) {
  base::TempDir tmp("guard-link");
  const fs::path home = fs::canonical(tmp.path());
  base::files::atomic_write_blocking(home / "real.json", "old", 0600);
  ::chmod((home / "real.json").c_str(), 0664);
  fs::create_symlink(home / "real.json", home / "link.json");
  const WriteRoots roots{home, {}};

  const auto target = allowed_write_target_blocking(home / "link.json", roots);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, home / "real.json");
  write_file_keeping_mode_blocking(*target, "new");
  EXPECT_TRUE(fs::is_symlink(home / "link.json"));
  EXPECT_EQ(base::files::read_text_blocking(home / "real.json"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((home / "real.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);

  const mode_t old_mask = ::umask(022);
  write_file_keeping_mode_blocking(home / "sub/dir/new.json", "{}");
  ::umask(old_mask);
  ASSERT_EQ(::stat((home / "sub/dir/new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace lumaro::agent_config
