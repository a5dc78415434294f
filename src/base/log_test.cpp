#include "base/log.h"
#include "base/log_sinks.h"
#include "base/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lumaro::base {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Writes each line to a descriptor with a blocking write(), as the standard
// error sink does when its reader has stopped reading.
class FdSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) { set_pattern("%v"); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    for (std::size_t done = 0; done < buf.size();) {
      ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

spdlog::details::log_msg message(const std::string& text) {
  return spdlog::details::log_msg("lumaro.test", spdlog::level::info, text);
}

TEST(AsyncSink, CallersNeverWaitOnASinkNobodyReads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int TOTAL = 20000;  // far more than the pipe and the queue hold
  auto sink = std::make_shared<AsyncSink>(std::make_shared<FdSink>(fds[1]), 64);

  // Nothing reads the pipe while the lines are logged. Were logging to block,
  // the future would never be ready; the limit is only there to fail instead
  // of hanging.
  const std::string padding(200, 'x');
  auto logged = std::async(std::launch::async, [&] {
    for (int i = 0; i < TOTAL; ++i) sink->log(message("line " + std::to_string(i) + " " + padding));
  });
  ASSERT_EQ(logged.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_GT(sink->dropped(), 0u);

  // Once a reader drains the pipe, every kept line and the drop count arrive.
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  ASSERT_TRUE(sink->drain_blocking(std::chrono::seconds(60)));
  const auto dropped = sink->dropped();
  sink.reset();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::uint64_t kept = 0, reported = 0;
  int last = -1;
  for (const auto& line : lines_of(received)) {
    if (line.starts_with("line ")) {
      const int n = std::stoi(line.substr(5));
      EXPECT_GT(n, last) << "out of order";
      last = n;
      ++kept;
    } else if (line.ends_with(" log lines dropped")) {
      reported += std::stoull(line);
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(kept + dropped, static_cast<std::uint64_t>(TOTAL));
}

class LogFile : public ::testing::Test {
 protected:
  std::unique_ptr<RotatingFileSink> open(std::size_t max_bytes = 1 << 20, std::size_t max_files = 5) {
    auto sink = std::make_unique<RotatingFileSink>(path_, max_bytes, max_files);
    sink->set_pattern("%v");
    return sink;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  TempDir dir_{"lumaro-log"};
  fs::path path_ = dir_ / "app.log";
};

TEST_F(LogFile, CreatedOwnerOnlyWhateverTheUmask) {
  const mode_t old = ::umask(0);
  auto sink = open();
  ::umask(old);
  sink->log(message("hello"));
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(read_file(path_), "hello\n");
}

TEST_F(LogFile, ExistingFileIsAppendedToAndMadeOwnerOnly) {
  std::ofstream(path_) << "earlier\n";
  ::chmod(path_.c_str(), 0644);
  open()->log(message("later"));
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(read_file(path_), "earlier\nlater\n");
}

TEST_F(LogFile, RefusesASymbolicLink) {
  const fs::path target = dir_ / "elsewhere";
  std::ofstream(target) << "precious\n";
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, path_);
  try {
    open();
    FAIL() << "opened through a symbolic link";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(target), "precious\n");
  EXPECT_EQ(mode_of(target), 0644u);
}

TEST_F(LogFile, RefusesAFifo) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_THROW(open(), std::runtime_error);
}

TEST_F(LogFile, RotatesBySizeKeepingTheNewestFiles) {
  auto sink = open(/*max_bytes=*/100, /*max_files=*/3);
  for (int i = 0; i < 40; ++i) sink->log(message("line " + std::to_string(100 + i)));  // 9 bytes a line
  sink.reset();
  EXPECT_TRUE(fs::exists(dir_ / "app.log.1"));
  EXPECT_TRUE(fs::exists(dir_ / "app.log.2"));
  EXPECT_FALSE(fs::exists(dir_ / "app.log.3"));
  // Oldest first, the files hold one unbroken run of the latest lines.
  std::vector<std::string> lines;
  for (const char* name : {"app.log.2", "app.log.1", "app.log"}) {
    EXPECT_LE(fs::file_size(dir_ / name), 100u) << name;
    EXPECT_EQ(mode_of(dir_ / name), 0600u) << name;
    for (auto& l : lines_of(read_file(dir_ / name))) lines.push_back(l);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "line 139");
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(std::stoi(lines[i].substr(5)), std::stoi(lines[i - 1].substr(5)) + 1);
  EXPECT_GT(lines.size(), 20u);
}

// The tray and its gateway child append to one file: each writer sees the
// other's lines in the size, and follows the other's rotation.
TEST_F(LogFile, TwoWritersShareTheSizeAndTheRotation) {
  auto first = open(/*max_bytes=*/100, /*max_files=*/20);
  auto second = open(/*max_bytes=*/100, /*max_files=*/20);
  for (int i = 0; i < 40; ++i) (i % 3 ? first : second)->log(message("line " + std::to_string(100 + i)));
  first.reset();
  second.reset();
  std::vector<std::string> lines;
  for (int n = 19; n >= 0; --n) {
    const fs::path file = n ? dir_ / ("app.log." + std::to_string(n)) : path_;
    if (!fs::exists(file)) continue;
    EXPECT_LE(fs::file_size(file), 100u) << file;
    for (auto& l : lines_of(read_file(file))) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(100 + i));
}

TEST(Logging, FileGetsFormattedLinesAndLevelNames) {
  TempDir dir{"lumaro-log"};
  const fs::path file = dir / "logs" / "app.log";
  setup_logging_blocking({.level = spdlog::level::info, .file = file, .to_stderr = false});
  logger("lumaro.test")->warn("disk {} full", "almost");
  logger("lumaro.test")->debug("not at this level");
  EXPECT_TRUE(flush_logs_blocking(std::chrono::seconds(20)));
  const std::string text = read_file(file);
  setup_logging_blocking(
      {.level = spdlog::level::warn, .file = std::nullopt});  // back to standard error, as other tests expect
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARNING\] lumaro\.test: disk almost full\n)")))
      << text;
}

TEST(LogSafe, EscapesControlsAndCutsLongValues) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"curl/8.0", 200, "curl/8.0"},
      {"a\nINFO forged\r\tline", 200, "a\\nINFO forged\\r\\tline"},
      {std::string("\x1b[31mred\x7f\0z", 11), 200, "\\x1b[31mred\\x7f\\x00z"},
      {"\xc2\x9b"
       "csi",
       200, "\\x9bcsi"},                                    // C1 control
      {"bad\xff\xfe", 200, "bad\xef\xbf\xbd\xef\xbf\xbd"},  // invalid UTF-8 replaced
      {"岚舟模型名", 3, "岚舟模…"},                         // counted in code points
      {"abc", 3, "abc"},                                    // exactly the limit: no mark
      {std::string(500, 'a'), 200, std::string(200, 'a') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe(c.in, c.max), c.out) << c.in;
}

}  // namespace
}  // namespace lumaro::base
