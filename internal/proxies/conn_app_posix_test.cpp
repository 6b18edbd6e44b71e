// The tunnel of one client connection against gateways that refuse, inject
// or cannot be spoken to: a refusal is a failed attempt with its pause, a
// connection the tunnel has left says nothing more to it, and a tunnel that
// cannot be carried closes its client.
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

// The connect request's ticket, or "?" when it is no connect request.
std::string ticketOf(const TestGatewayPeer& peer, const std::optional<wire::Message>& m,
                     std::uint8_t type) {
  if (!m || m->Type != type) return "?";
  auto body = maps::ParseJSONObject(peer.Open(*m));
  return body ? types::String(body->Get("ticket")) : "?";
}

TEST_F(AppConnTest, ARefusalIsAnAttemptAndTheLeftConnectionSaysNothingMore) {
  auto client = tunnel();
  auto first = gateway_.Accept();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Handshake("t1", "k"));
  EXPECT_EQ(ticketOf(*first, first->Read(), wire::MessageTypeAppConnect), "t1");
  // The refusal, and behind it, in the same write, bytes for the client and
  // a second authentication that would re-key the tunnel.
  const auto refused = Clock::now();
  ASSERT_TRUE(first->SendRaw(TestGatewayPeer::ErrorFrame("destination not allowed") +
                             first->DataFrame("injected") + TestGatewayPeer::AuthReplyFrame()));
  EXPECT_TRUE(first->WaitClosed());

  auto second = gateway_.Accept();
  ASSERT_TRUE(second);
  // The attempt after a failure waits its pause (100 ms, less up to a fifth).
  EXPECT_GE(Clock::now() - refused, 75ms);
  ASSERT_TRUE(second->Handshake("t2", "k"));
  // One request, under this connection's own ticket.
  EXPECT_EQ(ticketOf(*second, second->Read(), wire::MessageTypeAppReconnect), "t2");
  EXPECT_FALSE(second->Read(300ms));
  ASSERT_TRUE(second->SendRaw(second->DataFrame("hello")));
  EXPECT_EQ(client->ReadExactly(5), "hello");
}

TEST_F(AppConnTest, RefusalsEndTheTunnelAfterFailTryAttempts) {
  failTry = 3;
  auto client = tunnel();
  for (int i = 0; i < 3; ++i) {
    auto peer = gateway_.Accept();
    ASSERT_TRUE(peer) << i;
    ASSERT_TRUE(peer->Handshake("t" + std::to_string(i), "k"));
    ASSERT_TRUE(peer->Read());  // the connect request
    ASSERT_TRUE(peer->SendRaw(TestGatewayPeer::ErrorFrame("destination not allowed")));
    EXPECT_TRUE(peer->WaitClosed());
  }
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_FALSE(gateway_.Accept(500ms));
}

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
