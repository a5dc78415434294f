/*
 * Tests the zip checker and extractor on archives built by the fakes inside a temporary folder.
 * Results are compared as a sorted listing of the destination. Other tests plant links in and
 * around the destination, corrupt a payload and truncate a zip. They check that nothing lands
 * outside the destination and that a failure leaves no destination behind.
 */
#include "local_llm/zip_archive.h"

#include "base/temp_dir.h"
#include "fakes/zip_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace lumaro::local_llm {
namespace {
namespace fs = std::filesystem;
using fakes::ZipMember;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A missing file reads as an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every entry below `root`, as "relative path" plus a kind letter: f file,
// d folder, l -> target.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  // The default iterator does not descend into linked folders, so a link is listed once with its
  // target.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    else if (it->is_directory()) out.push_back(rel + "/");
    else out.push_back(rel);
  }
  // Sorting is by bytes, so "VERSION" comes before "lib/".
  std::sort(out.begin(), out.end());
  return out;
}

class ZipArchiveTest : public ::testing::Test {
 protected:
  // The zip and dest_ sit side by side in a fresh folder, so an escape to tmp_ / "escaped" can be
  // detected.
  base::TempDir tmp_{"lumaro-zip"};
  fs::path zip_ = tmp_ / "t.zip";
  fs::path dest_ = tmp_ / "out";
};

TEST_F(ZipArchiveTest, MemberNamesAreNormalisedAndConfined) {
  // expected is the sorted listing: folders end with "/" and links are shown as "name -> target".
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    std::vector<std::string> expected;
  };
  // "/abs/file" loses its leading slash and is kept, while "C:/win" and the ".." names are
  // skipped. In the text-link case, lib/libggml.so.0.9 is 300 bytes, over the 256-byte limit, so
  // only the 15-byte lib/libggml.so is a candidate. "libnothing.so" names nothing, so it stays a
  // file.
  const std::vector<Case> cases = {
      {"one shared top folder is stripped",
       {ZipMember::dir("pkg/"), ZipMember::file("pkg/orvex-hwdetect", "#!/bin/sh\n"),
        ZipMember::file("pkg/deps/lib/a.so", "ELF")},
       {"deps/", "deps/lib/", "deps/lib/a.so", "orvex-hwdetect"}},
      {"a lone top-level file keeps its name", {ZipMember::file("orvex-hwdetect", "#!/bin/sh\n")}, {"orvex-hwdetect"}},
      {"__MACOSX at the top or deeper is dropped",
       {ZipMember::file("__MACOSX/._tool", "junk"), ZipMember::file("a/__MACOSX/._b", "junk"),
        ZipMember::file("a/b", "x"), ZipMember::file("c", "y")},
       {"a/", "a/b", "c"}},
      {"backslash names become folders",
       {ZipMember::file("bin\\win\\tool.exe", "MZ"), ZipMember::file("x", "1")},
       {"bin/", "bin/win/", "bin/win/tool.exe", "x"}},
      {"an empty member becomes a folder",
       {ZipMember::file("models", ""), ZipMember::file("x", "1")},
       {"models/", "x"}},
      {"climbing and absolute names stay inside",
       {ZipMember::file("../escaped", "x"), ZipMember::file("a/../../escaped2", "x"), ZipMember::file("/abs/file", "x"),
        ZipMember::file("C:/win", "x"), ZipMember::file("ok", "1")},
       {"abs/", "abs/file", "ok"}},
      {"a link member naming a sibling is a link, one leaving the folder is skipped",
       {ZipMember::file("lib/libz.so.1.3", "ELF"), ZipMember::link("lib/libz.so", "libz.so.1.3"),
        ZipMember::link("lib/etc", "/etc"), ZipMember::link("lib/up", "../.."), ZipMember::link("lib/none", "nothing"),
        ZipMember::file("VERSION", "1")},
       {"VERSION", "lib/", "lib/libz.so -> libz.so.1.3", "lib/libz.so.1.3"}},
      {"text links: a sibling's name is repaired, a name of nothing stays a file",
       {ZipMember::file("lib/libggml.so.0.9", std::string(300, 'E')),
        ZipMember::file("lib/libggml.so", "libggml.so.0.9\n"), ZipMember::file("lib/libmissing.so", "libnothing.so"),
        ZipMember::file("lib/notes", "two words"), ZipMember::file("VERSION", "1")},
       {"VERSION", "lib/", "lib/libggml.so -> libggml.so.0.9", "lib/libggml.so.0.9", "lib/libmissing.so", "lib/notes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::write_zip(zip_, c.members);
    ASSERT_TRUE(zip_complete_blocking(zip_));
    // Every case reuses dest_, which extraction clears first.
    extract_zip_blocking(zip_, dest_);
    EXPECT_EQ(listing(dest_), c.expected);
    EXPECT_FALSE(fs::exists(tmp_ / "escaped"));
    EXPECT_FALSE(fs::exists(tmp_ / "escaped2"));
  }
}

TEST_F(ZipArchiveTest, WrittenFilesAreExecutableAndReturned) {
  // tool is stored with 0644 and must come out 0755.
  fakes::write_zip(zip_, {ZipMember::file("tool", "#!/bin/sh\necho hi\n", 0644), ZipMember::file("d/data", "x")});
  const auto files = extract_zip_blocking(zip_, dest_);
  // Only regular files are returned, in member order, as paths under dest_.
  EXPECT_EQ(files, (std::vector<fs::path>{dest_ / "tool", dest_ / "d" / "data"}));
  struct stat st {};
  ASSERT_EQ(::stat((dest_ / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(read_file(dest_ / "tool"), "#!/bin/sh\necho hi\n");
}

TEST_F(ZipArchiveTest, NeverWritesThroughALinkPlantedInTheDestination) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  // The destination itself is a link, and a folder inside it is one too.
  fs::create_directories(tmp_ / "old");
  fs::create_directory_symlink(outside, tmp_ / "old" / "lib");
  // dest_ starts as a link to tmp_/old, which itself holds a link lib pointing outside.
  fs::create_directory_symlink(tmp_ / "old", dest_);
  fakes::write_zip(zip_, {ZipMember::file("lib/libx.so", "ELF"), ZipMember::file("y", "1")});
  extract_zip_blocking(zip_, dest_);
  // The dest_ link is removed rather than followed, so lib is made fresh as a real folder.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::is_symlink(dest_));
  EXPECT_FALSE(fs::is_symlink(dest_ / "lib"));
  EXPECT_EQ(read_file(dest_ / "lib" / "libx.so"), "ELF");
  EXPECT_TRUE(fs::is_symlink(tmp_ / "old" / "lib")) << "the old link is left alone, not followed";
}

TEST_F(ZipArchiveTest, AMemberInsideAZipLinkIsNotWrittenThroughIt) {
  // The link member comes first; the file under its name must not land outside.
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  // The "lib" link is deferred, so "lib/evil" creates a real folder. The link's absolute target is
  // rejected later.
  fakes::write_zip(
      zip_, {ZipMember::link("lib", outside.string()), ZipMember::file("lib/evil", "x"), ZipMember::file("z", "1")});
  extract_zip_blocking(zip_, dest_);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::is_symlink(dest_ / "lib"));
}

TEST_F(ZipArchiveTest, ACorruptMemberFailsAndLeavesNothing) {
  const std::string payload = "payload-that-will-be-corrupted";
  std::string bytes = fakes::build_zip({ZipMember::file("a", "fine"), ZipMember::file("b", payload)});
  const auto at = bytes.find(payload);
  ASSERT_NE(at, std::string::npos);
  // Changing one bit of b's payload makes its data fail on read, while the archive still opens.
  bytes[at + 3] ^= 0x20;
  std::ofstream(zip_, std::ios::binary) << bytes;

  EXPECT_FALSE(zip_complete_blocking(zip_));
  EXPECT_THROW(extract_zip_blocking(zip_, dest_), ZipError);
  // The failed extraction removed the destination it had created.
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(ZipArchiveTest, CompletenessOfStoredFiles) {
  const std::string good = fakes::build_zip({ZipMember::file("a", std::string(5000, 'a'))});
  struct Case {
    const char* what;
    std::string bytes;
    bool complete;
  };
  const Case cases[] = {
      {"whole zip", good, true},
      {"empty file", "", false},
      {"interrupted download", good.substr(0, good.size() / 2), false},
      {"not a zip", "<html>not found</html>", false},
  };
  for (const auto& c : cases) {
    std::ofstream(zip_, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(zip_complete_blocking(zip_), c.complete) << c.what;
  }
  // A missing file is rejected before libarchive is involved.
  fs::remove(zip_);
  EXPECT_FALSE(zip_complete_blocking(zip_));
}

}  // namespace
}  // namespace lumaro::local_llm
