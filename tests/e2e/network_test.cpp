// Tunnels on a real network that changes or dies silently: the proxy on one
// side of a link between two network namespaces, the gateway and the origins
// on the other, real kernel TCP in between. Nothing here may hang a page.
#include "tests/e2e/system.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <future>
#include <iostream>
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

// A CONNECT tunnel whose origin sends `bytes`, its answer's head read; none
// when the request failed.
std::unique_ptr<Client> download(const NetnsBed& bed, System& sys, std::size_t bytes) {
  auto c = bed.InNear([&] { return ConnectThrough(sys.proxyPort, Covered(sys.originPort)); });
  if (!c->SendAll("GET /bytes/" + std::to_string(bytes) +
                  " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") ||
      !c->ReadHead()) {
    return nullptr;
  }
  return c;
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
    EXPECT_EQ(sys.proxy->Stderr().find("heard nothing lately"), std::string::npos)
        << sys.proxy->Stderr();
  }
}

TEST(Network, AReadyConnectionThatWentSilentIsLeftForAFreshOne) {
  NetnsBed bed;
  System sys({.bed = &bed});
  ASSERT_NO_FATAL_FAILURE(warmUp(bed, sys));
  // The connections of this moment die without a word, and nothing on the
  // proxy's side changes: only the connections' own probes can tell, and a
  // ready one whose probe went unanswered is not handed out (a tunnel's
  // bytes, once sent on it, could not be sent on another without perhaps
  // reaching the origin twice).
  bed.Stale();
  // Ready connections are probed every second while they wait.
  std::this_thread::sleep_for(2500ms);
  const Page after = page(bed, sys);
  EXPECT_EQ(after.answered, 6) << sys.proxy->Stderr();
  EXPECT_LT(after.slowest, 2s);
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

// What is not a death leaves a live tunnel alone: a client that stops
// reading while the network announces changes that leave its connection's
// address and interface as they were (a second address, routes elsewhere,
// rotated IPv6 temporary addresses), and an origin that takes nothing for
// longer than a silent gateway is given (its gateway's window is shut, and
// the gateway answers the probes).
TEST(Network, AClientThatStopsReadingOutlastsAMoveAndNotices) {
  constexpr std::size_t kBody = 32 << 20;
  NetnsBed bed;
  System sys({.bed = &bed});
  ASSERT_NO_FATAL_FAILURE(warmUp(bed, sys));
  auto c = download(bed, sys, kBody);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->ReadExactly(1 << 20).size(), std::size_t{1} << 20);
  // New connections leave from a second address; the first stays.
  bed.Move();
  std::this_thread::sleep_for(1s);  // the notices of the move settle
  const auto quietFrom = CountOf(sys.gateway->Stderr(), " ticket ");
  std::this_thread::sleep_for(5s);
  const auto quiet = CountOf(sys.gateway->Stderr(), " ticket ") - quietFrom;
  const auto noiseFrom = CountOf(sys.gateway->Stderr(), " ticket ");
  bed.Noise(50);  // five seconds of notices of a route elsewhere
  const auto noisy = CountOf(sys.gateway->Stderr(), " ticket ") - noiseFrom;
  std::cout << "handshakes: " << quiet << " in 5 s quiet, " << noisy
            << " in 5 s of notices; changes acted on: "
            << CountOf(sys.proxy->Stderr(), "[NET]network changed") << "\n";
  // One real change acted on once; the notices after it cost nothing.
  EXPECT_LE(CountOf(sys.proxy->Stderr(), "[NET]network changed"), 1u) << sys.proxy->Stderr();
  EXPECT_LE(noisy, quiet + 3) << sys.proxy->Stderr();
  // The download goes on where it paused.
  EXPECT_EQ(c->ReadExactly(kBody - (1 << 20)).size(), kBody - (1 << 20));
}

TEST(Network, ADownloadOutlastsRotatingIPv6Addresses) {
  constexpr std::size_t kBody = 32 << 20;
  NetnsBed bed(std::nullopt, /*ipv6=*/true);
  System sys({.bed = &bed});
  ASSERT_NO_FATAL_FAILURE(warmUp(bed, sys));
  auto c = download(bed, sys, kBody);
  ASSERT_TRUE(c);
  std::size_t got = 0;
  for (int rotation = 0; rotation < 3; ++rotation) {
    got += c->ReadExactly(1 << 20).size();
    bed.RotateIPv6();
    std::this_thread::sleep_for(1500ms);
  }
  got += c->ReadExactly(kBody - got).size();
  EXPECT_EQ(got, kBody) << sys.proxy->Stderr();
  // A page over the newest address.
  EXPECT_EQ(page(bed, sys).answered, 6) << sys.proxy->Stderr();
}

TEST(Network, ATunnelOutlastsAShutWindow) {
  constexpr std::size_t kBody = 32 << 20;
  NetnsBed bed;
  System sys({.bed = &bed});
  auto c = bed.InNear([&] { return ConnectThrough(sys.proxyPort, Covered(sys.echoPort)); });
  // More than every buffer on the way (both directions) holds: the
  // proxy's own sends then meet the shut window.
  const std::string sent = RandomBytes(kBody * 3, 7);
  // The client itself waits as long as it takes.
  const timeval forever{};
  ::setsockopt(c->fd(), SOL_SOCKET, SO_SNDTIMEO, &forever, sizeof forever);
  // The echo is not read: the origin's writes stall, so it stops reading,
  // so the gateway stops reading, and the proxy's sends meet a shut window.
  std::thread sender([&] { EXPECT_TRUE(c->SendAll(sent)); });
  // Twice the 15 s that sent data may stay unacknowledged.
  std::this_thread::sleep_for(30s);
  const std::string echoed = c->ReadExactly(sent.size());
  EXPECT_EQ(echoed.size(), sent.size()) << sys.proxy->Stderr();
  EXPECT_TRUE(echoed == sent);
  sender.join();
}

// Links on which acknowledgements come late: a delay from the gateway that
// rises to 1.2 s for 4 s (a queue that fills up, as on a loaded Wi-Fi or
// mobile link), one packet in ten lost, a 1 Mbit/s link whose 2 s queue a
// download keeps full. Answers come late, and a request sent on a connection
// whose acknowledgements are late is never sent on another one, where it
// would reach the origin a second time.
struct SlowLink {
  const char* name;
  DelayLink link;
  int requests;
  bool download;  // a download through another tunnel keeps the link full
};

void PrintTo(const SlowLink& l, std::ostream* os) { *os << l.name; }

class EachRequestOnce : public ::testing::TestWithParam<SlowLink> {};

TEST_P(EachRequestOnce, ReachesTheOriginOnce) {
  const SlowLink& c = GetParam();
  NetnsBed bed(c.link);
  System sys({.bed = &bed});
  ASSERT_NO_FATAL_FAILURE(warmUp(bed, sys));
  const std::string body(2000, 'p');
  const std::string authority = Covered(sys.originPort);
  const std::string plainPost = "POST http://" + authority +
                                "/upload HTTP/1.1\r\nHost: " + authority +
                                "\r\nContent-Length: 2000\r\nConnection: close\r\n\r\n" + body;
  const std::string innerPost =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\nConnection: close\r\n\r\n" +
      body;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> downloaded{0};
  std::thread download;
  if (c.download) {
    download = std::thread([&] {
      auto d = bed.InNear([&] { return ConnectThrough(sys.proxyPort, authority); });
      if (!d->SendAll("GET /bytes/100000000 HTTP/1.1\r\nHost: x\r\n\r\n")) return;
      for (std::size_t n = 1; !stop && n > 0; downloaded += n) n = d->ReadExactly(16384).size();
    });
    std::this_thread::sleep_for(8s);  // the queue fills up
  }
  const auto connectsBefore = CountOf(sys.gateway->Stderr(), "connect 127.0.0.1:");
  bed.Spike();
  // Sequential requests, half in absolute form, half inside CONNECT.
  int answered = 0;
  Clock::duration slowest{};
  for (int i = 0; i < c.requests; ++i) {
    const auto start = Clock::now();
    // A fresh dial through a full 2 s queue takes four of its waits: the
    // client waits longer than its usual 10 s for the first byte.
    std::string response = bed.InNear([&] {
      Client client(sys.proxyPort, 40s);
      if (i % 2 == 0) return client.SendAll(plainPost) ? client.ReadToEnd() : std::string();
      const std::string connect =
          "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
      if (!client.SendAll(connect) || client.ReadHead() != "HTTP/1.1 200 OK\r\n\r\n")
        return std::string();
      return client.SendAll(innerPost) ? client.ReadToEnd() : std::string();
    });
    answered += response.find("\r\n\r\n2000\n") != std::string::npos ? 1 : 0;
    slowest = std::max(slowest, Clock::now() - start);
  }
  stop = true;
  const std::string log = sys.gateway->Stderr();
  const std::size_t connects = CountOf(log, "connect 127.0.0.1:") - connectsBefore;
  if (download.joinable()) download.join();
  std::cout << c.name << ": " << answered << " of " << c.requests << " answered, slowest "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
            << " ms; origin connections " << connects << "; downloaded meanwhile "
            << downloaded.load() << " bytes\n";
  EXPECT_EQ(answered, c.requests) << sys.proxy->Stderr();
  // One origin connection per request (the download's was made before):
  // none was carried twice.
  EXPECT_EQ(connects, static_cast<std::size_t>(c.requests)) << log;
  EXPECT_EQ(CountOf(log, "reconnect 127.0.0.1:"), 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Links, EachRequestOnce,
    ::testing::Values(SlowLink{"DelaySpike", DelayLink{.spike = 1200ms, .spikeFor = 4s}, 16, false},
                      SlowLink{"OneInTenLost", DelayLink{.loss = 0.1}, 16, false},
                      SlowLink{"QueueFullOfADownload", DelayLink{.rateKbit = 1000, .queue = 2000ms},
                               4, true}),
    [](const auto& tp) { return std::string(tp.param.name); });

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
