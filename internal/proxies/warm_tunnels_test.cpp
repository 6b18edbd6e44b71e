#include "internal/proxies/warm_tunnels.h"

#include <gtest/gtest.h>

namespace ostrel::proxies {
namespace {

using namespace std::chrono_literals;
using Clock = WarmDemand::Clock;

// A fixed origin well away from zero, so that second boundaries are known.
const Clock::time_point t0 = Clock::time_point(1000s);

TEST(WarmDemand, WantsTheMostStartsWithinOneSecondOfTheLastMinute) {
  WarmDemand d(8);
  EXPECT_EQ(d.Want(t0), 0u);
  // A page that opens six hosts at once, across a second boundary.
  for (int i = 0; i < 6; ++i) d.Record(t0 + 700ms + i * 100ms);
  EXPECT_EQ(d.Want(t0 + 2s), 6u);
  // Two lone tunnels later do not lower it while the burst is in the window.
  d.Record(t0 + 10s);
  d.Record(t0 + 30s);
  EXPECT_EQ(d.Want(t0 + 59s), 6u);
  // The burst has left the window; the latest lone start remains.
  EXPECT_EQ(d.Want(t0 + 62s), 1u);
  EXPECT_EQ(d.Want(t0 + 89s), 1u);
  // No start in the last minute: none wanted.
  EXPECT_EQ(d.Want(t0 + 91s), 0u);
}

TEST(WarmDemand, StartsFurtherApartThanOneSecondDoNotAddUp) {
  WarmDemand d(8);
  for (int i = 0; i < 5; ++i) d.Record(t0 + i * 1100ms);
  EXPECT_EQ(d.Want(t0 + 6s), 1u);
}

TEST(WarmDemand, IsCappedAndZeroCapWantsNone) {
  WarmDemand capped(3);
  for (int i = 0; i < 20; ++i) capped.Record(t0 + i * 10ms);
  EXPECT_EQ(capped.Want(t0 + 1s), 3u);
  WarmDemand off(0);
  for (int i = 0; i < 5; ++i) off.Record(t0 + i * 10ms);
  EXPECT_EQ(off.Want(t0 + 1s), 0u);
}

TEST(WarmDemand, ASlotReusedAfterAMinuteForgetsItsOldPeak) {
  WarmDemand d(8);
  for (int i = 0; i < 4; ++i) d.Record(t0 + i * 10ms);
  // The same slot of the ring, one window later.
  d.Record(t0 + 60s);
  EXPECT_EQ(d.Want(t0 + 60s + 500ms), 1u);
}

}  // namespace
}  // namespace ostrel::proxies
