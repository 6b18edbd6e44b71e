/*
 * Decodes JSON text into a map and writes maps back, comparing the output character by character.
 * Failures are checked only as a false result, so error wording may change freely. The number and
 * key cases fix the exact output format.
 */
#include "support/maps/map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel::maps {
namespace {

TEST(ParseJSONObject, NumbersBecomeFloatsAndRoundTrip) {
  auto m = ParseJSONObject(
      R"({"b":[1,2.5,"x",null,true,{"c":{}}],"a":7,"big":12345678901234567890,"n":-3})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Len(), 4u);
  EXPECT_TRUE(std::holds_alternative<double>(m->Get("a").v));
  EXPECT_EQ(types::Int(m->Get("a")), 7);
  EXPECT_EQ(types::String(m->Get("a")), "7");
  EXPECT_EQ(std::get<double>(m->Get("big").v), 12345678901234567890.0);
  EXPECT_TRUE(m->Get("missing").IsNull());

  auto text = ToJSON(*m);
  ASSERT_TRUE(text);
  // A double keeps about 17 digits, so 12345678901234567890 returns with its last three digits as
  // zeros.
  EXPECT_EQ(*text,
            R"({"a":7,"b":[1,2.5,"x",null,true,{"c":{}}],"big":12345678901234567000,"n":-3})");
}

TEST(ParseJSONObject, RejectsNonObjectsAndBrokenText) {
  for (const char* text : {"", "[1]", "\"x\"", "7", "null", "{", "{\"a\":}", "{} x"}) {
    EXPECT_FALSE(ParseJSONObject(text)) << text;
  }
  EXPECT_TRUE(ParseJSONObject("  {}  "));
  // The brackets balance, so only the nesting depth can make this fail.
  std::string deep = std::string(2000, '[') + std::string(2000, ']');
  EXPECT_FALSE(ParseJSONObject("{\"a\":" + deep + "}"));
}

TEST(ToJSON, NumberForms) {
  struct Case {
    types::Value in;
    const char* want;
  };
  // Plain digits end between 1e20 and 1e21, and small values switch between 0.000001 and 1e-7. The
  // uint64 maximum must not pass through a double, which would round it up to
  // 18446744073709551616.
  const Case cases[] = {
      {7.0, "7"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e300, "1.5e+300"},
      {0.1f, "0.1"},
      {-5, "-5"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    Map m;
    m.Set("n", c.in);
    auto text = ToJSON(m);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::string("{\"n\":") + c.want + "}");
  }
}

TEST(ToJSON, SortedKeysEscapesAndFailures) {
  Map m;
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_EQ(*ToJSON(m), "{}");
  m.Set("b", "<&>");
  m.Set("a", types::Bytes{"hi"});
  m.Set("B", nullptr);
  // Keys sort by byte, so "B" (0x42) precedes "a" (0x61); bytes are written as base64.
  EXPECT_EQ(*ToJSON(m), R"({"B":null,"a":"aGk=","b":"\u003c\u0026\u003e"})");

  m.Set("nan", std::nan(""));
  EXPECT_FALSE(ToJSON(m));
  m.Set("nan", std::numeric_limits<double>::infinity());
  EXPECT_FALSE(ToJSON(m));
}

}  // namespace
}  // namespace ostrel::maps
