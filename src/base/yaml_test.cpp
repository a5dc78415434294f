/*
 * Covers the YAML reader and writer in base/yaml. It checks YAML 1.1 typing of plain scalars,
 * special floats, key order with duplicate keys, anchors and merges, which texts other readers may
 * read differently, empty documents, and error messages with line, column and path. It checks that
 * values and tricky strings survive dump then load, the exact block layout dump writes,
 * scalar-preserving loads, lists at the key's column, and the layout-keeping writer.
 */
#include "base/yaml.h"

#include "base/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/json.h"

namespace lumaro::base::yaml {
namespace {

namespace bj = boost::json;

// A scalar is typed by putting it as the value of key v in a one-line mapping, so each case parses
// like a value in a real file.
bj::value scalar_of(const std::string& text) { return load("v: " + text).as_object().at("v"); }

TEST(YamlLoad, PlainScalarsAreTypedLikeYaml11) {
  struct Case {
    const char* text;
    const char* json;  // expected value as JSON
  };
  // Only the all-lower, capitalised and all-upper spellings count as keywords, so nULL and tRue
  // stay strings. 017 is octal (15) while 08 stays a string, since 8 is not an octal digit. 1:30
  // is base 60 (1×60+30 = 90). Quoting or !!str keeps text, and !!int or !!float forces the type.
  const Case cases[] = {
      {"~", "null"},
      {"null", "null"},
      {"Null", "null"},
      {"NULL", "null"},
      {"", "null"},
      {"true", "true"},
      {"False", "false"},
      {"YES", "true"},
      {"no", "false"},
      {"On", "true"},
      {"off", "false"},
      {"nULL", "\"nULL\""},
      {"tRue", "\"tRue\""},
      {"y", "\"y\""},
      {"42", "42"},
      {"-17", "-17"},
      {"+5", "5"},
      {"1_000", "1000"},
      {"0x1F", "31"},
      {"0o17", "15"},
      {"017", "15"},
      {"0b101", "5"},
      {"0", "0"},
      {"1:30", "90"},
      {"08", "\"08\""},
      {"0x", "\"0x\""},
      {"1.5", "1.5"},
      {"1e3", "1000.0"},
      {"1.5e+3", "1500.0"},
      {"-2.5E-1", "-0.25"},
      {".5", "0.5"},
      {"1.", "1.0"},
      {"1_0.2_5", "10.25"},
      {"1e", "\"1e\""},
      {"e3", "\"e3\""},
      {"1.2.3", "\"1.2.3\""},
      {"12abc", "\"12abc\""},
      {"a:b", "\"a:b\""},
      {"hello world", "\"hello world\""},
      {"9223372036854775807", "9223372036854775807"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"2024-01-31", "\"2024-01-31\""},
      {"'42'", "\"42\""},
      {"\"true\"", "\"true\""},
      {"'null'", "\"null\""},
      {"''", "\"\""},
      {"!!str 42", "\"42\""},
      {"!!int \"7\"", "7"},
      {"!!float 1", "1.0"},
      {"!!str", "\"\""},
      {"|\n  a\n  b\n", "\"a\\nb\\n\""},
  };
  // Each expectation is written as JSON, so the number types are compared too: 1e3 must come back
  // as the double 1000.0, not the integer 1000.
  for (const auto& c : cases) {
    EXPECT_EQ(scalar_of(c.text), bj::parse(c.json)) << "for: " << c.text;
  }
}

// Only the dotted forms are special: -.nan with a sign and bare inf stay strings. NaN is checked
// with isnan because it never compares equal.
TEST(YamlLoad, SpecialFloats) {
  EXPECT_EQ(scalar_of(".inf").as_double(), INFINITY);
  EXPECT_EQ(scalar_of("-.Inf").as_double(), -INFINITY);
  EXPECT_TRUE(std::isnan(scalar_of(".NaN").as_double()));
  EXPECT_TRUE(scalar_of("-.nan").is_string());
  EXPECT_TRUE(scalar_of("inf").is_string());
}

TEST(YamlLoad, MappingsKeepOrderAndLaterDuplicateWinsInPlace) {
  // The later zeta: 3 replaces the value but keeps the first zeta's place at the front; the nested
  // mapping keeps b before a.
  const bj::value v = load("zeta: 1\nalpha: 2\nmid:\n  b: x\n  a: y\nzeta: 3\n");
  EXPECT_EQ(json::dump(v), R"({"zeta":3,"alpha":2,"mid":{"b":"x","a":"y"}})");
}

TEST(YamlLoad, NestedStructuresAnchorsAndMerges) {
  const bj::value v = load(R"(
base: &base {host: 127.0.0.1, port: 8788}
other: &other {port: 1, extra: true}
svc:
  <<: [*base, *other]
  port: 9000
list:
  - *base
  - [a, 'b', 3]
  - {}
  - []
)");
  // Merged maps later in the list come first; the earlier one's values win.
  EXPECT_EQ(json::dump(v.at("svc")), R"({"port":9000,"extra":true,"host":"127.0.0.1"})");
  // Aliases inside a list expand to copies of the anchored mapping, and empty flow collections
  // stay empty.
  EXPECT_EQ(json::dump(v.at("list")), R"([{"host":"127.0.0.1","port":8788},["a","b",3],{},[]])");
}

// What other readers may read otherwise than load() does: a key given
// twice (at any depth, in any spelling load reads alike), an anchor, an
// alias, a merge key, an explicit tag; and a text that does not parse.
TEST(YamlLoad, ReaderDependentTexts) {
  // dependent is true for texts whose value could differ between YAML readers, so code that needs
  // a faithful rewrite can treat them with care.
  struct Case {
    const char* text;
    bool dependent;
  } cases[] = {
      {"a: 1\nb: {a: 2}\nc:\n  - a: 3\n  - a: 4\nd: 'q'\ne: \"x\"\nf: [1, '2']\ng: |\n  text\n", false},
      {"# only comments\n", false},
      {"- a\n- a\n", false},
      {"a: 1\nb: 2\na: 3\n", true},
      {"top:\n  list:\n    - {k: 1, k: 2}\n", true},
      {"~: a\nnull: b\n", true},
      {"a: &x 1\nb: 2\n", true},
      {"a: &x {p: 1}\nb: *x\n", true},
      {"svc:\n  <<: {p: 2}\n  q: 1\n", true},
      {"a: !!str 1\n", true},
      {"a: !custom x\n", true},
      {"a: [1,\n", true},
  };
  // The first three cases are plain block and flow content with quotes, repeated list items and a
  // comments-only text, so none is dependent. Every later case has one of the listed features,
  // including a duplicate hidden in a nested flow map and ~ against null as keys.
  for (const auto& c : cases) EXPECT_EQ(reader_dependent(c.text), c.dependent) << c.text;
}

// The 1 and true keys keep their written text, while the null key ~ becomes the key "null".
TEST(YamlLoad, NonTextKeysKeepTheirSourceText) {
  EXPECT_EQ(json::dump(load("1: a\ntrue: b\n~: c\n")), R"({"1":"a","true":"b","null":"c"})");
}

TEST(YamlLoad, EmptyDocumentIsNull) {
  // An empty text, a text of only comments and a bare document marker all give null, not an empty
  // object.
  EXPECT_TRUE(load("").is_null());
  EXPECT_TRUE(load("# just a comment\n").is_null());
  EXPECT_TRUE(load("---\n").is_null());
}

TEST(YamlLoad, ErrorsNameLineAndColumn) {
  // In order: an unclosed flow list, a second mapping on one line, a second document, an !!int tag
  // on text that is not a number, and a flow list as a key.
  const char* bad[] = {"a: [1,\nb: 2", "a: b: c", "a: 1\n---\nb: 2\n", "a: !!int abc", "? [1, 2]\n: x\n"};
  for (const char* text : bad) {
    try {
      load(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const Error& e) {
      // Messages are searched for the words rather than exact positions, so only their presence is
      // pinned down.
      EXPECT_NE(std::string(e.what()).find("line "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("column "), std::string::npos) << e.what();
    }
  }
}

TEST(YamlLoad, FileErrorsNameThePath) {
  TempDir temp{"lumaro-yaml"};
  const auto& dir = temp.path();
  // A missing file must throw the same Error type as a parse failure.
  EXPECT_THROW(load_file_blocking(dir / "missing.yaml"), Error);
  std::ofstream(dir / "bad.yaml") << "a: [1,\n";
  try {
    load_file_blocking(dir / "bad.yaml");
    FAIL();
  } catch (const Error& e) {
    // The file name must appear in the message so a user can find the broken file.
    EXPECT_NE(std::string(e.what()).find("bad.yaml"), std::string::npos);
  }
  std::ofstream(dir / "ok.yaml") << "name: 岚舟\n";
  // Non-ASCII UTF-8 content must be read back unchanged.
  EXPECT_EQ(load_file_blocking(dir / "ok.yaml").at("name"), "岚舟");
}

// Strings chosen to break a careless writer: each must come back as the same
// string, whether it is a value, a key or a list item.
const char* const TRICKY_STRINGS[] = {
    "",
    "plain",
    " lead",
    "trail ",
    "42",
    "-1",
    "0x10",
    "0o7",
    "017",
    "1_0",
    "1:30",
    "1.5",
    "1e3",
    ".5",
    ".inf",
    ".nan",
    "true",
    "yes",
    "Off",
    "null",
    "~",
    "NULL",
    "2024-01-31",
    "- item",
    "-",
    "? q",
    ":",
    "a: b",
    "a:b",
    "key:",
    "# c",
    "a #b",
    "a#b",
    "[x]",
    "{y}",
    "*ref",
    "&anc",
    "!tag",
    "|",
    ">",
    "%x",
    "@x",
    "`x`",
    "'q'",
    "\"dq\"",
    "it's",
    "say \"hi\"",
    "a, b",
    "<<",
    "=",
    "---",
    "...",
    "a\tb",
    "tab\t",
    "line\nnext",
    "end\n",
    "two\n\n",
    "\nlead",
    " \n ",
    "a\r\nb",
    "bell\x07",
    "nul\0x",
    "del\x7f",
    "岚舟 网关",
    "emoji 😀",
    "nbsp\u00a0",
    "sep\u2028x",
    "bom\ufeffx",
    "c1\u0085x",
    "trail \nx",
    "back\\slash",
    "a  b",
    "x: |\n  y",
    "multi\nline\ntext\n",
    "\ttab lead",
    "é",
    "0",
};

// String literals stop at the first NUL, so the view of the nul entry is just "nul"; that case is
// rebuilt with an explicit size of 5 to keep the NUL and the x.
std::string tricky(std::size_t i) {
  // The table holds C strings; the one with an embedded NUL needs its size.
  const std::string_view s = TRICKY_STRINGS[i];
  if (s == "nul") return std::string("nul\0x", 5);
  return std::string(s);
}

TEST(YamlDump, TrickyStringsRoundTrip) {
  // Each string is tried as a value, a key, a list item nested one level deep and a whole
  // document. Quoting that is right in one place can fail in another.
  for (std::size_t i = 0; i < std::size(TRICKY_STRINGS); ++i) {
    const std::string s = tricky(i);
    const bj::value as_value = bj::object{{"k", s}};
    const bj::value as_key = bj::object{{s, 1}};
    const bj::value as_item = bj::array{s, bj::array{s}};
    for (const bj::value& v : {as_value, as_key, as_item, bj::value(bj::string(s))}) {
      const std::string text = dump(v);
      try {
        // The written text is printed on failure, and a parse error is caught so one bad string
        // does not hide the rest.
        EXPECT_EQ(load(text), v) << "string #" << i << " written as:\n" << text;
      } catch (const Error& e) {
        ADD_FAILURE() << "string #" << i << " unreadable: " << e.what() << "\n" << text;
      }
    }
  }
}

// Large integers at both ends of the 64-bit ranges, -0.0, 1e+300 and empty collections are
// included to catch lossy number or empty-value writing.
TEST(YamlDump, ValuesRoundTripWithTheirTypes) {
  const bj::value v = bj::parse(R"({
    "server": {"host": "127.0.0.1", "port": 8788, "lan": false},
    "ratio": 0.5, "whole": 2.0, "tiny": 1e-05, "huge": 1e+300, "neg": -0.0,
    "big": 18446744073709551615, "min": -9223372036854775808,
    "none": null, "empty_map": {}, "empty_list": [],
    "models": [{"name": "a", "backups": ["b", "c"]}, [1, [2, []]], {}],
    "nested": {"deeper": {"deepest": [{"x": {"y": "z"}}]}}
  })");
  const std::string text = dump(v);
  EXPECT_EQ(load(text), v) << text;
  // A double with no fraction must be written so it reads back as a double, not as the integer 2.
  EXPECT_TRUE(load(text).at("whole").is_double());
}

TEST(YamlDump, SpecialFloatsRoundTrip) {
  // Both infinities and NaN are written as YAML's special floats; NaN is checked with isnan after
  // the round trip.
  const bj::value v = bj::array{INFINITY, -INFINITY, NAN};
  const bj::value back = load(dump(v));
  EXPECT_EQ(back.at(0).as_double(), INFINITY);
  EXPECT_EQ(back.at(1).as_double(), -INFINITY);
  EXPECT_TRUE(std::isnan(back.at(2).as_double()));
}

// Fixes the exact text: keys in insertion order, two-space list indent, a quoted string that would
// otherwise read as an int, empty maps in flow style, 1.0 for a whole double and a literal block
// for multi-line text.
TEST(YamlDump, LayoutIsBlockStyleInOrderWithTextAsIs) {
  const bj::value v = bj::parse(R"({"z": 1, "name": "岚舟", "port": "8788", "list": [{"a": 1, "b": [true]}, "x"],
                                    "e": {}, "f": 1.0, "prompt": "line one\nline two\n"})");
  EXPECT_EQ(dump(v),
            "z: 1\n"
            "name: 岚舟\n"
            "port: '8788'\n"
            "list:\n"
            "  - a: 1\n"
            "    b:\n"
            "      - true\n"
            "  - x\n"
            "e: {}\n"
            "f: 1.0\n"
            "prompt: |\n"
            "  line one\n"
            "  line two\n");
}

TEST(YamlDump, ScalarDocuments) {
  // Scalar and empty documents are written in flow or quoted form so they stay readable as a
  // single value; 1e-05 gets a mantissa with a dot.
  EXPECT_EQ(dump(nullptr), "null\n");
  EXPECT_EQ(dump(bj::string("")), "''\n");
  EXPECT_EQ(dump(bj::object{}), "{}\n");
  EXPECT_EQ(dump(bj::array{}), "[]\n");
  EXPECT_EQ(dump(1e-05), "1.0e-05\n");
}

TEST(YamlDump, InvalidUtf8IsReplacedNotFatal) {
  // The invalid byte 0xFF is replaced by U+FFFD (bytes EF BF BD) instead of making dump fail.
  const bj::value v = bj::object{{"k", "bad\xff"}};
  EXPECT_EQ(load(dump(v)).at("k"), "bad\xEF\xBF\xBD");
}

TEST(YamlLoad, KeepingTextLeavesNamedTopLevelScalarsAsWritten) {
  // Named top-level keys keep their scalar text: version stays "1.10" instead of becoming 1.1, a
  // quoted value loses only its quotes, and an empty value is still null. Unnamed keys and nested
  // mappings are typed as usual.
  const bj::value doc = load_keeping_text(
      "version: 1.10\n"
      "other: 1.10\n"
      "min: 2\n"
      "quoted: '1.0'\n"
      "empty:\n"
      "flag: yes\n"
      "nested: {version: 1.10}\n",
      {"version", "min", "quoted", "empty", "flag"});
  const bj::object& o = doc.as_object();
  EXPECT_EQ(o.at("version"), "1.10");
  EXPECT_EQ(o.at("other"), 1.1);  // not named
  EXPECT_EQ(o.at("min"), "2");
  EXPECT_EQ(o.at("quoted"), "1.0");
  EXPECT_TRUE(o.at("empty").is_null());
  EXPECT_EQ(o.at("flag"), "yes");
  EXPECT_EQ(o.at("nested").at("version"), 1.1);  // only the top level
  // Not a mapping: read as load reads it.
  EXPECT_EQ(load_keeping_text("- 1.10\n", {"version"}), load("- 1.10\n"));
}

TEST(YamlDump, ListsUnderKeysMayStartInTheKeysColumn) {
  const bj::value v = bj::object{{"tags", bj::array{"a", bj::object{{"k", bj::array{1}}}}}, {"n", 1}};
  // With indent_lists off, list items start at the key's column. A nested list under a mapping
  // item then sits two spaces in, which is the mapping's own column.
  const std::string text = dump(v, DumpOptions{.indent_lists = false});
  EXPECT_EQ(text,
            "tags:\n"
            "- a\n"
            "- k:\n"
            "  - 1\n"
            "n: 1\n");
  EXPECT_EQ(load(text), v);
}

// A hand-edited file rewritten with one change: everything the change does
// not touch keeps its text, comments included.
TEST(YamlDumpKeepingLayout, CommentsAndUntouchedKeysStay) {
  // Each case gives the original text, the new document and the exact text expected. Every result
  // must also read back as the new document.
  struct Case {
    const char* name;
    const char* original;
    const char* value;  // the new document as JSON
    const char* expected;
  };
  const Case cases[] = {
      {"a nested key changes and a sibling is added",
       "# Lumaro, per user\n"
       "server:\n"
       "  port: 8788  # fixed at first start\n"
       "  host: 127.0.0.1\n"
       "\n"
       "# provider keys\n"
       "providers:\n"
       "  deepseek:\n"
       "    api_key: sk-old   # from the console\n",
       R"({"server": {"port": 8788, "host": "127.0.0.1"},
           "providers": {"deepseek": {"api_key": "sk-new"}, "kimi": {"api_key": "k-1"}}})",
       "# Lumaro, per user\n"
       "server:\n"
       "  port: 8788  # fixed at first start\n"
       "  host: 127.0.0.1\n"
       "\n"
       "# provider keys\n"
       "providers:\n"
       "  deepseek:\n"
       "    api_key: sk-new   # from the console\n"
       "  kimi:\n"
       "    api_key: k-1\n"},
      {"a removed key takes its lines, not the comment above the next",
       "a: 1\n# about b\nb: 2\n# about c\nc: 3  # three\n", R"({"a": 1, "c": 3})",
       "a: 1\n# about b\n# about c\nc: 3  # three\n"},
      {"a new key goes before the closing comments", "a: 1\n\n# the end\n", R"({"a": 1, "b": "x"})",
       "a: 1\nb: x\n\n# the end\n"},
      {"a file of comments only keeps them on top", "# written by hand\n", R"({"a": 1})", "# written by hand\na: 1\n"},
      {"quotes hide a '#' from the comment search", "'x': \"a # b\"  # real\ny: 1\n", R"({"x": "c", "y": 1})",
       "x: c  # real\ny: 1\n"},
      {"a changed list keeps the comments it held", "models:\n  # the main one\n  - a\nz: 1\n",
       R"({"models": ["b"], "z": 1})", "  # the main one\nmodels:\n  - b\nz: 1\n"},
      {"a flow mapping is written afresh", "{a: 1}  # inline\n", R"({"a": 2})", "a: 2\n"},
      {"a repeated key is written afresh", "a: 1\na: 2\n# c\n", R"({"a": 3})", "a: 3\n"},
  };
  for (const auto& c : cases) {
    const bj::value value = bj::parse(c.value);
    // The flow-mapping and repeated-key cases show the fallback: a plain dump with no comments
    // kept.
    const std::string text = dump_keeping_layout(c.original, value);
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(load(text), value) << c.name;
  }
}

}  // namespace
}  // namespace lumaro::base::yaml
