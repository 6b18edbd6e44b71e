// The client bytes a tunnel keeps for starting over on a new gateway
// connection: the limit, the hand-off to a connect request, the release once
// the origin answers.
#include "internal/proxies/replay_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::proxies {
namespace {

using Kept = ReplayBuffer::Kept;
constexpr std::size_t kLimit = ReplayBuffer::kLimit;

// What a new connection's connect request carries after the initial data:
// every byte sent so far, then the bytes held meanwhile, which count as sent
// from then on (AppConn::OnAuth).
std::string connectRequest(ReplayBuffer& b) {
  std::string out = b.Replay();
  const std::string held = b.TakeHeld();
  b.Keep(held);
  return out + held;
}

TEST(ReplayBuffer, KeepsSentBytesUpToTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
    std::vector<Kept> kept;
    bool replayable;
  } cases[] = {
      {"nothing sent", {}, {}, true},
      {"exactly the limit", {kLimit - 1, 1}, {Kept::Yes, Kept::Yes}, true},
      {"empty piece at the limit", {kLimit, 0}, {Kept::Yes, Kept::Yes}, true},
      {"one byte past", {kLimit, 1, 5}, {Kept::Yes, Kept::LimitPassed, Kept::NotReplayable}, false},
      {"one piece past", {kLimit + 1, 1}, {Kept::LimitPassed, Kept::NotReplayable}, false},
      {"past after many",
       {100, kLimit - 200, 101},
       {Kept::Yes, Kept::Yes, Kept::LimitPassed},
       false},
  };
  for (const auto& c : cases) {
    ReplayBuffer b;
    std::string sent;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const std::string piece(c.pieces[i], static_cast<char>('a' + i));
      sent += piece;
      EXPECT_EQ(b.Keep(piece), c.kept[i]) << c.name << " piece " << i;
    }
    EXPECT_EQ(b.Replayable(), c.replayable) << c.name;
    // Kept bytes come back whole and in order; past the limit none are kept.
    EXPECT_EQ(b.Replay(), c.replayable ? sent : std::string()) << c.name;
  }
}

TEST(ReplayBuffer, HoldsUpToTheLimitWhileNoConnectionIsReady) {
  struct Case {
    const char* name;
    std::string early;
    std::size_t held;
    std::size_t room;
  } cases[] = {
      {"nothing", "", 0, kLimit},
      {"early bytes count", "GET / HTTP/1.1\r\n\r\n", 10, kLimit - 28},
      {"one byte short", "", kLimit - 1, 1},
      {"full", "", kLimit, 0},
      // More than the limit (early bytes and a full hold): no room, not a
      // wrapped-around count.
      {"over", "x", kLimit, 0},
  };
  for (const auto& c : cases) {
    ReplayBuffer b(c.early);
    b.Hold(std::string(c.held, 'h'));
    EXPECT_EQ(b.HoldRoom(), c.room) << c.name;
    EXPECT_EQ(b.HoldFull(), c.room == 0) << c.name;
    EXPECT_EQ(b.Held(), c.early + std::string(c.held, 'h')) << c.name;
    // Holding is not sending: nothing is kept for a replay yet.
    EXPECT_EQ(b.Replay(), "") << c.name;
  }
}

TEST(ReplayBuffer, ConnectRequestsCarryEverySentByteThenTheHeldOnes) {
  ReplayBuffer b("early");
  // The first connection gets the bytes read ahead of the request head.
  EXPECT_EQ(connectRequest(b), "early");
  EXPECT_EQ(b.Held(), "");
  EXPECT_EQ(b.HoldRoom(), kLimit);
  // While it is up, the relay sends and keeps.
  EXPECT_EQ(b.Keep("-sent"), Kept::Yes);
  // It drops; the client goes on writing during the reconnection.
  b.Hold("-held1");
  b.Hold("-held2");
  EXPECT_EQ(connectRequest(b), "early-sent-held1-held2");
  // A second drop replays the same bytes again, the held ones included.
  EXPECT_EQ(connectRequest(b), "early-sent-held1-held2");
  EXPECT_EQ(b.Held(), "");
}

TEST(ReplayBuffer, FirstReplyReleasesTheKeptBytesForGood) {
  ReplayBuffer b;
  b.Keep(std::string(100 * 1024, 'x'));
  b.Release();
  EXPECT_FALSE(b.Replayable());
  EXPECT_EQ(b.Replay(), "");
  // The memory goes too: a tunnel may last for hours.
  EXPECT_LT(b.Replay().capacity(), 1024u);
  EXPECT_EQ(b.Keep("more"), Kept::NotReplayable);
  b.Release();  // every later reply
  EXPECT_EQ(b.Replay(), "");
  // Bytes held during a reconnection still go to the next connection, which
  // carries nothing older.
  b.Hold("held");
  EXPECT_EQ(connectRequest(b), "held");
  EXPECT_EQ(b.Replay(), "");
}

}  // namespace
}  // namespace ostrel::proxies
