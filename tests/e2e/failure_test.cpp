// Tunnels under failure, end to end: gateways that drop in the middle of a
// tunnel, break the framing of their stream, refuse every key, close at once
// or never finish their handshake.
#include "tests/e2e/system.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits (bounded) until the proxy holds no more descriptors than `baseline`.
bool backTo(System& sys, int baseline) {
  for (int i = 0; i < 100 && OpenDescriptors(sys.proxy->pid()) > baseline; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  return OpenDescriptors(sys.proxy->pid()) <= baseline;
}

// What the origin answers to GET /bytes/N with "Connection: close".
std::string patternResponse(std::size_t n) {
  std::string out =
      "HTTP/1.1 200 OK\r\nServer: ostrel-origin\r\nContent-Type: application/octet-stream\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(n) + "\r\n\r\n";
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

std::string bytesRequest(std::size_t n, const std::string& target) {
  return "GET " + target + "/bytes/" + std::to_string(n) +
         " HTTP/1.1\r\nHost: tunnel.localhost\r\nConnection: close\r\n\r\n";
}

// Sends one GET /bytes/N through the proxy, as an absolute-form request or
// inside a CONNECT tunnel, and reads until the proxy closes.
struct Fetched {
  std::string bytes;
  bool closed = false;
};
Fetched fetch(System& sys, bool viaConnect, std::size_t n, std::chrono::milliseconds readLimit) {
  Client c(sys.proxyPort, readLimit);
  if (viaConnect) {
    const std::string target = Covered(sys.originPort);
    c.SendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    if (c.ReadHead() != "HTTP/1.1 200 OK\r\n\r\n") return {};
    c.SendAll(bytesRequest(n, ""));
  } else {
    c.SendAll(bytesRequest(n, "http://" + Covered(sys.originPort)));
  }
  Fetched f;
  f.bytes = c.ReadToEnd();
  f.closed = c.WaitClosed();
  return f;
}

TEST(Failure, DropBeforeTheAnswerIsInvisibleToTheClient) {
  for (const bool viaConnect : {false, true}) {
    SCOPED_TRACE(viaConnect ? "CONNECT" : "absolute form");
    // The first relaying connection drops as the origin's first bytes come.
    System sys({.gatewayArgs = {"--drop-after-bytes", "0"}});
    if (viaConnect) {
      // The client speaks first, as in TLS: its bytes reach the origin on the
      // dropped connection and again, once and in order, on the next one.
      auto c = ConnectThrough(sys.proxyPort, Covered(sys.echoPort));
      const std::string hello = RandomBytes(70000, 3);
      c->SendAll(hello);
      EXPECT_TRUE(c->ReadExactly(hello.size()) == hello);
      // Nothing of the first bytes comes twice: the next echo is the next bytes.
      c->SendAll("after");
      EXPECT_EQ(c->ReadExactly(5), "after");
    } else {
      const Fetched f = fetch(sys, false, 300000, 10000ms);
      EXPECT_TRUE(f.bytes == patternResponse(300000)) << f.bytes.substr(0, 200);
      EXPECT_EQ(CountOf(f.bytes, "HTTP/1.1 200 OK"), 1u);
    }
    EXPECT_TRUE(sys.gateway->WaitForStderr("(--drop-after-bytes)", 5s)) << sys.gateway->Stderr();
    EXPECT_TRUE(sys.gateway->WaitForStderr("reconnect", 5s)) << sys.gateway->Stderr();
  }
}

TEST(Failure, DropAfterPartOfTheAnswerClosesTheClientWithAPrefix) {
  for (const bool viaConnect : {false, true}) {
    SCOPED_TRACE(viaConnect ? "CONNECT" : "absolute form");
    System sys({.gatewayArgs = {"--drop-after-bytes", "100000"}});
    const std::string full = patternResponse(1000000);
    // A client left hanging would see its read time out instead of a close.
    const Fetched f = fetch(sys, viaConnect, 1000000, 5000ms);
    EXPECT_TRUE(f.closed);
    EXPECT_EQ(f.bytes.size(), 100000u);
    EXPECT_TRUE(full.compare(0, f.bytes.size(), f.bytes) == 0);
    // The tunnel was not started over: a second answer would follow the first.
    EXPECT_EQ(sys.gateway->Stderr().find("reconnect"), std::string::npos) << sys.gateway->Stderr();
    // The next request is served whole.
    EXPECT_TRUE(fetch(sys, viaConnect, 1000000, 10000ms).bytes == full);
  }
}

TEST(Failure, UnframableStreamIsADropNeverAHole) {
  // A stray byte before a data message of the gateway, or a header that
  // announces an over-long message in its place, on the first relaying
  // connection. Six lines go through an echo tunnel one after the other.
  struct Case {
    const char* fault;
    const char* message;
    bool whole;  // nothing had come back: started over and replayed
  } cases[] = {
      {"--stray-byte", "1", true},
      {"--stray-byte", "3", false},
      {"--long-header", "1", true},
      {"--long-header", "3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + c.message);
    System sys({.gatewayArgs = {c.fault, c.message}});
    auto conn = ConnectThrough(sys.proxyPort, Covered(sys.echoPort));
    std::string sent, got;
    for (int i = 1; i <= 6; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      if (!conn->SendAll(line)) break;
      sent += line;
      const std::string back = conn->ReadExactly(line.size());
      got += back;
      if (back != line) break;
    }
    // What came is what was sent, from its start; a stream cut short is closed.
    EXPECT_EQ(sent.compare(0, got.size(), got), 0) << got;
    if (c.whole) {
      EXPECT_EQ(got, sent);
      EXPECT_TRUE(sys.gateway->WaitForStderr("reconnect", 5s)) << sys.gateway->Stderr();
    } else {
      EXPECT_EQ(got, "line 1\nline 2\n");
      EXPECT_TRUE(conn->WaitClosed());
      EXPECT_EQ(sys.gateway->Stderr().find("reconnect"), std::string::npos)
          << sys.gateway->Stderr();
    }
    EXPECT_TRUE(sys.gateway->WaitForStderr(std::string("(") + c.fault + ")", 5s))
        << sys.gateway->Stderr();
    EXPECT_TRUE(sys.proxy->WaitForStderr("stream cannot be framed: connection dropped", 5s))
        << sys.proxy->Stderr();
  }
}

TEST(Failure, RefusingGatewaysAreRetriedWithPausesAndFailTryBound) {
  // A gateway that says why it refuses (an error, then the drop) is asked
  // three times at most; one that only drops the connection, failTry times.
  struct Case {
    const char* fault;
    std::size_t attempts;
    std::chrono::milliseconds atLeast;  // the pauses, each shortened by up to a fifth
  };
  for (const Case& f : {Case{"--refuse-tokens", 3, 240ms}, Case{"--close-at-once", 4, 560ms}}) {
    SCOPED_TRACE(f.fault);
    // No ready connections: their dials would be attempts of their own.
    System sys({.windowsArgs = " --fail-try=4 --warm-tunnels=0", .gatewayArgs = {f.fault}});
    const int baseline = OpenDescriptors(sys.proxy->pid());
    const auto start = Clock::now();
    auto c = ConnectThrough(sys.proxyPort, Covered(sys.echoPort));
    EXPECT_TRUE(c->WaitClosed());
    // Pauses of 100, 200 and 400 ms lie between the attempts.
    EXPECT_GE(Clock::now() - start, f.atLeast);
    EXPECT_TRUE(backTo(sys, baseline));
    EXPECT_EQ(CountOf(sys.gateway->Stderr(), "on the tunnel port"), f.attempts)
        << sys.gateway->Stderr();
  }
}

TEST(Failure, AbandonedRequestStopsItsAttempts) {
  for (const bool viaConnect : {false, true}) {
    SCOPED_TRACE(viaConnect ? "CONNECT" : "absolute form");
    System sys({.windowsArgs = " --warm-tunnels=0", .gatewayArgs = {"--refuse-tokens"}});
    const int baseline = OpenDescriptors(sys.proxy->pid());
    {
      Client c(sys.proxyPort);
      if (viaConnect) {
        const std::string target = Covered(sys.echoPort);
        c.SendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
      } else {
        c.SendAll(bytesRequest(10, "http://" + Covered(sys.originPort)));
      }
      ASSERT_TRUE(WaitForCount(*sys.gateway, "(--refuse-tokens)", 2, 10s)) << sys.gateway->Stderr();
    }
    // The client is gone: at most the attempt under way finishes.
    std::this_thread::sleep_for(1500ms);
    const std::size_t attempts = CountOf(sys.gateway->Stderr(), "on the tunnel port");
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(CountOf(sys.gateway->Stderr(), "on the tunnel port"), attempts);
    EXPECT_LE(attempts, 4u);
    EXPECT_TRUE(backTo(sys, baseline));
  }
}

TEST(Failure, SilentGatewayIsGivenUpAtTheHandshakeDeadline) {
  System sys({.windowsArgs = " --fail-try=1 --warm-tunnels=0", .gatewayArgs = {"--no-ticket"}});
  const int baseline = OpenDescriptors(sys.proxy->pid());
  // A client that goes away during the handshake closes it at once.
  std::string first;
  {
    auto c = ConnectThrough(sys.proxyPort, Covered(sys.echoPort));
    ASSERT_TRUE(sys.gateway->WaitForStderr("(--no-ticket)", 10s));
    first = ConnectionOf(sys.gateway->Stderr(), "(--no-ticket)");
  }
  EXPECT_TRUE(sys.gateway->WaitForStderr(first + "closed by the proxy", 3s))
      << sys.gateway->Stderr();
  EXPECT_TRUE(backTo(sys, baseline));

  // A client that waits sees its connection closed once the deadline passed.
  Client c(sys.proxyPort, 20000ms);
  const std::string target = Covered(sys.echoPort);
  c.SendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  const auto start = Clock::now();
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_GE(Clock::now() - start, 9s);
  const std::string log = sys.gateway->Stderr();
  EXPECT_EQ(CountOf(log, "(--no-ticket)"), 2u) << log;
  EXPECT_TRUE(
      sys.gateway->WaitForStderr(ConnectionOf(log, "(--no-ticket)") + "closed by the proxy", 3s))
      << sys.gateway->Stderr();
  EXPECT_TRUE(backTo(sys, baseline));
}

TEST(Failure, AKeyThatNamesNoGatewayFailsCoveredRequestsAndServesTheRest) {
  for (const char* gateways : {"[]", "[null]", "[[null]]"}) {
    SCOPED_TRACE(gateways);
    System sys(
        {.editKey = [&](nlohmann::json& k) { k["gateways"] = nlohmann::json::parse(gateways); }});
    const std::string direct = "127.0.0.1:" + std::to_string(sys.originPort);
    for (int round = 0; round < 3; ++round) {
      // Told at once that nothing carries it, every time.
      Client covered(sys.proxyPort, 5000ms);
      const std::string target = Covered(sys.echoPort);
      covered.SendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
      EXPECT_EQ(covered.ReadToEnd(), "HTTP/1.1 200 OK\r\n\r\n");
      // Hosts no rule covers go on as before.
      const std::string response =
          RequestThrough(sys.proxyPort, "GET http://" + direct + "/ HTTP/1.1\r\nHost: " + direct +
                                            "\r\nConnection: close\r\n\r\n");
      EXPECT_NE(response.find("hello from origin"), std::string::npos) << response;
    }
  }
}

TEST(Failure, ARefusedDestinationIsAFailedAttemptWithItsPause) {
  // The gateway refuses destinations off loopback with an error message and
  // a close, before any byte of an answer.
  System sys({.windowsArgs = " --fail-try=3 --warm-tunnels=0", .editKey = [](nlohmann::json& k) {
                k["domainRules"][0]["originHost"] = "192.0.2.1";
              }});
  const auto start = Clock::now();
  auto c = ConnectThrough(sys.proxyPort, Covered(sys.echoPort));
  EXPECT_TRUE(c->WaitClosed());
  // Pauses of 100 and 200 ms, each shortened by up to a fifth, lie between
  // the three attempts.
  EXPECT_GE(Clock::now() - start, 240ms);
  std::this_thread::sleep_for(1s);
  const std::string log = sys.gateway->Stderr();
  EXPECT_EQ(CountOf(log, "destination refused"), 3u) << log;
  EXPECT_EQ(CountOf(log, "on the tunnel port"), 3u) << log;
}

}  // namespace
}  // namespace ostrel::testing
