// ostrel-win end to end: real processes on loopback (the proxy, the
// development gateway, origins), driven the way a browser drives a proxy.
#include "ground/errors/error.h"
#include "support/core/net.h"
#include "tests/e2e/system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

// Sends `data` through an echo tunnel while reading the echo back.
std::string echoThrough(Client& c, const std::string& data) {
  std::thread writer([&] { c.SendAll(data); });
  std::string back = c.ReadExactly(data.size());
  writer.join();
  return back;
}

TEST(Proxy, AnnouncesItsListener) {
  System sys;
  EXPECT_EQ(sys.announcement, "{\"command\":\"proxyInfo\",\"proxyAddr\":\"127.0.0.1:" +
                                  std::to_string(sys.proxyPort) + "\",\"version\":\"1.0.0\"}");
  EXPECT_GE(sys.proxyPort, 30000);
  EXPECT_LE(sys.proxyPort, 50000);
}

TEST(Proxy, CoveredTunnelCarriesMegabytesBothWaysAndReleasesItsSockets) {
  // A ready connection kept for the next tunnel would hold one more socket.
  System sys({.windowsArgs = " --warm-tunnels=0"});
  const int baseline = OpenDescriptors(sys.proxy->pid());
  {
    auto c = ConnectThrough(sys.proxyPort, Covered(sys.echoPort));
    const std::string data = RandomBytes(6 * 1024 * 1024 + 17, 1);
    EXPECT_TRUE(echoThrough(*c, data) == data);
  }
  EXPECT_TRUE(sys.gateway->WaitForStderr("connect", 5s)) << sys.gateway->Stderr();
  if (UnderWine()) {
    // Wine keeps descriptors of its own in the process: the gateway tells
    // that the proxy closed the tunnel's connection.
    EXPECT_TRUE(sys.gateway->WaitForStderr("closed by the proxy", 5s)) << sys.gateway->Stderr();
    return;
  }
  // Both the client side and the gateway connection are gone once the client closed.
  for (int i = 0; i < 50 && OpenDescriptors(sys.proxy->pid()) > baseline; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(OpenDescriptors(sys.proxy->pid()), baseline);
}

TEST(Proxy, CoveredPlainRequestReachesTheOriginInOriginForm) {
  System sys;
  const std::string target = "http://" + Covered(sys.originPort) + "/echo-headers?x=1";
  const std::string response = RequestThrough(
      sys.proxyPort, "GET " + target + " HTTP/1.1\r\nHost: " + Covered(sys.originPort) +
                         "\r\nProxy-Connection: keep-alive\r\nX-Test: 1\r\n\r\n");
  EXPECT_NE(response.find("200 OK"), std::string::npos) << response;
  EXPECT_NE(response.find("GET /echo-headers?x=1 HTTP/1.1"), std::string::npos) << response;
  EXPECT_EQ(response.find("Proxy-Connection"), std::string::npos) << response;
  EXPECT_NE(response.find("X-Test: 1"), std::string::npos) << response;
  // The connection is not kept for another request, which could name another host.
  EXPECT_NE(response.find("onnection: close"), std::string::npos) << response;
  EXPECT_TRUE(sys.gateway->WaitForStderr("connect", 5s));
}

TEST(Proxy, UncoveredHostsAreRelayedDirectly) {
  System sys;
  auto c = ConnectThrough(sys.proxyPort, "127.0.0.1:" + std::to_string(sys.echoPort));
  const std::string data = RandomBytes(1024 * 1024, 2);
  EXPECT_TRUE(echoThrough(*c, data) == data);

  const std::string response =
      RequestThrough(sys.proxyPort, "GET http://127.0.0.1:" + std::to_string(sys.originPort) +
                                        "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(response.find("hello from origin"), std::string::npos) << response;
  // Nothing of this went through the gateway.
  EXPECT_EQ(sys.gateway->Stderr().find("dial"), std::string::npos) << sys.gateway->Stderr();
}

TEST(Proxy, RequestNamingNoHostIsRefusedAndGoesNowhere) {
  // Port 80 of this machine, where such a request used to be relayed. Where
  // it cannot be bound, the answer, the gateway's log and the proxy's log
  // still tell that the request went nowhere.
  net::io_context ioc;
  tcp::acceptor port80(ioc);
  error_code ec;
  port80.open(tcp::v4(), ec);
  if (!ec) port80.bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 80), ec);
  if (!ec) port80.listen(net::socket_base::max_listen_connections, ec);
  const bool watching80 = !ec;
  if (!watching80) std::cout << "port 80 cannot be bound here (" << ec.message() << ")\n";

  System sys;
  const std::string proxyHost = "127.0.0.1:" + std::to_string(sys.proxyPort);
  // What a page's cross-origin fetch to the listener sends, what a
  // DNS-rebound page sends, and origin-form requests naming covered hosts.
  const std::string requests[] = {
      "GET /anything HTTP/1.1\r\nHost: " + proxyHost + "\r\nOrigin: http://page.example\r\n\r\n",
      "POST /anything HTTP/1.1\r\nHost: rebound.example:" + std::to_string(sys.proxyPort) +
          "\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
      "GET / HTTP/1.1\r\nHost: " + Covered(sys.originPort) + "\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: " + std::string(System::kCoveredHost) + "\r\n\r\n",
  };
  for (const auto& request : requests) {
    Client c(sys.proxyPort, 5000ms);
    ASSERT_TRUE(c.SendAll(request));
    EXPECT_EQ(c.ReadToEnd(),
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
        << request;
    EXPECT_TRUE(c.WaitClosed()) << request;
  }
  EXPECT_TRUE(sys.proxy->WaitForStderr("request names no host: /anything", 5s))
      << sys.proxy->Stderr();
  EXPECT_EQ(sys.gateway->Stderr().find("on the tunnel port"), std::string::npos)
      << sys.gateway->Stderr();
  if (watching80) {
    port80.non_blocking(true, ec);
    tcp::socket accepted(ioc);
    port80.accept(accepted, ec);
    EXPECT_EQ(ec, net::error::would_block) << "a connection reached port 80";
  }
  // Requests that name their host are served as before.
  EXPECT_NE(RequestThrough(sys.proxyPort, "GET http://127.0.0.1:" + std::to_string(sys.originPort) +
                                              "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                .find("hello from origin"),
            std::string::npos);
}

TEST(Proxy, ClientBytesLeaveInDataMessagesOfAtMost4096Bytes) {
  System sys;
  {
    auto c = ConnectThrough(sys.proxyPort, Covered(sys.echoPort));
    const std::string data = RandomBytes(10000, 2);
    ASSERT_TRUE(c->SendAll(data));  // one write
    EXPECT_TRUE(c->ReadExactly(data.size()) == data);
  }
  ASSERT_TRUE(sys.gateway->WaitForStderr(" bytes\n", 5s)) << sys.gateway->Stderr();
  const std::string log = sys.gateway->Stderr();
  const auto at = log.find("proxy sent ");
  ASSERT_NE(at, std::string::npos) << log;
  unsigned messages = 0, largest = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "proxy sent %u data messages, the largest of %u bytes",
                        &messages, &largest),
            2)
      << log;
  EXPECT_GE(messages, 3u);
  EXPECT_LE(largest, 4096u);
}

TEST(Proxy, InDevelopmentModeATakenPortMeansNoListener) {
  System sys({.startProxy = false});
  // A development build: its name, the module file above its working
  // directory, the key file in the root's build directory.
  const std::string root = sys.dir.file("dev");
  std::filesystem::create_directories(root + "/build");
  std::ofstream(root + "/ostrel.mod").flush();
  std::filesystem::copy_file(sys.appDir + "/ostrel.data", root + "/build/ostrel.data");
  const std::string program = root + "/" + ProgramFile("___ostrel-win");
  std::filesystem::copy_file(ProgramSource("ostrel-win"), program);
  // Another program listens on the development port.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor holder(ioc);
  holder.open(boost::asio::ip::tcp::v4());
  boost::system::error_code ec;
  holder.bind({boost::asio::ip::make_address("127.0.0.1"), 7700}, ec);
  if (!ec) holder.listen();

  // Started from the build directory: the module file is found above it
  // whether the working directory comes from PWD or from the system (wine
  // passes no PWD to a Windows program).
  ProcessOptions o;
  o.cwd = root + "/build";
  o.env["PWD"] = o.cwd;
  o.unsetEnv = {"BRINXROOT", "OSTREL_WORKSPACE"};
  o.timeout = StartTimeout() + 20s;
  const ProcessResult r = RunProcess(program, {"start"}, o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("can not start listener"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("proxyInfo"), std::string::npos) << r.out;
}

TEST(Proxy, WindowsArgsSwitchTheCipherMethod) {
  System sys({.windowsArgs = " --encrypt-method=aes-256-cfb --fail-try=3"});
  auto c = ConnectThrough(sys.proxyPort, Covered(sys.echoPort));
  EXPECT_EQ(echoThrough(*c, "ping"), "ping");
  EXPECT_TRUE(sys.gateway->WaitForStderr("aes-256-cfb", 5s)) << sys.gateway->Stderr();
}

TEST(Proxy, ReconnectsWhenTheGatewayDropsAfterAuthentication) {
  // No ready connection, which could be the one dropped.
  System sys({.windowsArgs = " --warm-tunnels=0", .gatewayArgs = {"--drop-after-auth", "1"}});
  // A plain request: its bytes are the initial data, sent again after the
  // reconnection, so the request completes on the second gateway connection.
  const std::string response = RequestThrough(
      sys.proxyPort, "GET http://" + Covered(sys.originPort) +
                         "/ HTTP/1.1\r\nHost: " + Covered(sys.originPort) + "\r\n\r\n");
  EXPECT_NE(response.find("hello from origin"), std::string::npos)
      << response << sys.gateway->Stderr();
  EXPECT_TRUE(sys.gateway->WaitForStderr("reconnect", 5s)) << sys.gateway->Stderr();
}

TEST(Proxy, GatewayCloseMessageClosesTheClient) {
  System sys({.gatewayArgs = {"--send-close-after-connect"}});
  auto c = ConnectThrough(sys.proxyPort, Covered(sys.echoPort));
  c->SendAll("hello");
  EXPECT_TRUE(c->WaitClosed());
}

TEST(Proxy, PoolUsesTheLiveGroupWhenAnotherRefuses) {
  System sys({.deadGroupFirst = true});
  for (int i = 0; i < 3; ++i) {
    auto c = ConnectThrough(sys.proxyPort, Covered(sys.echoPort));
    EXPECT_EQ(echoThrough(*c, "abc"), "abc");
  }
}

TEST(Proxy, KeyUpdaterSendsTheSumToTheApiPortAtStart) {
  System sys;
  EXPECT_TRUE(sys.gateway->WaitForStderr("sum", 10s)) << sys.gateway->Stderr();
}

TEST(Proxy, StartLockHeldByTheLauncherKeepsTheProxyAlive) {
  System sys({.startProxy = false});
  const std::string lock = sys.appDir + "/start.lock";
  // A stand-in launcher: holds start.lock with an exclusive lock while it runs.
  // -o: the lock stays with flock itself, not with the command it runs.
  Child holder("/usr/bin/flock", {"-o", "-x", lock, "sleep", "60"});
  for (int i = 0; i < 50 && !std::filesystem::exists(lock); ++i) std::this_thread::sleep_for(20ms);
  sys.StartProxy();
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(sys.proxy->Running());
  EXPECT_TRUE(std::filesystem::exists(lock));

  holder.Signal(SIGKILL);
  holder.Wait(5s);
  const auto gone = std::chrono::steady_clock::now();
  EXPECT_EQ(sys.proxy->Wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 2200ms);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST(Proxy, WithoutStartLockTheProxyKeepsRunning) {
  System sys;
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(sys.proxy->Running());
}

}  // namespace
}  // namespace ostrel::testing
