#include "support/rands/int.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace ostrel::rands {
namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

TEST(RandsInt, StaysWithinBoundsGivenInEitherOrder) {
  std::set<std::int32_t> seen;
  for (int i = 0; i < 300; ++i) {
    const auto v = Int(5, 3);
    ASSERT_GE(v, 3);
    ASSERT_LE(v, 5);
    seen.insert(v);
  }
  EXPECT_EQ(seen, (std::set<std::int32_t>{3, 4, 5}));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Int(4, 4), 4);
}

TEST(RandsInt, WrappedCounts) {
  // The whole range: the count wraps to zero and the lower bound comes back.
  EXPECT_EQ(Int(kMin, kMax), kMin);
  EXPECT_EQ(Int(kMax, kMin), kMin);
  // More than half the range: the count wraps negative, results stay inside.
  for (int i = 0; i < 200; ++i) {
    const auto a = Int(kMin, 0);
    EXPECT_LE(a, 0);
    const auto b = Int(-1, kMax);
    EXPECT_GE(b, -1);
  }
}

TEST(RandsInt63, IsNonNegative) {
  for (int i = 0; i < 200; ++i) EXPECT_GE(Int63(), 0);
}

}  // namespace
}  // namespace ostrel::rands
