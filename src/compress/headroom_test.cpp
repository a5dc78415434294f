/*
 * Checks the headroom library against tables of exact expected output for each text step, then
 * checks compress() on conversation() and on smaller built lists. The compress tests compare token
 * counts with the token_counter estimator, compare the transforms list in order, and compare
 * messages that must pass unchanged. The profile test takes its target ratios from
 * builtin_profiles(). The last test covers the image-detail helpers. Each table prints its failing
 * input, so a failure names its case.
 */
#include "compress/headroom.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "compress/compress_store.h"
#include "token_counter/fallback.h"

namespace lumaro::compress::headroom {
namespace {

namespace bj = boost::json;

// Shows which trailing blanks go and which stay. In the first diff, "@@ -1,4 +1,4 @@" covers " a
// ", " ", "-old", "+new " and " x": four old lines (a, blank, old, x) and four new ones, so "tail
// " is outside the hunk and is trimmed. In the third case the hunk promises five lines, but "not a
// hunk line " starts with no space, + or -, so the hunk ends there, that line is trimmed, and the
// next @@ header still starts a hunk.
TEST(HeadroomText, WhitespaceDropsTrailingBlanksAndKeepsLinesAndDiffHunks) {
  // Plain C strings are enough here because no case holds an embedded zero byte.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a  \nb\t\n", "a\nb\n"},
      {"a\n\n\n\nb\n\n", "a\n\n\n\nb\n\n"},  // blank lines are lines: numbering holds
      {"a\r\nb\r\n", "a\nb\n"},
      {"```\nx = 1   \n```  \n", "```\nx = 1\n```\n"},
      {"  indented\n    kept", "  indented\n    kept"},
      // A hunk's context line of one space and its trailing blanks are the
      // patch; the lines around the hunk are not.
      {"diff --git a/f b/f  \n@@ -1,4 +1,4 @@\n a  \n \n-old\n+new \n x\ntail  \n",
       "diff --git a/f b/f\n@@ -1,4 +1,4 @@\n a  \n \n-old\n+new \n x\ntail\n"},
      {"@@ -3 +3 @@  \n-x \n+y \nafter \n", "@@ -3 +3 @@\n-x \n+y \nafter\n"},
      // a hunk that ends before its counts say does not hide the next one
      {"@@ -1,5 +1,5 @@\n a \nnot a hunk line \n@@ -9 +9 @@\n-x \n+y \n",
       "@@ -1,5 +1,5 @@\n a \nnot a hunk line\n@@ -9 +9 @@\n-x \n+y \n"},
      {"no change", "no change"},
  };
  // Streaming c.in puts the input of the failing case into the failure message.
  for (const auto& c : cases) EXPECT_EQ(normalize_whitespace(c.in), c.out) << c.in;
}

// The cases show numbers kept as written (an integer wider than 64 bits, 1.50 with its trailing
// zero, 1e5), escapes kept as written, and double spaces inside a string kept. A nullopt result
// covers three inputs: text that is not JSON, truncated JSON, and JSON that is already compact.
TEST(HeadroomText, JsonCompactionDropsOnlyWhiteSpaceOutsideStrings) {
  struct Case {
    const char* in;
    // Optional, so one table holds both the rewritten cases and the three where compact_json
    // declines.
    std::optional<std::string> out;
  } cases[] = {
      {"{\n  \"a\": 1,\n  \"b\": [ 1, 2 ]\n}", R"({"a":1,"b":[1,2]})"},
      {"[ 12345678901234567890123, 1.50, 1e5 ]", "[12345678901234567890123,1.50,1e5]"},
      {"{ \"s\": \"two  spaces \\\" and\\\\ \\u00e9 \" }", R"({"s":"two  spaces \" and\\ \u00e9 "})"},
      {"not json at all", std::nullopt},
      {"{ \"broken\": ", std::nullopt},
      {R"({"already":"compact"})", std::nullopt},
  };
  // EXPECT_EQ on std::optional checks the nullopt cases and the value cases with the same
  // comparison.
  for (const auto& c : cases) EXPECT_EQ(compact_json(c.in), c.out) << c.in;
}

// A run needs three or more lines with consecutive numbers, as in 9, 10, 11. The second case uses
// the other separator from the header instead of a tab, and crosses from two to three digits. Two
// numbered lines, the gapped sequence 1, 5, 9, and numbers followed by a space instead of a
// separator all stay padded.
TEST(HeadroomText, LineNumberPaddingGoesFromNumberedRunsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // cat -n: the number and its tab stay, the code's own indent too
      {"     9\tint a;\n    10\t\n    11\t  return a;\n", "9\tint a;\n10\t\n11\t  return a;\n"},
      {"    98\xE2\x86\x92x\n    99\xE2\x86\x92y\n   100\xE2\x86\x92z",
       "98\xE2\x86\x92x\n99\xE2\x86\x92y\n100\xE2\x86\x92z"},
      // two lines, or numbers that do not follow on, are not a numbered read
      {"     1\ta\n     2\tb\n", "     1\ta\n     2\tb\n"},
      {"     1\ta\n     5\tb\n     9\tc\n", "     1\ta\n     5\tb\n     9\tc\n"},
      {"  12 apples\n  13 pears\n  14 plums\n", "  12 apples\n  13 pears\n  14 plums\n"},
  };
  // Each case's input goes through unpad_line_numbers alone.
  for (const auto& c : cases) EXPECT_EQ(unpad_line_numbers(c.in), c.out) << c.in;
}

// In the listing the "total 8" line is untouched. Runs of blanks between columns become one, but
// the last column keeps its own double space ("a  b.txt") and the symlink arrow. A device line
// whose size field is "1,   3" comes back byte for byte. In the ps table only the COMMAND column
// keeps "/sbin/init  splash". In the docker-style table the header collapses but the row with an
// empty cell does not. A listing inside a diff hunk is left alone.
TEST(HeadroomText, ColumnPaddingGoesFromListingsAndNamesStayAsWritten) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"total 8\ndrwxr-xr-x  2 root root  4096 Dec 15 03:56 .\n-rw-r--r--  1 me   staff   120 Dec  1  2025 a  b.txt\n"
       "lrwxrwxrwx  1 root root     7 Jan  2 10:00 lib -> usr/lib\n",
       "total 8\ndrwxr-xr-x 2 root root 4096 Dec 15 03:56 .\n-rw-r--r-- 1 me staff 120 Dec 1 2025 a  b.txt\n"
       "lrwxrwxrwx 1 root root 7 Jan 2 10:00 lib -> usr/lib\n"},
      // device files carry "major, minor" in place of a size
      {"crw-rw-rw-  1 root root   1,   3 Dec 15 03:56 null", "crw-rw-rw-  1 root root   1,   3 Dec 15 03:56 null"},
      {"USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n"
       "root           1  0.0  0.1 167740 11904 ?        Ss   03:10   0:01 /sbin/init  splash\n",
       "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
       "root 1 0.0 0.1 167740 11904 ? Ss 03:10 0:01 /sbin/init  splash\n"},
      // an empty cell: the spacing says which column "Up" is in, so the row stays
      {"NAME      IMAGE     PORTS     STATUS    CREATED\nweb       nginx               Up        2h ago\n",
       "NAME IMAGE PORTS STATUS CREATED\nweb       nginx               Up        2h ago\n"},
      // a listing inside a diff hunk is the patch's text
      {"@@ -1 +1 @@\n--rw-r--r--  1 a b  1 Dec 1 10:00 x\n+-rw-r--r--  1 a b  2 Dec 1 10:00 x\n",
       "@@ -1 +1 @@\n--rw-r--r--  1 a b  1 Dec 1 10:00 x\n+-rw-r--r--  1 a b  2 Dec 1 10:00 x\n"},
  };
  // Each case's input goes through unpad_columns alone.
  for (const auto& c : cases) EXPECT_EQ(unpad_columns(c.in), c.out) << c.in;
}

// The expected outputs show two folds. Four identical "ok" lines become the first line plus
// "repeated 3 more times", and two identical lines are not folded. Lines that differ only in a
// timestamp keep the run's first and last line: four stamped lines give 1 + "2 similar lines
// omitted" + 1, and the last line keeps its own stamp. Lines differing in a position, a version or
// a counter are not folded, and neither are repeated lines inside a fenced block.
TEST(HeadroomText, FoldingTakesRepeatsAndTimestampsButNeverPositionsOrVersions) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"ok\nok\nok\nok\ndone\n", "ok\n[... previous line repeated 3 more times ...]\ndone\n"},
      {"ok\nok\ndone", "ok\nok\ndone"},
      {"2026-12-15 03:56:01 poll ok\n2026-12-15 03:56:02 poll ok\n2026-12-15 03:56:03.5 poll ok\n"
       "2026-12-15T03:57:00 poll ok\nend",
       "2026-12-15 03:56:01 poll ok\n[... 2 similar lines omitted ...]\n2026-12-15T03:57:00 poll ok\nend"},
      {"[09:00:01] tick\n[09:00:02] tick\n[09:00:03] tick\n[09:00:04] tick\n",
       "[09:00:01] tick\n[... 2 similar lines omitted ...]\n[09:00:04] tick\n"},
      // positions, versions and counts are what the lines say: all kept
      {"src/a.cpp:12:5: warning: unused\nsrc/a.cpp:13:5: warning: unused\nsrc/a.cpp:14:5: warning: unused\n"
       "src/a.cpp:15:5: warning: unused\n",
       "src/a.cpp:12:5: warning: unused\nsrc/a.cpp:13:5: warning: unused\nsrc/a.cpp:14:5: warning: unused\n"
       "src/a.cpp:15:5: warning: unused\n"},
      {"a.c:12:34: x\na.c:12:35: x\na.c:12:36: x\na.c:12:37: x",
       "a.c:12:34: x\na.c:12:35: x\na.c:12:36: x\na.c:12:37: x"},
      {"libfoo 1.2.3\nlibfoo 1.2.4\nlibfoo 1.3.0\nlibfoo 2.0.0\n",
       "libfoo 1.2.3\nlibfoo 1.2.4\nlibfoo 1.3.0\nlibfoo 2.0.0\n"},
      {"t=1 fetch 200\nt=2 fetch 200\nt=3 fetch 200\nt=10 fetch 200",
       "t=1 fetch 200\nt=2 fetch 200\nt=3 fetch 200\nt=10 fetch 200"},
      {"```\nx\nx\nx\nx\n```", "```\nx\nx\nx\nx\n```"},
  };
  // Each case's input goes through fold_repeated_lines alone.
  for (const auto& c : cases) EXPECT_EQ(fold_repeated_lines(c.in), c.out) << c.in;
}

TEST(HeadroomText, HeadAndTailKeepDiagnosticsAndSayWhatWasLeftOut) {
  std::string log;
  for (int i = 0; i < 400; ++i) {
    log += "[" + std::to_string(i) + "/400] Building CXX object src/x/file" + std::to_string(i) + ".cpp.o\n";
    if (i == 200)
      log +=
          "src/x/file200.cpp:42:13: error: 'bar' was not declared in this scope\n   42 |   bar();\n"
          "      |   ^~~\n";
  }
  // A 3000-byte budget splits into about 2000 bytes of head and 1000 of tail.
  std::string kept = keep_head_and_tail(log, 3000);
  // The limit is above 3000 because the kept error window and the markers come on top of the
  // budget.
  EXPECT_LT(kept.size(), 4000u);
  EXPECT_TRUE(kept.starts_with("[0/400]"));
  EXPECT_TRUE(kept.ends_with("[399/400] Building CXX object src/x/file399.cpp.o\n"));
  // The window is the line before the diagnostic (the [200/400] line), the diagnostic itself, and
  // the two lines after it (the source excerpt and the caret line). The leading newline checks the
  // error starts a line.
  for (const char* line : {"[200/400] Building CXX object src/x/file200.cpp.o\n",
                           "\nsrc/x/file200.cpp:42:13: error: 'bar' was not declared in this scope\n   42 |   bar();\n"
                           "      |   ^~~\n"})
    EXPECT_NE(kept.find(line), std::string::npos) << line;
  EXPECT_EQ(kept.find("[205/400]"), std::string::npos);
  // The marker states both a line count and a character count.
  EXPECT_NE(kept.find(" lines, "), std::string::npos);
  EXPECT_NE(kept.find(" characters omitted ...]"), std::string::npos);

  // Every line holds multi-byte characters, so a cut made on raw bytes would leave invalid UTF-8.
  std::string cjk;
  for (int i = 0; i < 400; ++i) cjk += "第" + std::to_string(i) + "行 日志内容\n";
  EXPECT_TRUE(base::utf8::is_valid(keep_head_and_tail(cjk, 600)));
  // A single 5000-byte line has no line ends to cut at. The three-byte character replaces three
  // 'x' bytes at offset 1000, which is two thirds of the 1500 budget, so the head cut falls on it.
  std::string one_line(5000, 'x');
  one_line.replace(1000, 3, "语");
  EXPECT_TRUE(base::utf8::is_valid(keep_head_and_tail(one_line, 1500)));
  // Text within the budget comes back as it was, with no marker.
  EXPECT_EQ(keep_head_and_tail("short", 600), "short");
}

// The positive lines cover each trigger the header lists: FAILED, error and Warning in any case,
// Traceback, a `file:line:` position, and a gtest failure line.
TEST(HeadroomText, DiagnosticLines) {
  for (const char* line : {"FAILED: src/a.o", "error: x", "Warning: y",
                           "Traceback (most recent call last):", "tests/t.py:12: in test_x", "[  FAILED  ] Suite.Case"})
    EXPECT_TRUE(is_diagnostic_line(line)) << line;
  // A progress percentage, a time of day and a dotted version must not count as diagnostics, even
  // though they hold colons or numbers.
  for (const char* line : {"[ 12%] Building CXX object a.o", "2026-12-15 03:56:01 ok", "version 1.2.3"})
    EXPECT_FALSE(is_diagnostic_line(line)) << line;
}

// Each positive line exercises one category from the states_failure description: severity words,
// errno names, "= -1", pytest "E " lines, non-zero exit codes and statuses, linker wording,
// container reasons, npm, make, TAP and the cross mark.
TEST(HeadroomText, FailureLines) {
  for (const char* line : {
           "Dec 15 03:57:12 host lumaro[4121]: FATAL out of file descriptors (1024 open), refusing connections",
           "PANIC:  could not write to file \"pg_wal/xlogtemp.88\"",
           "kernel: Out of memory: Killed process 4121 (lumaro)",
           "sudo: alice : permission denied",
           "<crit> disk quota reached",
           "lumaro[4121]: segfault at 0 ip 000055d3 sp 00007ffd error 4",
           "Timed out after 600 s waiting for the lock",
           "read timeout=30s",
           "Exception in thread \"main\" java.lang.NullPointerException",
           "openat(AT_FDCWD, \"/etc/app.conf\", O_RDONLY) = -1 ENOENT (No such file or directory)",
           "access(\"/srv\", W_OK) = -1",
           "connect(5, ...) EACCES",
           "E   decimal.InvalidOperation: [<class 'decimal.DivisionUndefined'>]",
           "E       assert 0 == 1",
           "Process finished with exit code 137",
           "+++ exited with 1 +++",
           "lumaro.service: Main process exited, code=exited, status=2/INVALIDARGUMENT",
           "exit_group(2)                           = ?",
           "{\"exit_code\": 3}",
           "Aborted (core dumped)",
           "main.cpp:(.text+0x1e): undefined reference to `lumaro::start()'",
           "collect2: ld returned 1 exit status",
           "Undefined symbols for architecture arm64:",
           "The command '/bin/sh -c make -j4' returned a non-zero code: 2",
           "    Reason:       OOMKilled",
           "npm ERR! code ELIFECYCLE",
           "make[2]: *** No rule to make target 'gen/proto.h', needed by 'all'.  Stop.",
           "not ok 3 - divides by zero",
           "    ✕ divides by zero (5 ms)",
       })
    EXPECT_TRUE(states_failure(line)) << line;
  // The negatives pair with the positives. They include exit code and status 0, "exceptional" and
  // "criterion", which only contain a trigger word, "= -10" rather than "= -1", "ok" without
  // "not", a check mark, "Reason: Completed", "undefined" without "reference" or "symbol", and a
  // make line without "***".
  for (const char* line : {
           "Process finished with exit code 0",
           "+++ exited with 0 +++",
           "lumaro.service: Main process exited, code=exited, status=0/SUCCESS",
           "GET /health status=200 in 3 ms",
           "Dec 15 03:56:01 host lumaro[4121]: request 17 served in 12 ms",
           "an exceptional result",
           "criterion 3 met",
           "prefetch = -10 pages",
           "Every test passed",
           "Elapsed: 3 s",
           "collect2: ld returned 0 exit status",
           "ok 3 - divides by zero",
           "    ✓ divides by zero (5 ms)",
           "    Reason:       Completed",
           "undefined behaviour sanitizer: on",
           "make[2]: Leaving directory '/src/build'",
       })
    EXPECT_FALSE(states_failure(line)) << line;
}

// Rows number 300 objects, and row 5's note is 9000 characters long, so it is a long string inside
// a long array. The wide object has 100 members and tests the member limit. The leading members
// carry a wide integer, 1.50 and escapes, which must come out as written.
TEST(HeadroomText, JsonCutFollowsTheStructureAndStillParses) {
  bj::array rows;
  for (int i = 0; i < 300; ++i)
    rows.push_back(bj::object{{"id", i}, {"note", std::string(i == 5 ? 9000 : 10, 'n')}, {"ok", true}});
  bj::object wide;
  for (int i = 0; i < 100; ++i) wide["k" + std::to_string(i)] = i;
  std::string text = R"({"big":12345678901234567890123,"price":1.50,"esc":"a\"b\\c\u00e9",)" +
                     std::string("\"rows\":") + bj::serialize(rows) + ",\"wide\":" + bj::serialize(wide) + "}";
  // The precondition that the input is well over the budget, so a cut must happen.
  ASSERT_GT(text.size(), 20000u);
  auto cut = cut_json(text, 4000);
  ASSERT_TRUE(cut);
  // In this case 4000 is a hard upper bound, unlike keep_head_and_tail's budget.
  EXPECT_LE(cut->size(), 4000u);
  boost::system::error_code ec;
  bj::value v = bj::parse(*cut, ec);
  ASSERT_FALSE(ec) << *cut;
  // What is kept is written as it was.
  EXPECT_NE(cut->find(R"("big":12345678901234567890123,"price":1.50,"esc":"a\"b\\c\u00e9")"), std::string::npos);
  const auto& kept_rows = v.as_object().at("rows").as_array();
  // The first and last rows survive: an array keeps its ends around the marker.
  EXPECT_EQ(kept_rows.front().as_object().at("id"), 0);
  EXPECT_EQ(kept_rows.back().as_object().at("id"), 299);
  EXPECT_NE(cut->find("items omitted ...]\""), std::string::npos);
  // The wide object is cut to its first members plus a marker member named "[...]".
  EXPECT_TRUE(v.as_object().at("wide").as_object().contains("[...]"));
  EXPECT_EQ(cut_json("not json", 10), std::nullopt);

  // A long string is cut on a character, never inside an escape.
  std::string escapes = "[\"" + std::string(3000, 'a');
  // Even i appends the character and odd i appends the escape, so the two kinds are evenly mixed.
  for (int i = 0; i < 2000; ++i) escapes += i % 2 ? "\\u00e9" : "語";
  escapes += "\"]";
  auto cut_escapes = cut_json(escapes, 1000);
  ASSERT_TRUE(cut_escapes);
  (void)bj::parse(*cut_escapes, ec);
  EXPECT_FALSE(ec) << *cut_escapes;
  EXPECT_TRUE(base::utf8::is_valid(*cut_escapes));
}

// A JSON tool output cut along its structure keeps its diagnostics: the
// failure lines of a long string (the cut one whole), the failing items of a
// long array and a failing member past an object's limit.
TEST(HeadroomText, JsonCutKeepsDiagnosticsWhereverTheyAre) {
  // 400 plain step lines. A strace ENOENT failure comes after step 250 and a pytest "E " line
  // after step 300, both deep in the part a cut drops.
  std::string log;
  for (int i = 0; i < 400; ++i) {
    log += "step " + std::to_string(i) + " done\n";
    if (i == 250) log += "openat(AT_FDCWD, \"/etc/lumaro.conf\", O_RDONLY) = -1 ENOENT (No such file)\n";
    if (i == 300) log += "E   decimal.InvalidOperation\n";
  }
  // This failure text opens stderr's first line, which is padded to over 1500 bytes, so the cut
  // point falls inside a failure line.
  const std::string straddling = "FATAL out of file descriptors, refusing connections";
  // 200 events with one failing message, at index 120, in the middle of the array.
  bj::array events;
  for (int i = 0; i < 200; ++i)
    events.push_back(bj::object{{"seq", i}, {"msg", i == 120 ? "worker killed by signal 9" : "tick"}});
  bj::object status;
  // 100 identical members, then unit99, the last one and past the member limit, is given a failure
  // status.
  for (int i = 0; i < 100; ++i) status["unit" + std::to_string(i)] = "running";
  status["unit99"] = "Main process exited, status=1";
  const std::string first_line = straddling + " " + std::string(1500, 'x');
  const bj::object doc{
      {"stdout", log}, {"stderr", first_line + "\n" + std::string(3000, 't')}, {"events", events}, {"units", status}};
  const std::string text = bj::serialize(doc);
  // Budget 3000, against an input of several thousand bytes.
  auto cut = cut_json(text, 3000);
  ASSERT_TRUE(cut);
  // Only half the input is checked, not 3000, because kept diagnostics and their markers can
  // exceed the budget.
  EXPECT_LT(cut->size(), text.size() / 2);
  boost::system::error_code ec;
  bj::value v = bj::parse(*cut, ec);
  ASSERT_FALSE(ec) << *cut;
  const auto& o = v.as_object();
  const std::string_view out = o.at("stdout").as_string();
  for (const char* line :
       {"openat(AT_FDCWD, \"/etc/lumaro.conf\", O_RDONLY) = -1 ENOENT (No such file)", "E   decimal.InvalidOperation"})
    EXPECT_NE(out.find("\n" + std::string(line) + "\n"), std::string_view::npos) << line << "\n" << out;
  // An ordinary line from the cut range is gone, and the next check finds the marker that replaced
  // it.
  EXPECT_EQ(out.find("step 200 done"), std::string_view::npos);
  EXPECT_NE(out.find(" characters omitted ...]"), std::string_view::npos);
  const std::string_view err = o.at("stderr").as_string();
  // The whole first line is kept up to its newline, and the marker comes right after it, even
  // though the cut point fell inside that line.
  EXPECT_TRUE(err.starts_with(first_line + "\n[... ")) << "the line the cut fell in, whole";
  EXPECT_NE(bj::serialize(o.at("events")).find("worker killed by signal 9"), std::string::npos);
  // The array was cut, yet the failing event at index 120 survived.
  EXPECT_LT(o.at("events").as_array().size(), 100u);
  // The failing last member is kept while the plain member before it is dropped.
  EXPECT_EQ(o.at("units").as_object().at("unit99"), "Main process exited, status=1");
  EXPECT_FALSE(o.at("units").as_object().contains("unit98"));
}

// A Messages-protocol conversation: a pretty JSON tool result and a log tool
// result early on, an image, a user question and a protected tail.
bj::array conversation() {
  // 150 rows pretty-printed with an indent of 4, so JSON compaction has white space to remove.
  bj::object big;
  bj::array rows;
  for (int i = 0; i < 150; ++i)
    rows.push_back(bj::object{{"id", i}, {"name", "item " + std::to_string(i)}, {"ok", true}});
  big["rows"] = rows;
  std::string log;
  for (int i = 0; i < 600; ++i) {
    log += "2026-03-01 09:00:" + std::to_string(i % 60) + " GET /health 200 in " + std::to_string(i) + "ms   \n";
    if (i == 300) log += "2026-03-01 09:05:00 ERROR upstream timeout on /health\n";
  }
  bj::array messages;
  // Message 0 carries a double space, three blank lines and trailing blanks, so it shows what the
  // user switch does.
  messages.push_back(bj::object{{"role", "user"}, {"content", "Please  look at the data.\n\n\n\nThanks   "}});
  // Message 1 is the assistant's two tool_use calls, whose ids the results in message 2 must still
  // match.
  messages.push_back(bj::object{
      {"role", "assistant"},
      {"content",
       bj::array{
           bj::object{{"type", "text"}, {"text", "Reading."}},
           bj::object{
               {"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read"}, {"input", bj::object{{"path", "a.json"}}}},
           bj::object{{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "logs"}, {"input", bj::object{}}}}}});
  // Message 2 holds a string result, a result given as a list of text blocks, and an image whose
  // data contains blanks that must not be touched.
  messages.push_back(bj::object{
      {"role", "user"},
      {"content",
       bj::array{
           bj::object{
               {"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", base::json::dump_indented(big, 4)}},
           bj::object{{"type", "tool_result"},
                      {"tool_use_id", "toolu_2"},
                      {"content", bj::array{bj::object{{"type", "text"}, {"text", log}}}}},
           bj::object{
               {"type", "image"},
               {"source", bj::object{{"type", "base64"}, {"media_type", "image/png"}, {"data", "AAAA    AAAA"}}}}}}});
  messages.push_back(bj::object{{"role", "assistant"}, {"content", "Noted."}});
  // Message 4 is the last message and the one protect_recent = 1 keeps.
  messages.push_back(bj::object{{"role", "user"}, {"content", "recent   \n\n\n\n  question"}});
  return messages;
}

// No target ratio, so only the lossless steps run. The transforms list must name exactly
// compaction and then whitespace, in that order. Both token counts must equal the estimator's
// counts of the list before and after.
TEST(HeadroomCompress, LosslessStepsKeepStructureAndTheProtectedTail) {
  auto in = conversation();
  CompressOptions o;
  o.protect_recent = 1;
  o.min_tokens = 100;
  auto out = compress(in, o);
  EXPECT_GT(out.tokens_saved, 0);
  EXPECT_EQ(out.tokens_before, token_counter::estimate_messages_tokens(in));
  EXPECT_EQ(out.tokens_after, token_counter::estimate_messages_tokens(out.messages));
  EXPECT_EQ(out.transforms, (std::vector<std::string>{std::string(JSON_COMPACT), std::string(WHITESPACE)}));

  // Message 2 is a user message but holds tool results, which are rewritten even with
  // compress_user_messages off.
  const auto& results = out.messages[2].as_object().at("content").as_array();
  // The JSON tool output means the same after compaction.
  EXPECT_EQ(bj::parse(results[0].as_object().at("content").as_string()),
            bj::parse(in[2].as_object().at("content").as_array()[0].as_object().at("content").as_string()));
  // The tool_use_id of each result and their order are unchanged.
  EXPECT_EQ(results[0].as_object().at("tool_use_id"), "toolu_1");
  EXPECT_EQ(results[1].as_object().at("tool_use_id"), "toolu_2");
  EXPECT_EQ(results[2], in[2].as_object().at("content").as_array()[2]) << "image block changed";
  EXPECT_EQ(out.messages[1], in[1]) << "assistant tool calls changed";
  // compress_user_messages defaults to false in CompressOptions, so plain user text passes through
  // as it came.
  EXPECT_EQ(out.messages[0], in[0]) << "user text changed without the user switch";
  EXPECT_EQ(out.messages[4], in[4]) << "protected message changed";
  // No target ratio: nothing lossy, every log line is still there.
  std::string_view log_out = results[1].as_object().at("content").as_array()[0].as_object().at("text").as_string();
  // 601 newlines: the 600 generated lines plus the ERROR line, so no line was folded or cut.
  EXPECT_EQ(std::count(log_out.begin(), log_out.end(), '\n'), 601);
  // The three trailing blanks are gone from every line.
  EXPECT_EQ(log_out.find("   \n"), std::string_view::npos);

  o.compress_user_messages = true;
  // With the switch on, trailing blanks go, but the inner double space and the blank lines stay.
  EXPECT_EQ(compress(in, o).messages[0].as_object().at("content"), "Please  look at the data.\n\n\n\nThanks");

  // Lossless steps change no information, so the protected tail takes them
  // too: a message must not change when it leaves the tail.
  o.protect_recent = 3;
  auto protected_out = compress(in, o);
  EXPECT_EQ(protected_out.messages[2], out.messages[2]);
}

// Runs three ratios, and 0.0 must still leave usable output rather than nothing. The transforms
// list grows by the structural JSON cut and the head/tail cut.
TEST(HeadroomCompress, LossyStepsCutEachOldToolOutputByItsOwnSize) {
  auto in = conversation();
  CompressOptions o;
  o.protect_recent = 1;
  o.min_tokens = 100;
  const auto& in_results = in[2].as_object().at("content").as_array();
  // The size of the compacted JSON, which is the base each cut is sized from.
  const std::size_t json_size = compact_json(in_results[0].as_object().at("content").as_string())->size();
  for (double ratio : {0.7, 0.3, 0.0}) {
    o.target_ratio = ratio;
    auto out = compress(in, o);
    EXPECT_EQ(out.transforms, (std::vector<std::string>{std::string(JSON_COMPACT), std::string(WHITESPACE),
                                                        std::string(JSON_CUT), std::string(HEAD_TAIL)}))
        << ratio;
    // The running count kept while cutting is the estimator's count of the
    // list that goes out (the log result is a list of blocks, counted whole).
    EXPECT_EQ(out.tokens_after, token_counter::estimate_messages_tokens(out.messages)) << ratio;
    ASSERT_EQ(out.messages.size(), in.size());
    const auto& results = out.messages[2].as_object().at("content").as_array();
    EXPECT_EQ(results[1].as_object().at("tool_use_id"), "toolu_2");
    std::string_view json = results[0].as_object().at("content").as_string();
    boost::system::error_code ec;
    (void)bj::parse(json, ec);
    EXPECT_FALSE(ec) << "the JSON result no longer parses at " << ratio;
    // The allowed size is ratio times the compacted size plus one, with a floor of 1500 bytes. At
    // 0.0 the bound is 1500, and at 0.3 it is 0.3 × json_size + 1 when that is larger.
    EXPECT_LE(json.size(), std::max<std::size_t>(1500, static_cast<std::size_t>(ratio * json_size) + 1)) << ratio;
    std::string_view log = results[1].as_object().at("content").as_array()[0].as_object().at("text").as_string();
    // The ERROR line from the middle of the log survives each cut, whole and between newlines.
    EXPECT_NE(log.find("\n2026-03-01 09:05:00 ERROR upstream timeout on /health\n"), std::string_view::npos) << ratio;
    EXPECT_NE(log.find(" characters omitted ...]"), std::string_view::npos) << ratio;
  }

  // Only old outputs are cut: inside the protected tail the same list takes
  // the lossless steps alone.
  o.protect_recent = 3;
  o.target_ratio = 0.3;
  auto recent = compress(in, o);
  o.target_ratio.reset();
  EXPECT_EQ(recent.messages, compress(in, o).messages);
}

// A threshold no conversation reaches. The list comes back equal, with zero saved, yet
// tokens_before is still counted.
TEST(HeadroomCompress, ShortListsComeBackUnchanged) {
  auto in = conversation();
  CompressOptions o;
  o.min_tokens = 1'000'000;
  auto out = compress(in, o);
  EXPECT_EQ(out.messages, in);
  EXPECT_EQ(out.tokens_saved, 0);
  EXPECT_GT(out.tokens_before, 0);
}

// Message by message, what goes out for a message is what goes out for it
// alone: the rest of the list, its total, the protected tail and a ratio
// change nothing, so every turn that resends it sends the same bytes.
TEST(HeadroomCompress, MessageByMessageEachFormDependsOnlyOnThatMessage) {
  auto in = conversation();
  // A few trailing blanks that normalisation could trim, on a message too short to reach the
  // threshold.
  in[3].as_object()["content"] = "Noted.   \n";  // a tiny saving, far below the threshold
  CompressOptions o;
  o.per_message = true;
  o.min_tokens = 100;
  // These preconditions put only message 2 at or above 100 estimated tokens, so only it may
  // change.
  ASSERT_GE(token_counter::estimate_message_tokens(in[2]), 100);
  for (std::size_t i : {0u, 1u, 3u, 4u}) ASSERT_LT(token_counter::estimate_message_tokens(in[i]), 100) << i;

  auto out = compress(in, o);
  EXPECT_EQ(out.tokens_after, token_counter::estimate_messages_tokens(out.messages));
  EXPECT_NE(out.messages[2], in[2]);
  for (std::size_t i : {0u, 1u, 3u, 4u}) EXPECT_EQ(out.messages[i], in[i]) << i;
  struct Variant {
    const char* name;
    std::int64_t protect_recent;
    std::optional<double> ratio;
  } variants[] = {{"no tail", 0, std::nullopt}, {"all in the tail", 5, std::nullopt}, {"a ratio", 1, 0.3}};
  for (const auto& v : variants) {
    o.protect_recent = v.protect_recent;
    o.target_ratio = v.ratio;
    auto other = compress(in, o);
    for (std::size_t i = 0; i < in.size(); ++i) {
      // The comparison is on serialised bytes, which is what a provider's prompt cache sees, and
      // each message is also compressed alone in a one-element list.
      EXPECT_EQ(bj::serialize(other.messages[i]), bj::serialize(out.messages[i])) << v.name << " " << i;
      EXPECT_EQ(bj::serialize(compress(bj::array{in[i]}, o).messages[0]), bj::serialize(out.messages[i]))
          << v.name << " alone " << i;
    }
  }

  // Trimming two blanks takes this text under 100 characters, where it is
  // estimated as prose (/3.5) instead of lines (/3.8): 26 tokens become 28.
  std::string lines = std::string(30, 'a') + "  \n" + std::string(32, 'b') + "\n" + std::string(34, 'c') + "\n";
  // The lengths are 30 + 2 + 1, 32 + 1 and 34 + 1, which make 101. Trimming the two blanks leaves
  // 99.
  ASSERT_EQ(lines.size(), 101u);
  ASSERT_GT(token_counter::estimate_tokens(normalize_whitespace(lines)), token_counter::estimate_tokens(lines));
  bj::array grows{bj::object{{"role", "assistant"}, {"content", lines}}};
  // A threshold of 1, so the size limit is not what keeps this message unchanged.
  o.min_tokens = 1;
  auto kept = compress(grows, o);
  // The trimmed form would be estimated larger, so the message is kept as it came and no transform
  // is recorded.
  EXPECT_EQ(kept.messages, grows);
  EXPECT_EQ(kept.tokens_saved, 0);
  EXPECT_TRUE(kept.transforms.empty());
}

// Agents put their cache marker on the newest tool result, inside its
// content list or on the block itself, and move it every turn: near the
// threshold, the form of the message must not depend on where it is.
TEST(HeadroomCompress, CacheMarkerInsideAToolResultDoesNotDecideTheForm) {
  std::string text;
  // 60 lines with padding inside and trailing blanks, so whitespace normalisation changes the
  // text.
  for (int i = 0; i < 60; ++i) text += "row " + std::to_string(i) + "   value   \n";
  const bj::object marker{{"type", "ephemeral"}};
  // Builds the same one-message list with the cache marker either on the inner text block or on
  // the tool_result block.
  auto message = [&](bool inside) {
    bj::object inner{{"type", "text"}, {"text", text}};
    bj::object result{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}};
    if (inside) inner["cache_control"] = marker;
    result["content"] = bj::array{inner};
    if (!inside) result["cache_control"] = marker;
    return bj::array{bj::object{{"role", "user"}, {"content", bj::array{result}}}};
  };
  const bj::array inside = message(true), outside = message(false);
  const std::int64_t bare = token_counter::estimate_messages_tokens(outside);
  const std::int64_t marked = token_counter::estimate_messages_tokens(inside);
  // This precondition shows the marker inside the block raises the list's estimate above the bare
  // count.
  ASSERT_GT(marked, bare) << "the marker inside is counted by the list's estimate";
  auto text_of = [](const bj::array& out) {
    const auto& result = out[0].as_object().at("content").as_array()[0].as_object();
    return std::string(result.at("content").as_array()[0].as_object().at("text").as_string());
  };
  // Thresholds around both counts. With bare + 1 to marked, the marked list's own estimate would
  // reach the threshold but the bare one would not.
  for (std::int64_t threshold : {bare - 1, bare, bare + 1, marked, marked + 1}) {
    SCOPED_TRACE(threshold);
    CompressOptions o;
    o.per_message = true;
    o.min_tokens = threshold;
    auto with_inside = compress(inside, o), with_outside = compress(outside, o);
    EXPECT_EQ(text_of(with_inside.messages), text_of(with_outside.messages));
    // The text stays raw exactly when the threshold exceeds the bare count, for both placements.
    // At bare + 1 the inside-marker list stays raw even though its own estimate reaches that
    // threshold.
    EXPECT_EQ(text_of(with_outside.messages) == text, threshold > bare) << "rewritten exactly from the threshold on";
    // The marker stays where the agent put it.
    EXPECT_EQ(with_inside.messages[0]
                  .as_object()
                  .at("content")
                  .as_array()[0]
                  .as_object()
                  .at("content")
                  .as_array()[0]
                  .as_object()
                  .at("cache_control"),
              marker);
  }
}

// Old tool outputs of four kinds, each with its failure lines in the part
// a lossy profile cuts: every profile keeps every one of them.
TEST(HeadroomCompress, LossyProfilesKeepEveryLineThatStatesAFailure) {
  // Each output kind has a noise line generator (captureless lambdas convert to the function
  // pointer) and the failure lines that must survive.
  struct Output {
    const char* name;
    std::string (*noise)(int);
    std::vector<std::string> failures;
  } outputs[] = {
      {"journal",
       [](int i) { return fmt::format("Dec 15 03:56:{:02} host lumaro[4121]: request {} served in 12 ms", i % 60, i); },
       {"Dec 15 03:57:12 host lumaro[4121]: FATAL out of file descriptors (1024 open), refusing connections",
        // the same line at other times is still each its own failure
        "Dec 15 03:57:20 host lumaro[4121]: accept: EMFILE (Too many open files)",
        "Dec 15 03:57:21 host lumaro[4121]: accept: EMFILE (Too many open files)",
        "Dec 15 03:57:22 host lumaro[4121]: accept: EMFILE (Too many open files)",
        "Dec 15 03:57:23 host lumaro[4121]: accept: EMFILE (Too many open files)",
        "Dec 15 03:57:24 host kernel: Out of memory: Killed process 4121 (lumaro)",
        "Dec 15 03:57:25 host systemd[1]: lumaro.service: Main process exited, code=killed, status=9/KILL"}},
      {"strace",
       [](int i) { return fmt::format("read(3, \"chunk {}\", 4096) = 4096", i); },
       {"openat(AT_FDCWD, \"/usr/lib/x86_64-linux-gnu/libssl.so.3\", O_RDONLY|O_CLOEXEC) = -1 ENOENT (No such "
        "file or directory)",
        "openat(AT_FDCWD, \"/etc/lumaro/conf.d\", O_RDONLY|O_DIRECTORY) = -1 EACCES (Permission denied)",
        "connect(5, {sa_family=AF_INET, sin_port=htons(5432)}, 16) = -1 ECONNREFUSED (Connection refused)",
        "+++ exited with 1 +++"}},
      {"pytest",
       [](int i) { return fmt::format("tests/test_money.py::test_case_{} PASSED", i); },
       {"E   decimal.InvalidOperation: [<class 'decimal.DivisionUndefined'>]",
        "E       assert Money('0') == Money('1')",
        "FAILED tests/test_money.py::test_divide - decimal.InvalidOperation"}},
      {"build log",
       [](int i) { return fmt::format("[{}/400] Building CXX object src/net/file{}.cpp.o", i, i); },
       {"c++: fatal: Killed signal terminated program cc1plus", "ld terminated with signal 9 [Killed]",
        "Segmentation fault (core dumped)", "Process finished with exit code 137"}},
      {"compilers",
       [](int i) { return fmt::format("   Compiling lumaro-net{} v0.{}.0 (/src/net{})", i, i % 9, i); },
       {"src/money.rs:42:13: error[E0425]: cannot find value `rate` in this scope",
        "./money.go:12:2: undefined: Decimal", "src/money.ts(12,5): error TS2304: Cannot find name 'rate'.",
        "cc1plus: all warnings being treated as errors"}},
      {"linkers",
       [](int i) { return fmt::format("[{}/400] Linking CXX executable bin/tool{}", i, i); },
       {"main.cpp:(.text+0x1e): undefined reference to `lumaro::start()'",
        "/usr/bin/ld: net.o:(.bss+0x0): multiple definition of `g_fd'; main.o:(.bss+0x0): first defined here",
        "/usr/bin/ld: cannot find -lssl3: No such file or directory", "collect2: ld returned 1 exit status",
        "Undefined symbols for architecture arm64:", "ld.lld: error: undefined symbol: lumaro::start()"}},
      {"container and CI runners",
       [](int i) { return fmt::format("#{} [stage-1 {}/9] COPY src/ /app/src/ 0.{}s done", i, i % 9 + 1, i % 10); },
       {"The command '/bin/sh -c make -j4' returned a non-zero code: 2",
        "ERROR: process \"/bin/sh -c make\" did not complete successfully: exit code: 2", "    Reason:       OOMKilled",
        "web-7d9f8b6c5-x2x4q   0/1     CrashLoopBackOff   5 (32s ago)   4m",
        "##[error]Process completed with exit code 1.", "npm ERR! code ELIFECYCLE",
        "make[2]: *** No rule to make target 'gen/proto.h', needed by 'all'.  Stop.",
        "bash: line 1: cmake: command not found"}},
      {"test runners",
       [](int i) { return fmt::format("test money::tests::case_{} ... ok", i); },
       {"test money::tests::divides_by_zero ... FAILED",
        "thread 'money::tests::divides_by_zero' panicked at src/money.rs:42:9:", "--- FAIL: TestDivide (0.00s)",
        "[  FAILED  ] MoneyTest.DividesByZero (0 ms)", "not ok 3 - divides by zero", "    ✕ divides by zero (5 ms)",
        "Tests run: 12, Failures: 1, Errors: 0, Skipped: 0"}},
  };
  for (const auto& output : outputs) {
    // Failure lines sit just past the middle, inside what every lossy
    // profile leaves out, with noise between them so each survives on its
    // own account.
    std::string text;
    // 120 noise lines first. Each failure is followed by three noise lines numbered from 1000 +
    // 3k, which keeps failures apart and breaks up runs the folding step could merge. The
    // journal's EMFILE lines differ only in their times and must still stay.
    for (int i = 0; i < 120; ++i) text += output.noise(i) + "\n";
    for (std::size_t k = 0; k < output.failures.size(); ++k)
      text += output.failures[k] + "\n" + output.noise(1000 + static_cast<int>(k) * 3) + "\n" +
              output.noise(1001 + static_cast<int>(k) * 3) + "\n" + output.noise(1002 + static_cast<int>(k) * 3) + "\n";
    // 80 more noise lines, so the failures sit just past the middle.
    for (int i = 120; i < 200; ++i) text += output.noise(i) + "\n";
    bj::array messages{
        bj::object{{"role", "user"}, {"content", "Why did it stop?"}},
        bj::object{{"role", "assistant"},
                   {"content", bj::array{bj::object{{"type", "tool_use"},
                                                    {"id", "toolu_1"},
                                                    {"name", "run"},
                                                    {"input", bj::object{{"command", output.name}}}}}}},
        bj::object{
            {"role", "user"},
            {"content", bj::array{bj::object{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", text}}}}},
        bj::object{{"role", "assistant"}, {"content", "Looking."}},
        bj::object{{"role", "user"}, {"content", "And now?"}},
    };
    // builtin_profiles() supplies the ratios. The "off" profile is skipped.
    for (const auto& profile : builtin_profiles()) {
      if (profile.id == "off") continue;
      SCOPED_TRACE(std::string(output.name) + " / " + profile.id);
      CompressOptions o;
      o.protect_recent = 1;
      o.min_tokens = 100;
      // A profile without a ratio leaves only the lossless steps.
      o.target_ratio = profile.target_ratio;
      auto out = compress(messages, o);
      std::string kept(out.messages[2].as_object().at("content").as_array()[0].as_object().at("content").as_string());
      if (profile.target_ratio) {
        EXPECT_NE(kept.find(" characters omitted ...]"), std::string::npos) << "nothing was cut";
        // noise(130) lies in the final block, in the part any lossy cut drops, so its absence
        // shows a cut happened.
        EXPECT_EQ(kept.find("\n" + output.noise(130) + "\n"), std::string::npos) << "nothing was cut";
      }
      // Every failure line must be present whole, between newlines, whatever the profile.
      for (const auto& line : output.failures) EXPECT_NE(kept.find("\n" + line + "\n"), std::string::npos) << line;
    }
  }
}

// Covers three image_url forms, detail "high", no detail and "low", plus an Anthropic image block
// that has a source and no detail.
TEST(HeadroomImages, HighAndAutoDetailAreLoweredAndAnthropicImagesKept) {
  auto in = *base::json::parse(R"([{"role":"user","content":[
      {"type":"image_url","image_url":{"url":"u1","detail":"high"}},
      {"type":"image_url","image_url":{"url":"u2"}},
      {"type":"image_url","image_url":{"url":"u3","detail":"low"}},
      {"type":"image","source":{"type":"base64","data":"x"}}]}])");
  EXPECT_TRUE(has_images(in.as_array()));
  // With "openai" as the provider, all three image_url parts must come out at "low".
  auto out = lower_image_detail(in.as_array(), "openai");
  const auto& parts = out[0].as_object().at("content").as_array();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(parts[i].as_object().at("image_url").as_object().at("detail"), "low");
  // The Anthropic block is compared whole, so its source must not have changed.
  EXPECT_EQ(parts[3], in.as_array()[0].as_object().at("content").as_array()[3]);
  // A list whose content is a plain string has no image parts.
  EXPECT_FALSE(has_images(*base::json::parse(R"([{"role":"user","content":"text"}])")->if_array()));
}

}  // namespace
}  // namespace lumaro::compress::headroom
