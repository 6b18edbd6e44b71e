/*
 * Pins the results of Int and String with one table each, a row for each kind of value or edge of
 * a kind. A row's input converts implicitly to a Value, so the C++ type of the literal picks the
 * stored alternative: 7.0 is kept as a double, 0.1f as a float and -5 as an int. Each test then
 * walks its rows and compares the conversion with the expected result. The two tests share no
 * state and can run in either order.
 */
#include "ground/types/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel::types {
namespace {

// Doubles as the expected result for floating values that do not fit, NaN and the infinities, so a
// row wanting kMin does not always hold the true minimum.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

struct IntCase {
  const char* name;
  Value in;
  std::int32_t want;
};

// Wide integers keep their low 32 bits, so 0x1FFFFFFFF gives -1, while floating values truncate
// toward zero and give kMin when out of range. Fractional text goes through float precision first:
// floats just below 2^31 lie 128 apart, so "2147483647.5" rounds up to 2^31 and gives kMin,
// although the double 2147483647.9 gives kMax. Text too large even for a float, such as "1e39",
// gives 0 instead.
TEST(TypesInt, ConvertsEveryKind) {
  const IntCase cases[] = {
      {"null", Value(), 0},
      {"true", true, 1},
      {"false", false, 0},
      {"int8 sign-extends", std::int8_t{-5}, -5},
      {"uint8 zero-extends", std::uint8_t{250}, 250},
      {"int16", std::int16_t{-300}, -300},
      {"uint16 zero-extends", std::uint16_t{65535}, 65535},
      {"uint32 above int32 max wraps", std::uint32_t{4294967295u}, -1},
      {"uint32 2^31", std::uint32_t{2147483648u}, kMin},
      {"int64 keeps low 32 bits", std::int64_t{0x100000005LL}, 5},
      {"int64 low bits negative", std::int64_t{0x1FFFFFFFFLL}, -1},
      {"uint64 low bits", std::uint64_t{0xFFFFFFFF80000000ULL}, kMin},
      {"json 7", 7.0, 7},
      {"float truncates", 3.9, 3},
      {"float truncates toward zero", -3.9, -3},
      {"float int32 max", 2147483647.0, kMax},
      {"float just inside", 2147483647.9, kMax},
      {"float int32 min", -2147483648.0, kMin},
      {"float above range", 2147483648.0, kMin},
      {"float below range", -2147483649.0, kMin},
      {"NaN", std::nan(""), kMin},
      {"infinity", std::numeric_limits<double>::infinity(), kMin},
      {"float32 out of range", 1e10f, kMin},
      {"text", "42", 42},
      {"text plus", "+42", 42},
      {"text minus", "-42", -42},
      {"text leading space", " 42", 0},
      {"text trailing space", "42 ", 0},
      {"text suffix", "42abc", 0},
      {"empty text", "", 0},
      {"sign only", "-", 0},
      {"text fraction", "3.9", 3},
      {"text negative fraction", "-3.9", -3},
      {"text exponent", "1e3", 1000},
      {"text int32 min", "-2147483648", kMin},
      {"text int32 max", "2147483647", kMax},
      {"text beyond int32, within float", "2147483648", kMin},
      {"text beyond float range", "1e39", 0},
      {"text tiny float", "1e-50", 0},
      {"text rounded to float first", "2147483520.9", 2147483520},
      {"text float rounding past max", "2147483647.5", kMin},
      {"text inf", "inf", kMin},
      {"text Infinity", "-Infinity", kMin},
      {"text NaN any case", "nAn", kMin},
      {"text leading point", ".5", 0},
      {"text trailing point", "5.", 5},
      {"text exponent without digits", "1e", 0},
      {"hex is not decimal", "0x10", 0},
      {"bytes read as text", Bytes{"12"}, 12},
      {"list", List{Value(1)}, 0},
      {"object", Object{{"a", Value(1)}}, 0},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each failing row by its name.
  for (const auto& c : cases) {
    EXPECT_EQ(Int(c.in), c.want) << c.name;
  }
}

struct StringCase {
  const char* name;
  Value in;
  const char* want;
};

// Floating values print the fewest digits that read back unchanged in their own width: 0.1f gives
// "0.1", but widened to double first it would need 0.10000000149011612. The exponent form is
// expected at 1e6 and at 0.00001, not yet at 123456 or 0.0001. The object row has a stable text
// because Object is a map sorted by key.
TEST(TypesString, ConvertsEveryKind) {
  const StringCase cases[] = {
      {"null", Value(), ""},
      {"text", "a b", "a b"},
      {"bytes", Bytes{"ab"}, "ab"},
      {"bool", true, "true"},
      {"int", -5, "-5"},
      {"int8", std::int8_t{-128}, "-128"},
      {"uint8", std::uint8_t{200}, "200"},
      {"uint64", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"json 7", 7.0, "7"},
      {"fraction", 1.5, "1.5"},
      {"million", 1e6, "1e+06"},
      {"below a million", 123456.0, "123456"},
      {"small", 0.0001, "0.0001"},
      {"smaller", 0.00001, "1e-05"},
      {"large", 1e21, "1e+21"},
      {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"exponent digits", 1.5e300, "1.5e+300"},
      {"negative zero", -0.0, "-0"},
      {"float32 shortest", 0.1f, "0.1"},
      {"float32 exponent", 16777216.0f, "1.6777216e+07"},
      {"NaN", std::nan(""), "NaN"},
      {"+Inf", std::numeric_limits<double>::infinity(), "+Inf"},
      {"-Inf", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"list", List{Value(1), Value("a")}, "[1 a]"},
      {"object", Object{{"a", Value(1)}, {"b", Value(true)}}, "map[a:1 b:true]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::types
