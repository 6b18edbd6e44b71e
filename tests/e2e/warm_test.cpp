// Warm tunnels end to end: gateway connections kept ready for new tunnels,
// taken without a new dial (or awaited while on their way), replaced when the
// gateway dropped them, retired when the key changed, closed when tunnels
// stop, and none with warm-tunnels=0.
#include "tests/e2e/system.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One plain request for a covered host, answered and closed by the origin.
bool served(System& sys) {
  const std::string authority = Covered(sys.originPort);
  const std::string response =
      RequestThrough(sys.proxyPort, "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
                                        "\r\nConnection: close\r\n\r\n");
  return response.find("hello from origin") != std::string::npos;
}

// "#N " of every gateway connection that authenticated and never asked for
// an origin: the ready connections.
std::set<std::string> idleConnections(const std::string& log) {
  std::set<std::string> out;
  for (auto at = log.find("auth ok"); at != std::string::npos; at = log.find("auth ok", at + 1)) {
    const auto hash = log.rfind('#', at);
    const std::string id = log.substr(hash, log.find(' ', hash) + 1 - hash);
    const auto opened = log.find(id + "connection from");
    const bool tunnelPort = log.compare(log.find('\n', opened) - 15, 15, "the tunnel port") == 0;
    if (tunnelPort && log.find(id + "connect ") == std::string::npos) out.insert(id);
  }
  return out;
}

TEST(WarmTunnels, ANewTunnelSendsItsConnectRequestOnAReadyConnection) {
  for (const bool warm : {true, false}) {
    SCOPED_TRACE(warm ? "default" : "warm-tunnels=0");
    System sys({.windowsArgs = warm ? "" : " --warm-tunnels=0"});
    ASSERT_TRUE(served(sys));
    if (warm) {
      // Besides the first tunnel's own connection, a ready one.
      ASSERT_TRUE(WaitForCount(*sys.proxy, "[POOL]ready conn '", 1, 5s)) << sys.proxy->Stderr();
    } else {
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(CountOf(sys.gateway->Stderr(), "on the tunnel port"), 1u) << sys.gateway->Stderr();
    }
    const std::size_t mark = sys.gateway->Stderr().size();
    ASSERT_TRUE(served(sys));
    ASSERT_TRUE(WaitForCount(*sys.gateway, " connect ", 2, 5s)) << sys.gateway->Stderr();
    const std::string log = sys.gateway->Stderr();
    // The connection that carried the second request had its ticket before
    // the request was made (warm), or after it (today's dial per tunnel).
    const auto ticketAt = log.find(ConnectionOf(log, " connect ") + "ticket ");
    ASSERT_NE(ticketAt, std::string::npos) << log;
    if (warm) {
      EXPECT_LT(ticketAt, mark) << log;
      // Taking one starts another.
      EXPECT_TRUE(WaitForCount(*sys.gateway, "auth ok", 3, 5s)) << sys.gateway->Stderr();
    } else {
      EXPECT_GT(ticketAt, mark) << log;
      EXPECT_EQ(CountOf(log, "on the tunnel port"), 2u) << log;
    }
  }
}

TEST(WarmTunnels, ATunnelThatFindsNoneReadyTakesTheOneOnItsWay) {
  // Every ticket comes 600 ms after its connection: a replacement is still on
  // its way when the next tunnel starts.
  System sys({.gatewayArgs = {"--ticket-delay-ms", "600"}});
  ASSERT_TRUE(served(sys));
  ASSERT_TRUE(WaitForCount(*sys.proxy, "[POOL]ready conn '", 1, 5s)) << sys.proxy->Stderr();
  // Takes the ready one; its replacements are dialled now.
  ASSERT_TRUE(served(sys));
  const std::size_t mark = sys.gateway->Stderr().size();
  // Finds none ready: waits for a replacement instead of dialling its own.
  ASSERT_TRUE(served(sys));
  ASSERT_TRUE(WaitForCount(*sys.gateway, " connect ", 3, 5s)) << sys.gateway->Stderr();
  const std::string log = sys.gateway->Stderr();
  const std::string carrier = ConnectionOf(log, " connect ");
  const auto opened = log.find(carrier + "connection from");
  ASSERT_NE(opened, std::string::npos) << log;
  EXPECT_LT(opened, mark) << carrier << "\n" << log;
  EXPECT_EQ(sys.proxy->Stderr().find("[ERROR]"), std::string::npos) << sys.proxy->Stderr();
}

TEST(WarmTunnels, ReadyConnectionsTheGatewayDropsCostNoRequest) {
  System sys({.gatewayArgs = {"--drop-idle-ms", "300"}});
  // Requests at varied moments around the drops: some find a ready
  // connection, some one the gateway has just dropped, some none.
  for (const auto pause : {0ms, 100ms, 250ms, 290ms, 310ms, 350ms, 600ms, 1100ms, 2100ms}) {
    std::this_thread::sleep_for(pause);
    EXPECT_TRUE(served(sys)) << pause.count() << " ms";
  }
  EXPECT_TRUE(sys.gateway->WaitForStderr("(--drop-idle-ms)", 3s)) << sys.gateway->Stderr();
  const std::string trace = sys.proxy->Stderr();
  EXPECT_EQ(trace.find("[ERROR]"), std::string::npos) << trace;
}

TEST(WarmTunnels, ARefreshedKeyRetiresReadyConnectionsMadeUnderTheOldOne) {
  // Refreshed keys reach the proxy only in auth replies; the gateway takes
  // the new tunnel key two seconds after its start.
  System sys({.gatewayArgs = {"--key-in-auth-reply"},
              .updaterOff = true,
              .laterKeys = {{2, [](json& k) { k["key"] = "e2e-tunnel-key-refreshed"; }}}});
  ASSERT_TRUE(served(sys));
  ASSERT_TRUE(WaitForCount(*sys.proxy, "[POOL]ready conn '", 1, 5s)) << sys.proxy->Stderr();
  ASSERT_TRUE(sys.gateway->WaitForStderr("now gets the key with sum", 10s))
      << sys.gateway->Stderr();
  // This tunnel takes the ready connection; the one dialled to replace it
  // authenticates under the old key and its reply brings the new one.
  ASSERT_TRUE(served(sys));
  ASSERT_TRUE(sys.proxy->WaitForStderr("key replaced", 10s)) << sys.proxy->Stderr();
  ASSERT_TRUE(WaitForCount(*sys.proxy, "[POOL]ready conn '", 2, 5s)) << sys.proxy->Stderr();
  // Its connect request under the new key would not be understood: the
  // tunnel leaves it and dials afresh.
  EXPECT_TRUE(served(sys)) << sys.gateway->Stderr();
  EXPECT_TRUE(sys.proxy->WaitForStderr("authenticated under an earlier key: closed", 5s))
      << sys.proxy->Stderr();
  EXPECT_EQ(sys.gateway->Stderr().find("bad connect request"), std::string::npos)
      << sys.gateway->Stderr();
}

TEST(WarmTunnels, ReadyConnectionsExpireAndStopWhenTunnelsStop) {
  System sys;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(served(sys));
  ASSERT_TRUE(WaitForCount(*sys.proxy, "[POOL]ready conn '", 1, 5s)) << sys.proxy->Stderr();
  const auto ready = idleConnections(sys.gateway->Stderr());
  ASSERT_EQ(ready.size(), 1u) << sys.gateway->Stderr();
  const std::string first = *ready.begin();
  // Closed after 20 s of waiting, and replaced while the demand lasts.
  EXPECT_TRUE(sys.gateway->WaitForStderr(first + "closed by the proxy", 25s))
      << sys.gateway->Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19s);
  EXPECT_TRUE(sys.proxy->WaitForStderr("closed: waited too long", 5s)) << sys.proxy->Stderr();
  EXPECT_TRUE(WaitForCount(*sys.proxy, "[POOL]ready conn '", 2, 5s)) << sys.proxy->Stderr();
  // A minute after the last tunnel none is kept, and none is dialled.
  std::this_thread::sleep_until(start + 65s);
  const std::string log = sys.gateway->Stderr();
  for (const auto& id : idleConnections(log)) {
    EXPECT_NE(log.find(id + "closed by the proxy"), std::string::npos) << id << "\n" << log;
  }
  EXPECT_TRUE(sys.proxy->WaitForStderr("closed: not wanted", 5s)) << sys.proxy->Stderr();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(CountOf(sys.gateway->Stderr(), "on the tunnel port"),
            CountOf(log, "on the tunnel port"));
}

}  // namespace
}  // namespace ostrel::testing
