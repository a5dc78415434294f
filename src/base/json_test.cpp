#include "base/json.h"

#include <gtest/gtest.h>

namespace lumaro::base::json {
namespace {

TEST(JsonDump, FloatsPrintLikePython) {
  struct Case { double in; const char* out; };
  const Case cases[] = {
      {0.0, "0.0"},       {3.14, "3.14"},     {1e-05, "1e-05"},   {0.0001, "0.0001"},
      {1e16, "1e+16"},    {1e15, "1000000000000000.0"},           {-2.5, "-2.5"},
      {123.0, "123.0"},   {0.1 + 0.2, "0.30000000000000004"},     {1.5e300, "1.5e+300"},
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

}  // namespace
}  // namespace lumaro::base::json
