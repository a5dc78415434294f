/*
 * Exercises the write guard against real temporary folders. Each test builds a small home tree of
 * folders, symbolic links and hard links, then checks which paths allowed_write_target_blocking,
 * read_refused_blocking, read_allowed_blocking and linked_secret_blocking accept. Every home is
 * made canonical first, so resolved targets compare equal to the paths built from it. The last
 * test writes through a link with write_file_keeping_mode_blocking and checks that the link
 * survives, the old mode is kept and new files are owner-only.
 */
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
  // Canonical because the guard compares paths after resolving links; a home reached through a
  // link would otherwise resolve to a different text and look outside itself.
  const fs::path home = fs::canonical(tmp.path()) / "home";
  fs::create_directories(home / ".claude");
  fs::create_directories(home / "data");
  // A link out of home into a separate temporary folder: a write through it resolves outside home
  // and must be refused.
  fs::create_symlink(outside.path(), home / "escape");
  // A harmless name pointing at ~/.ssh, which is never created here, so the refusal rests on where
  // the link resolves, not on the target existing.
  fs::create_symlink(home / ".ssh", home / "innocent");
  // The data directory sits inside home, so data/stats.db is refused even though it is under home.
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
      {home / ".bash_logout", false},
      {home / ".xsessionrc", false},
      {home / ".config/fish/config.fish", false},
      {home / ".config/fish/conf.d/x.fish", false},
      {home / ".config/environment.d/50-x.conf", false},
      {home / ".local/bin/claude", false},
      {home / "bin/claude", false},
      {home / ".local/share/keyrings/login.keyring", false},
      {home / ".mozilla/firefox/p/logins.json", false},
      {home / ".config/google-chrome/Default/Cookies", false},
      {home / "data/stats.db", false},
      {home / ".claude/../../etc", false},
      {home / "escape/file", false},
      {home / "innocent/authorized_keys", false},
      {home, false},
      {"/etc/passwd", false},
  };
  // The streamed path names the failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(allowed_write_target_blocking(c.path, roots).has_value(), c.allowed) << c.path;
  }
}

TEST(WriteGuard, AModelsRunWritesOnlyWhereItsAppDeclaresItsConfiguration) {
  base::TempDir tmp("guard-scope");
  // Here home is the temporary folder itself, and data is never created.
  const fs::path home = fs::canonical(tmp.path());
  fs::create_directories(home / ".app");
  fs::create_directories(home / "dotfiles");
  fs::create_directories(home / ".claude");
  base::files::atomic_write_blocking(home / "dotfiles/claude.json", "{}");
  // The user keeps the declared file elsewhere, linked.
  fs::create_symlink(home / "dotfiles/claude.json", home / ".claude/settings.json");
  WriteRoots roots{home, home / "data"};
  // "~/.app" has no trailing slash but is a folder on disk, so it covers everything below;
  // "~/.later/" names a folder that does not exist yet; the %APPDATA% text is not expanded, so
  // only that literal name would match; "~/.local/bin/" is declared but stays refused.
  roots.config_locations = std::vector<std::string>{"~/.claude/settings.json", "~/.app", "~/.later/",
                                                    "%APPDATA%\\app\\x.json", "~/.local/bin/"};
  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {home / ".claude/settings.json", true},
      {home / "dotfiles/claude.json", true},  // the same file
      {home / "dotfiles/other.json", false},
      {home / ".claude/settings.json.bak", false},
      {home / ".claude/other.json", false},
      {home / ".app/x.yaml", true},  // a folder on disk
      {home / ".app/sub/x.yaml", true},
      {home / ".application", false},
      {home / ".later/config.toml", true},  // a folder to be
      {home / ".bashrc", false},
      {home / ".local/bin/app", false},  // declared, still never written
      {home / "%APPDATA%\\app\\x.json", false},
  };
  // The same check as the first test, now narrowed by the declared locations.
  for (const auto& c : cases) {
    EXPECT_EQ(allowed_write_target_blocking(c.path, roots).has_value(), c.allowed) << c.path;
  }
  // An empty list differs from an unset one: nothing is declared, so nothing may be written.
  roots.config_locations = std::vector<std::string>{};
  EXPECT_FALSE(allowed_write_target_blocking(home / ".app/x.yaml", roots));
}

TEST(WriteGuard, ReadsOfThePlacesThatHoldSecretsAreRefused) {
  base::TempDir tmp("guard-read");
  const fs::path home = fs::canonical(tmp.path());
  // work/keys is a link into ~/.ssh, so a read through it resolves to a secret place.
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / "work");
  fs::create_symlink(home / ".ssh", home / "work/keys");
  // Cases mix "~" texts and absolute paths; the guard expands "~" against roots.home.
  const WriteRoots roots{home, home / "data"};
  struct Case {
    fs::path path;
    bool refused;
  } cases[] = {
      {"~/.ssh/id_ed25519", true},
      {home / "work/keys/id_ed25519", true},
      {home / "work/../.ssh/config", true},
      {"~/.gnupg/pubring.kbx", true},
      {"~/.kato/env/claude-code.env", true},
      {home / "data/user_config.yaml", true},
      {"~/.local/share/keyrings/login.keyring", true},
      {"~/Library/Keychains/login.keychain-db", true},
      {"~/.mozilla/firefox/x.default/key4.db", true},
      {"~/.config/chromium/Default/Login Data", true},
      {"~/Library/Application Support/Google/Chrome/Default/Cookies", true},
      {"/proc/self/environ", true},
      {"~/.claude/settings.json", false},
      {"~/work/notes.txt", false},
      {"~/.sshrc", false},
      {"~/.aws/credentials", true},
      {"~/.netrc", true},
      {"~/.git-credentials", true},
      {"~/.docker/config.json", true},
      {"~/.config/gh/hosts.yml", true},
      {"~/.npmrc", true},
      {"~/.kube/config", true},
      {"/etc/hostname", false},
  };
  // Matching is by whole path components: ~/.sshrc is allowed although its name starts with
  // ".ssh", and /etc/hostname, outside home, is not refused by this check.
  for (const auto& c : cases) EXPECT_EQ(read_refused_blocking(c.path, roots), c.refused) << c.path;
}

// Another name of a file, which the folder it shows up in does not
// protect, is neither read nor written.
TEST(WriteGuard, AFileWithSeveralHardLinksIsNeitherReadNorWritten) {
  base::TempDir tmp("guard-hard-link");
  const fs::path home = fs::canonical(tmp.path());
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / ".app");
  // The secret key is owner-only, as a real one would be.
  base::files::atomic_write_blocking(home / ".ssh/id_ed25519", "secret", 0600);
  base::files::atomic_write_blocking(home / "notes.txt", "mine");
  base::files::atomic_write_blocking(home / ".app/own.json", "{}");
  // A second name of the key inside the app's folder, which that folder's own rules would
  // otherwise let through.
  fs::create_hard_link(home / ".ssh/id_ed25519", home / ".app/key.json");
  // An ordinary file with a second name is refused too: any regular file with more than one hard
  // link counts.
  fs::create_hard_link(home / "notes.txt", home / ".app/notes.json");
  WriteRoots roots{home, home / "data"};
  // The app declares its whole folder, so only the link count decides each case below.
  roots.config_locations = std::vector<std::string>{"~/.app/"};
  for (const char* name : {"key.json", "notes.json"}) {
    EXPECT_TRUE(linked_secret_blocking(home / ".app" / name, roots)) << name;
    EXPECT_FALSE(read_allowed_blocking(home / ".app" / name, roots)) << name;
    EXPECT_FALSE(allowed_write_target_blocking(home / ".app" / name, roots)) << name;
  }
  // A file with a single link, and a file yet to be made, stay readable and writable.
  EXPECT_FALSE(linked_secret_blocking(home / ".app/own.json", roots));
  EXPECT_TRUE(read_allowed_blocking(home / ".app/own.json", roots));
  EXPECT_TRUE(allowed_write_target_blocking(home / ".app/own.json", roots));
  EXPECT_TRUE(allowed_write_target_blocking(home / ".app/new.json", roots));
  // Outside the app's locations nothing is read; a user's own tools are not
  // so confined.
  base::files::atomic_write_blocking(home / "other.txt", "x");
  // The file is readable in itself but lies outside the declared folder.
  EXPECT_FALSE(read_allowed_blocking(home / "other.txt", roots));
  // Unset locations, as for a user's own tools, lift the confinement and leave only the secret
  // places refused.
  roots.config_locations.reset();
  EXPECT_TRUE(read_allowed_blocking(home / "other.txt", roots));
}

TEST(WriteGuard, ALinkedFileIsWrittenAtItsTargetWithItsModeAndNewFilesArePrivate) {
  base::TempDir tmp("guard-link");
  const fs::path home = fs::canonical(tmp.path());
  base::files::atomic_write_blocking(home / "real.json", "old", 0600);
  ::chmod((home / "real.json").c_str(), 0664);
  fs::create_symlink(home / "real.json", home / "link.json");
  // An empty data directory; only the home bounds this test.
  const WriteRoots roots{home, {}};

  // The target is the link's destination, not the link.
  const auto target = allowed_write_target_blocking(home / "link.json", roots);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, home / "real.json");
  write_file_keeping_mode_blocking(*target, "new");
  // The write replaced the destination's content and left the link itself in place.
  EXPECT_TRUE(fs::is_symlink(home / "link.json"));
  EXPECT_EQ(base::files::read_text_blocking(home / "real.json"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((home / "real.json").c_str(), &st), 0);
  // 0664 survives the write, though the default new mode is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0664u);

  // With umask 022 a plain create would give 0644; the 0600 checked below comes from new_mode, and
  // sub/dir is made on the way.
  const mode_t old_mask = ::umask(022);
  write_file_keeping_mode_blocking(home / "sub/dir/new.json", "{}");
  ::umask(old_mask);
  ASSERT_EQ(::stat((home / "sub/dir/new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace lumaro::agent_config
