#include "internal/proxies/key_updater.h"

#include "internal/proxies/test_fixtures.h"
#include "internal/proxies/test_gateway.h"
#include "platform/crypto.h"
#include "support/netio/runtime.h"

#include <gtest/gtest.h>

namespace ostrel::proxies {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(APIAddressFor, TheLastMatchingGroupAndTheFirstMatchWithinItCount) {
  wire::UserKey key;
  key.Gateways = {
      {{"10.0.0.1", 443, 81}, {"10.0.0.1", 443, 82}},  // the first member of a group counts
      {{"10.0.0.2", 443, 91}},
      {{"10.0.0.2", 443, 92}},  // a later group wins
  };
  const struct {
    const char* seed;
    const char* api;
  } cases[] = {
      {"10.0.0.1:443", "10.0.0.1:81"},
      {"10.0.0.2:443", "10.0.0.2:92"},
      {"10.0.0.12:443", ""},  // the host must be followed by ":"
      {"10.0.0.3:443", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(APIAddressFor(key, c.seed), c.api) << c.seed;
}

TEST(NextCycleAt, OnePeriodAfterTheLastOrAtOnceWhenThatHasPassed) {
  using T = platform::BootClock::time_point;
  const T due{std::chrono::hours(1)};
  const auto period = KeyUpdater::kPeriod;
  struct Case {
    T now;
    T want;
  } cases[] = {
      {due + std::chrono::seconds(1), due + period},  // a short cycle
      {due + period, due + period},                   // ends on the tick
      {due + period + std::chrono::seconds(5), due + period + std::chrono::seconds(5)},
      {due + 10 * period, due + 10 * period},  // a long sleep: missed ticks dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextCycleAt(due, c.now), c.want) << (c.now - due).count();
  }
}

TEST(APIAddressFor, AKeyWithoutGatewaysNamesNone) {
  EXPECT_EQ(APIAddressFor(wire::UserKey{}, "10.0.0.1:443"), "");
}

class KeyUpdaterTest : public WithKey {
 protected:
  void SetUp() override {
    WithKey::SetUp();
    wire::UserKey key;
    key.UserId = 7;
    key.Key = "k";
    key.sum = "0123456789abcdef0123456789abcdef";
    key.Gateways = {{{"127.0.0.1", 1, api_.Port()}}};
    useKey(key);
    runtime_.RunInBackground();
  }
  void TearDown() override {
    runtime_.Stop();
    runtime_.Join();
    WithKey::TearDown();
  }

  TestGateway api_;
  netio::Runtime runtime_{2};
};

TEST_F(KeyUpdaterTest, AGatewayThatFloodsAuthRepliesGetsOneSumRequestAndIsClosed) {
  auto updater = std::make_shared<KeyUpdater>(runtime_.Context());
  updater->Start();
  updater->Ready();
  auto peer = api_.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Handshake("tk", "k"));
  auto sum = peer->Read();
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Type, wire::MessageTypeKey);
  EXPECT_EQ(peer->Open(*sum), R"({"sum":"0123456789abcdef0123456789abcdef"})");

  // An archive nobody asked for starts (it must not keep the connection),
  // then authentication replies without end, while nothing is read.
  const std::string archive(1000, 'a');
  std::string burst = TestGatewayPeer::Frame(
      wire::MessageTypeAppDownloadUIStart,
      methods::MagicKeyEncode(R"({"sum":")" + platform::Md5Hex(archive) + R"("})"));
  for (int i = 0; i < 2000; ++i) burst += TestGatewayPeer::AuthReplyFrame();
  const auto started = Clock::now();
  bool closed = false;
  while (Clock::now() - started < 10s) {
    if (!peer->SendRaw(burst)) {
      closed = true;
      break;
    }
  }
  // Closed a second after its one request, as an answered cycle is.
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - started, 4s);
}

}  // namespace
}  // namespace ostrel::proxies
