#include "base/json.h"
#include "base/crypto.h"
#include "base/json_digest.h"
#include "base/json_truth.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace lumaro::base::json {
namespace {

TEST(JsonDump, FloatsPrintLikePython) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0.0, "0.0"},          {3.14, "3.14"},   {1e-05, "1e-05"},
      {0.0001, "0.0001"},    {1e16, "1e+16"},  {1e15, "1000000000000000.0"},
      {-2.5, "-2.5"},        {123.0, "123.0"}, {0.1 + 0.2, "0.30000000000000004"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.in), c.out) << c.in;
}

TEST(JsonDump, StylesKeepMemberOrderAndSeparators) {
  bj::value v = bj::parse(R"({"b":1,"a":[1,2.5,"x"],"c":{"d":null,"e":true}})");
  EXPECT_EQ(dump(v), R"({"b":1,"a":[1,2.5,"x"],"c":{"d":null,"e":true}})");
  EXPECT_EQ(dump_python(v), R"({"b": 1, "a": [1, 2.5, "x"], "c": {"d": null, "e": true}})");
  EXPECT_EQ(dump_indented(bj::parse(R"({"a":[1],"b":{}})")), "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}");
}

TEST(JsonDump, AsciiEscapingOfNonAscii) {
  bj::value v = bj::string("岚舟 😀\n\x01");
  EXPECT_EQ(dump_python(v, true), R"("\u5c9a\u821f \ud83d\ude00\n\u0001")");
  EXPECT_EQ(dump(v), "\"岚舟 😀\\n\\u0001\"");
}

// A string, and how the compact and the ASCII-escaping dumps write it.
struct Escaped {
  std::string in;
  const char* compact;
  const char* ascii;
};

// Every byte that needs escaping, placed at each position of a run of plain
// text: the bulk copy before and after it must neither drop nor repeat bytes.
TEST(JsonDump, EscapesAtEveryPositionOfARun) {
  const Escaped cases[] = {
      {"\"", R"(\")", R"(\")"},
      {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},
      {"\t", R"(\t)", R"(\t)"},
      {"\b", R"(\b)", R"(\b)"},
      {"\f", R"(\f)", R"(\f)"},
      {"\r", R"(\r)", R"(\r)"},
      {std::string(1, '\0'), R"(\u0000)", R"(\u0000)"},
      {"\x1f", R"(\u001f)", R"(\u001f)"},
      {"\x7f", "\x7f", R"(\u007f)"},
      {"é", "é", R"(\u00e9)"},
      {"岚", "岚", R"(\u5c9a)"},
      {"😀", "😀", R"(\ud83d\ude00)"},
      {"\"\n", R"(\"\n)", R"(\"\n)"},
  };
  // Longer than a machine word; holds the neighbours of escaped bytes (space, ~, !, #, [, ]).
  const std::string plain = "abc defghij~klmnopqr!stuvwxyz#0123[456]789";
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string in = plain.substr(0, at) + c.in + plain.substr(at);
      const std::string head = "\"" + plain.substr(0, at);
      const std::string tail = plain.substr(at) + "\"";
      EXPECT_EQ(dump(bj::string(in)), head + c.compact + tail) << c.compact << " at " << at;
      EXPECT_EQ(dump_python(bj::string(in), true), head + c.ascii + tail) << c.ascii << " at " << at;
    }
  }
}

// Escaped text is written through a buffer of a few hundred bytes: runs of
// plain text that end at, just before and just past its end, and runs
// longer than it, each followed by an escape, come out whole and in order.
TEST(JsonDump, RunsAndEscapesAcrossTheWriteBuffer) {
  const Escaped escapes[] = {
      {"\n", R"(\n)", R"(\n)"},
      {"\x01", R"(\u0001)", R"(\u0001)"},
      {"😀", "😀", R"(\ud83d\ude00)"},
  };
  for (const auto& e : escapes) {
    for (std::size_t run : {0, 1, 7, 250, 480, 490, 495, 498, 499, 500, 501, 502, 505, 510, 511, 512, 513, 1500}) {
      const std::string plain(run, 'a');
      std::string in, compact = "\"", ascii = "\"";
      for (int k = 0; k < 5; ++k) {
        in += plain + e.in;
        compact += plain + e.compact;
        ascii += plain + e.ascii;
      }
      EXPECT_EQ(dump(bj::string(in)), compact + "\"") << e.ascii << " after runs of " << run;
      EXPECT_EQ(dump_python(bj::string(in), true), ascii + "\"") << e.ascii << " after runs of " << run;
    }
  }
}

// A string written a piece at a time, split at any byte (inside an escape's
// source, inside a multi-byte character), joins to what the dump writes.
TEST(JsonDump, AStringWrittenInPiecesIsTheDumpsString) {
  const std::string text = "a\"b\\c\nd\x01é😀\t\"";
  const std::string whole = dump(bj::string(text));
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
      std::string out = "\"";
      append_string_inside(out, std::string_view(text).substr(0, cut));
      append_string_inside(out, std::string_view(text).substr(cut, cut2 - cut));
      append_string_inside(out, std::string_view(text).substr(cut2));
      out += '"';
      ASSERT_EQ(out, whole) << "cut at " << cut << " and " << cut2;
    }
  }
}

// Bytes that are not UTF-8 pass through the compact dump unchanged and
// become U+FFFD, one per byte, when escaped to ASCII.
TEST(JsonDump, InvalidUtf8UnderAsciiEscaping) {
  struct Case {
    std::string in;
    const char* ascii;
  };
  const Case cases[] = {
      {"\x80", R"("\ufffd")"},              // stray continuation byte
      {"a\xe5\xb2", R"("a\ufffd\ufffd")"},  // sequence cut at the end
      {"\xc3"
       "A",
       R"("\ufffdA")"},                             // lead byte without its continuation
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},  // four-byte lead, three bytes left
      {"\xed\xa0\x80", R"("\ud800")"},              // an encoded surrogate keeps its value
      {"x\xc3\xa9\x80y", R"("x\u00e9\ufffdy")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_python(bj::string(c.in), true), c.ascii) << c.ascii;
    EXPECT_EQ(dump(bj::string(c.in)), "\"" + c.in + "\"") << c.ascii;
  }
}

TEST(JsonDump, KeysAndIntegersAtTheirLimits) {
  bj::object o;
  o["k\"\xc3\xa9"] = std::numeric_limits<std::int64_t>::min();
  o["u"] = std::numeric_limits<std::uint64_t>::max();
  o["z"] = 0;
  o["n"] = -7;
  EXPECT_EQ(dump(o), "{\"k\\\"\xc3\xa9\":-9223372036854775808,\"u\":18446744073709551615,\"z\":0,\"n\":-7}");
  EXPECT_EQ(dump_python(o, true), R"({"k\"\u00e9": -9223372036854775808, "u": 18446744073709551615, "z": 0, "n": -7})");
  EXPECT_EQ(dump_indented(bj::parse(R"({"a":{"b":[true,false,null]}})"), 1),
            "{\n \"a\": {\n  \"b\": [\n   true,\n   false,\n   null\n  ]\n }\n}");
}

// A body of the size agents send reads back as the same value in every style.
// Code and tool output escape about a byte in ten; their text is written
// into one allocation, not copied to grow near its end.
TEST(JsonDump, CodeWithEscapesIsWrittenIntoOneAllocation) {
  std::string listing;
  for (int i = 0; i < 2000; ++i) listing += std::to_string(i) + "\t  if (!ok) return fail(\"bad: \" + text);\n";
  const bj::object body{{"content", listing}, {"more", bj::array{listing, listing}}};
  const std::string text = dump(body);
  ASSERT_GT(text.size(), 3 * listing.size() + 3 * listing.size() / 20);  // the escapes are there
  EXPECT_LT(text.capacity(), text.size() + text.size() / 4);
}

// Sized from the text the object was parsed from, whatever that size says
// (0: not known), the output is the same.
TEST(JsonDump, AnObjectSizedFromItsTextWritesTheSame) {
  const bj::object body =
      bj::parse(R"({"model":"m","messages":[{"role":"user","content":"a \"b\"\n\u00e9"}]})").as_object();
  const std::string whole = dump(body);
  for (std::size_t text_size : {std::size_t{0}, std::size_t{1}, whole.size(), 10 * whole.size()})
    EXPECT_EQ(dump(body, text_size), whole) << text_size;
}

TEST(JsonDump, LargeBodyRoundTrips) {
  bj::array messages;
  for (int i = 0; i < 200; ++i) {
    bj::object m;
    m["role"] = i % 2 ? "assistant" : "user";
    m["content"] = "line " + std::to_string(i) + "\n\t\"quoted\" \\ 岚舟 😀 " + std::string(300, 'x');
    m["n"] = i * 1.5;
    messages.push_back(std::move(m));
  }
  const bj::value body = bj::object{{"model", "m"}, {"messages", std::move(messages)}};
  for (const std::string& text :
       {dump(body), dump_python(body, true), dump_python(body, false), dump_indented(body, 4)})
    EXPECT_EQ(bj::parse(text), body);
  // An object or array written as it stands reads as the same text as the
  // value made from it.
  EXPECT_EQ(dump(body.get_object()), dump(body));
  EXPECT_EQ(dump(body.at("messages").get_array()), dump(body.at("messages")));
  EXPECT_EQ(dump(bj::object{}), "{}");
  EXPECT_EQ(dump(bj::array{}), "[]");
}

}  // namespace
}  // namespace lumaro::base::json

TEST(JsonDigest, SortedDigestIsTheHashOfTheSortedPythonStyleText) {
  namespace bj = boost::json;
  // Nested objects in both orders, non-ASCII, and a value longer than the
  // hasher's buffer so that both of its paths are taken.
  std::string long_text(40 * 1024, 'x');
  bj::value written =
      bj::parse(R"([{"role":"user","content":[{"type":"text","text":"岚舟"}],"n":1.5},{"z":{"b":1,"a":[true,null]}}])");
  written.as_array().push_back(bj::string(long_text));
  bj::value reordered =
      bj::parse(R"([{"n":1.5,"content":[{"text":"岚舟","type":"text"}],"role":"user"},{"z":{"a":[true,null],"b":1}}])");
  reordered.as_array().push_back(bj::string(long_text));
  const std::string text = R"([{"content": [{"text": "岚舟", "type": "text"}], "n": 1.5, "role": "user"}, )"
                           R"({"z": {"a": [true, null], "b": 1}}, ")" +
                           long_text + "\"]";
  EXPECT_EQ(lumaro::base::json::sorted_sha256_hex(written.as_array()), lumaro::base::crypto::sha256_hex(text));
  EXPECT_EQ(lumaro::base::json::sorted_sha256_hex(reordered), lumaro::base::crypto::sha256_hex(text));
  EXPECT_NE(lumaro::base::json::sorted_sha256_hex(bj::value(bj::array{1, 2})),
            lumaro::base::json::sorted_sha256_hex(bj::value(bj::array{2, 1})));
}

namespace lumaro::base::json {
namespace {

// Deeply nested text parses up to the depth limit; deeper text is refused
// without overflowing the stack, and what parses dumps back whole.
TEST(JsonParse, NestingUpToTheDepthLimit) {
  auto nested = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "[" : "{\"a\":";
    text += "1";
    for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "]" : "}";
    return text;
  };
  struct Case {
    std::size_t depth;
    bool parses;
  } cases[] = {{33, true}, {500, true}, {MAX_PARSE_DEPTH, true}, {MAX_PARSE_DEPTH + 1, false}, {10'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string text = nested(c.depth);
    auto parsed = parse_object(text);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (parsed) {
      EXPECT_EQ(dump(*parsed), text);
    }
  }
}

// A name given twice is read apart by readers; parse() keeps the last.
TEST(JsonParse, RepeatedKeysAreFoundAtEveryDepth) {
  struct Case {
    const char* text;
    bool repeated;
  } cases[] = {
      {R"({"a": 1, "b": {"a": 2}, "c": [{"a": 3}, {"a": 4}]})", false},
      {R"({"a": 1, "a": 2})", true},
      {R"({"x": [{"env": {"k": 1, "k": 2}}]})", true},
      {R"({"a": 1, "\u0061": 2})", true},
      {R"({"a": 1, "a": )", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_repeated_keys(c.text), c.repeated) << c.text;
  EXPECT_EQ(dump(*parse(R"({"a": 1, "a": 2})")), R"({"a":2})");
}

// The two readings of a setting differ on words: Python's truth takes any
// non-empty text, a yes/no setting only the yes words.
TEST(JsonTruth, PythonTruthAndYesWordsDifferOnWords) {
  struct Case {
    const char* json;
    bool truthy;
    bool affirmative;
  };
  const Case cases[] = {
      {"null", false, false},  {"true", true, true},     {"false", false, false},   {"0", false, false},
      {"2", true, true},       {"0.0", false, false},    {"\"\"", false, false},    {"\"false\"", true, false},
      {"\"no\"", true, false}, {"\"off\"", true, false}, {"\" Yes \"", true, true}, {"\"ON\"", true, true},
      {"\"1\"", true, true},   {"[]", false, false},     {"[0]", true, false},      {"{}", false, false},
  };
  for (const auto& c : cases) {
    const bj::value v = boost::json::parse(c.json);
    EXPECT_EQ(is_truthy(v), c.truthy) << c.json;
    EXPECT_EQ(is_affirmative(v), c.affirmative) << c.json;
  }
}

}  // namespace
}  // namespace lumaro::base::json
