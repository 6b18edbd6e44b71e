// The tunnel of one client connection against gateways that refuse or cannot
// be spoken to: a refusal ends as the gateway's next step says, and a tunnel
// that cannot be carried closes its client.
#include "internal/proxies/conn_app.h"

#include "internal/proxies/conn_pool.h"
#include "internal/proxies/sdk.h"
#include "internal/proxies/test_fixtures.h"
#include "internal/proxies/test_gateway.h"
#include "internal/proxies/test_tunnel.h"
#include "support/logs/escape.h"
#include "support/netio/runtime.h"
#include "tests/support/net_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace ostrel::proxies {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AppConnTest : public WithPool {
 protected:
  void SetUp() override {
    WithPool::SetUp();
    useUser(7, "k");
    sharedConnPool.SetAddrs({{gateway_.Address()}});
    runtime_.RunInBackground();
  }
  void TearDown() override {
    // The client and the gateway's ends went with the test's body: the
    // tunnel ends on its own before the threads stop.
    std::this_thread::sleep_for(300ms);
    runtime_.Stop();
    runtime_.Join();
    WithPool::TearDown();
  }

  // A client of the proxy, whose accepted end a new tunnel carries (method
  // `method`); the client's end is returned.
  std::unique_ptr<testing::Client> tunnel(const std::string& method = "aes-192-cfb") {
    wire::UserDomainRule r;
    r.OriginHost = "origin.test";
    r.OriginPort = 443;
    r.Scheme = "tcp";
    r.Host = "covered.test";
    return StartTunnel(runtime_, std::move(r), method);
  }

  TestGateway gateway_;
  netio::Runtime runtime_{2};
};

// What the gateway does after its error message, before any answer, decides
// what the tunnel does: its close message ends the tunnel at once, a drop is
// a failed attempt (three of them end it), an answer carries on.
struct Refusal {
  const char* name;
  // Sent after the error frame on each attempt; empty: the connection is
  // dropped.
  std::function<std::string(const TestGatewayPeer&)> then;
  int attempts;           // connections the gateway sees
  bool clientHearsHello;  // else the client is closed with nothing
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class AppConnRefusal : public AppConnTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AppConnRefusal, EndsAsTheGatewaySays) {
  const Refusal& r = GetParam();
  failTry = 100;
  auto client = tunnel();
  const auto start = Clock::now();
  for (int i = 0; i < r.attempts; ++i) {
    auto peer = gateway_.Accept();
    ASSERT_TRUE(peer) << "attempt " << i;
    ASSERT_TRUE(peer->Handshake("t" + std::to_string(i), "k"));
    ASSERT_TRUE(peer->Read());  // the connect request
    const std::string then = r.then(*peer);
    ASSERT_TRUE(peer->SendRaw(TestGatewayPeer::ErrorFrame("destination not allowed") + then));
    if (then.empty()) {
      peer->Close();
    } else if (r.clientHearsHello) {
      // A later authentication reply starts nothing again on this connection.
      EXPECT_FALSE(peer->Read(300ms));
    } else {
      EXPECT_TRUE(peer->WaitClosed());
    }
  }
  if (r.clientHearsHello) {
    EXPECT_EQ(client->ReadExactly(5), "hello");
  } else {
    EXPECT_TRUE(client->WaitClosed());
    // Closed within a second, however many attempts it took.
    EXPECT_LT(Clock::now() - start, 1s);
  }
  EXPECT_FALSE(gateway_.Accept(500ms));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppConnRefusal,
    ::testing::Values(Refusal{"ErrorThenClose",
                              [](const TestGatewayPeer&) {
                                return TestGatewayPeer::Frame(wire::MessageTypeClose, "");
                              },
                              1, false},
                      Refusal{"ErrorThenDrop", [](const TestGatewayPeer&) { return std::string(); },
                              AppConn::kMostRefusals, false},
                      Refusal{"ErrorThenAnswer",
                              [](const TestGatewayPeer& peer) {
                                return TestGatewayPeer::AuthReplyFrame() + peer.DataFrame("hello");
                              },
                              1, true}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(AppConnTest, ATunnelWhoseCipherCannotBeMadeClosesItsClient) {
  auto client = tunnel("no-such-method");
  auto peer = gateway_.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Handshake("t1", "k"));
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(peer->WaitClosed());
}

TEST_F(AppConnTest, ATunnelThatCannotDialForWantOfDescriptorsClosesItsClientAtOnce) {
  failTry = 100;
  std::atomic<int> dials{0};
  sharedConnPool.SetDial(
      [&](net::any_io_executor, const std::string& address) -> awaitable<Result<tcp::socket>> {
        ++dials;
        co_return Error("dial tcp " + address + ": Too many open files",
                        make_error_code(boost::system::errc::too_many_files_open));
      });
  const auto start = Clock::now();
  auto client = tunnel();
  // Neither the pool's wait nor a pause between attempts: the client's
  // descriptor is given back at once.
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(dials.load(), 1);
}

}  // namespace
}  // namespace ostrel::proxies
