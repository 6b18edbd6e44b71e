#include "internal/proxies/backoff.h"

#include <gtest/gtest.h>

namespace ostrel::proxies {
namespace {

using std::chrono::milliseconds;

TEST(Backoff, DoublesFromTheFirstToTheLongestAndShortensByUpToAFifth) {
  const milliseconds first(100), longest(3200);
  struct Case {
    std::int32_t n;
    milliseconds nominal;
  } cases[] = {{0, first},   {1, first},    {2, milliseconds(200)}, {6, longest},
               {7, longest}, {40, longest}, {1000, longest}};
  for (const auto& c : cases) EXPECT_EQ(NominalPause(first, longest, c.n), c.nominal) << c.n;

  EXPECT_EQ(Jittered(milliseconds(1000), 0.0), milliseconds(1000));
  EXPECT_EQ(Jittered(milliseconds(1000), 0.5), milliseconds(900));
  EXPECT_EQ(Jittered(milliseconds(1000), 1.0), milliseconds(800));

  Backoff b(first, longest);
  EXPECT_TRUE(b.AtFirst());
  for (std::int32_t n = 1; n <= 8; ++n) {
    const milliseconds pause = b.Next();
    const milliseconds nominal = NominalPause(first, longest, n);
    EXPECT_LE(pause, nominal) << n;
    EXPECT_GE(pause, nominal * 4 / 5) << n;
  }
  EXPECT_FALSE(b.AtFirst());
  b.Reset();
  EXPECT_TRUE(b.AtFirst());
  EXPECT_LE(b.Next(), first);
}

}  // namespace
}  // namespace ostrel::proxies
