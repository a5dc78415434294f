#include "base/files.h"
#include "base/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace lumaro::base::files {
namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::Test {
 protected:
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir temp_{"lumaro-files"};
  fs::path dir_ = temp_.path();
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST_F(FilesTest, AtomicWriteCreatesOwnerOnlyFileAndReplacesItWhole) {
  const fs::path target = dir_ / "user_config.yaml";
  { std::ofstream(target) << std::string(10000, 'x'); }
  ::chmod(target.c_str(), 0644);

  atomic_write_blocking(target, "short\n");
  EXPECT_EQ(read_text_blocking(target), "short\n");
  // The old file is replaced, not rewritten in place: its wider mode is gone.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"user_config.yaml"});  // no temporaries left

  atomic_write_blocking(dir_ / "public.txt", std::string("a\0b", 3), 0644);
  EXPECT_EQ(mode_of(dir_ / "public.txt"), 0644u & ~current_umask());
  EXPECT_EQ(read_text_blocking(dir_ / "public.txt"), std::string("a\0b", 3));
}

TEST_F(FilesTest, AtomicWriteFailureNamesThePathAndLeavesNothing) {
  const fs::path target = dir_ / "missing" / "file.json";
  try {
    atomic_write_blocking(target, "{}");
    FAIL() << "wrote into a missing folder";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  // A folder in the way of the target: the rename fails and the temporary goes.
  fs::create_directories(dir_ / "taken" / "inner");
  EXPECT_THROW(atomic_write_blocking(dir_ / "taken", "x"), std::system_error);
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

TEST_F(FilesTest, CreateExclusiveKeepsTheFirstContentAndLeavesNoTemporary) {
  const fs::path file = dir_ / "salt";
  EXPECT_TRUE(create_exclusive_blocking(file, "first", 0600));
  EXPECT_FALSE(create_exclusive_blocking(file, "second", 0600));
  EXPECT_EQ(read_text_blocking(file), "first");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"salt"});
  EXPECT_THROW(create_exclusive_blocking(dir_ / "missing" / "salt", "x"), std::system_error);
}

TEST_F(FilesTest, ReadTextOnlyReadsRegularFiles) {
  EXPECT_EQ(read_text_blocking(dir_ / "nope"), std::nullopt);
  EXPECT_EQ(read_text_blocking(dir_), std::nullopt);
  atomic_write_blocking(dir_ / "empty", "");
  EXPECT_EQ(read_text_blocking(dir_ / "empty"), "");
}

TEST_F(FilesTest, EnsureDirCreatesParentsAndRefusesFiles) {
  ensure_dir_blocking(dir_ / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  ensure_dir_blocking(dir_ / "a");  // existing: fine
  atomic_write_blocking(dir_ / "file", "x");
  EXPECT_THROW(ensure_dir_blocking(dir_ / "file"), std::system_error);
  EXPECT_THROW(ensure_dir_blocking(dir_ / "file" / "sub"), std::system_error);
}

TEST_F(FilesTest, FileLockExcludesOthersUntilReleased) {
  const fs::path target = dir_ / "queue.json";
  auto first = FileLock::try_lock_blocking(target);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->lock_path(), dir_ / "queue.json.lock");
  EXPECT_EQ(mode_of(first->lock_path()), 0600u);
  EXPECT_FALSE(FileLock::try_lock_blocking(target).has_value());

  // Moving hands the lock over; the moved-from object must not release it.
  FileLock moved = std::move(*first);
  first.reset();
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(FileLock::try_lock_blocking(target).has_value());

  try {
    FileLock waiting(target, 0.05);
    FAIL() << "got a held lock";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::timed_out);
  }

  moved.unlock();
  EXPECT_FALSE(moved.held());
  EXPECT_TRUE(FileLock::try_lock_blocking(target).has_value());
}

TEST_F(FilesTest, BlockingLockProceedsOnceTheHolderLetsGo) {
  const fs::path target = dir_ / "state.json";
  auto holder = FileLock::try_lock_blocking(target);
  ASSERT_TRUE(holder);
  bool got = false;
  std::thread waiter([&] {
    FileLock lock(target);
    got = lock.held();
  });
  holder.reset();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST_F(FilesTest, LockInMissingFolderThrows) {
  EXPECT_THROW(FileLock(dir_ / "missing" / "x.json"), std::system_error);
  EXPECT_THROW(FileLock::try_lock_blocking(dir_ / "missing" / "x.json"), std::system_error);
}

}  // namespace
}  // namespace lumaro::base::files
