// Tunnels on a real network that changes or dies silently: the proxy on one
// side of a link between two network namespaces, the gateway and the origins
// on the other, real kernel TCP in between. Nothing here may hang a page.
#include "tests/e2e/system.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string plainGet(std::uint16_t port) {
  const std::string authority = Covered(port);
  return "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
         "\r\nConnection: close\r\n\r\n";
}

// One request on a new tunnel, from the near side; true when answered.
bool served(const NetnsBed& bed, System& sys) {
  const std::string response =
      bed.InNear([&] { return RequestThrough(sys.proxyPort, plainGet(sys.originPort)); });
  return response.find("hello from origin") != std::string::npos;
}

// Six new tunnels at once, as a page opens them; how many were answered,
// and how long the slowest took.
struct Page {
  int answered = 0;
  Clock::duration slowest{};
};
Page page(const NetnsBed& bed, System& sys) {
  std::vector<std::future<std::pair<bool, Clock::duration>>> requests;
  for (int i = 0; i < 6; ++i) {
    requests.push_back(std::async(std::launch::async, [&] {
      const auto start = Clock::now();
      const bool ok = served(bed, sys);
      return std::pair(ok, Clock::now() - start);
    }));
  }
  Page p;
  for (auto& r : requests) {
    auto [ok, took] = r.get();
    p.answered += ok ? 1 : 0;
    p.slowest = std::max(p.slowest, took);
  }
  return p;
}

// A system whose tunnels already went through ready connections, with ready
// ones waiting.
void warmUp(const NetnsBed& bed, System& sys) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(served(bed, sys));
  ASSERT_EQ(page(bed, sys).answered, 6);
  ASSERT_TRUE(WaitForCount(*sys.proxy, "[POOL]ready conn '", 1, 5s)) << sys.proxy->Stderr();
}

TEST(Network, AfterAChangeOfNetworkTheNextPageIsServedPromptly) {
  for (const bool removeOld : {false, true}) {
    SCOPED_TRACE(removeOld ? "old address removed" : "old address kept, dead");
    NetnsBed bed;
    System sys({.bed = &bed});
    ASSERT_NO_FATAL_FAILURE(warmUp(bed, sys));
    bed.Change(removeOld);
    // Told by the system: the ready connections go, fresh ones come over the
    // new network.
    ASSERT_TRUE(sys.proxy->WaitForStderr("[NET]network changed", 5s)) << sys.proxy->Stderr();
    const Page after = page(bed, sys);
    EXPECT_EQ(after.answered, 6) << sys.proxy->Stderr();
    EXPECT_LT(after.slowest, 2s);
    EXPECT_TRUE(served(bed, sys));
    // The notice did it: no tunnel was handed a ready connection made over
    // the old network.
    EXPECT_EQ(sys.proxy->Stderr().find("acknowledged nothing within"), std::string::npos)
        << sys.proxy->Stderr();
  }
}

TEST(Network, AReadyConnectionThatWentSilentIsLeftForAFreshOne) {
  NetnsBed bed;
  System sys({.bed = &bed});
  ASSERT_NO_FATAL_FAILURE(warmUp(bed, sys));
  // The connections of this moment die without a word, and nothing on the
  // proxy's side changes: only the connection itself can tell.
  bed.Stale();
  const auto start = Clock::now();
  EXPECT_TRUE(served(bed, sys)) << sys.proxy->Stderr();
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(sys.proxy->WaitForStderr("acknowledged nothing within", 5s)) << sys.proxy->Stderr();
}

TEST(Network, ATunnelAnsweringWhenTheLinkDiesIsClosedWithinTwentySeconds) {
  for (const bool sending : {false, true}) {
    SCOPED_TRACE(sending ? "the client sends after the cut" : "nothing sent after the cut");
    NetnsBed bed;
    System sys({.bed = &bed});
    auto c = bed.InNear([&] { return ConnectThrough(sys.proxyPort, Covered(sys.echoPort)); });
    ASSERT_TRUE(c->SendAll("hello"));
    ASSERT_EQ(c->ReadExactly(5), "hello");
    bed.Cut();
    const auto cut = Clock::now();
    if (sending) c->SendAll("after the cut");
    bool closed = false;
    while (Clock::now() - cut < 25s && !closed) closed = c->WaitClosed();
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - cut, 21s);
  }
}

TEST(Network, AfterACutAndItsRestoreTheNextPageIsServedPromptly) {
  NetnsBed bed;
  System sys({.bed = &bed});
  ASSERT_NO_FATAL_FAILURE(warmUp(bed, sys));
  bed.Cut();
  std::this_thread::sleep_for(3s);
  bed.Restore();
  const Page after = page(bed, sys);
  EXPECT_EQ(after.answered, 6) << sys.proxy->Stderr();
  EXPECT_LT(after.slowest, 2s);
}

}  // namespace
}  // namespace ostrel::testing
