// A tunnel against the development gateway, run in this process on loopback
// with an echo origin: each of the gateway's misbehaviours ends as a user
// expects, the tunnel carried on a fresh connection while nothing came back,
// and its client closed once retrying can no longer help.
#include "internal/proxies/conn_app.h"

#include "internal/devgateway/gateway.h"
#include "internal/proxies/conn_pool.h"
#include "internal/proxies/sdk.h"
#include "internal/proxies/test_fixtures.h"
#include "internal/proxies/test_tunnel.h"
#include "internal/testorigin/origin.h"
#include "support/logs/escape.h"
#include "support/netio/runtime.h"
#include "tests/support/net_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <thread>

namespace ostrel::proxies {
namespace {

using namespace std::chrono_literals;

enum class Outcome {
  Echoes,          // the client's bytes come back whole
  ClientClosed,    // the client is closed with nothing
  PartThenClosed,  // the start of the answer, then the client is closed
};

struct Misbehaviour {
  const char* name;
  std::function<void(devgateway::GatewayOptions&)> set;
  std::int32_t failTry;
  Outcome outcome;
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

class AppConnAgainstGateway : public WithPool, public ::testing::WithParamInterface<Misbehaviour> {
 protected:
  void SetUp() override {
    WithPool::SetUp();
    useUser(7, "tunnel-key");
    testorigin::OriginOptions echo;
    echo.echo = true;
    echo.name = "echo";
    echo.threads = 1;
    origin_ = std::make_unique<testorigin::Origin>(echo);
    ASSERT_TRUE(origin_->Start());
    runtime_.RunInBackground();
  }
  void TearDown() override {
    // The client has gone with the test's body and the gateway goes now: the
    // tunnel ends on its own before the threads stop.
    if (gateway_) gateway_->Stop();
    std::this_thread::sleep_for(300ms);
    runtime_.Stop();
    runtime_.Join();
    WithPool::TearDown();
  }

  void startGateway(const Misbehaviour& m) {
    auto keys = std::make_shared<devgateway::KeyStore>();
    const nlohmann::json record = {{"isEnabled", true}, {"userId", 7}, {"key", "tunnel-key"}};
    auto text = wire::MarshalKeyText(record.dump(), std::string(32, 'g'), '!');
    ASSERT_TRUE(text) << text.error().Text();
    ASSERT_TRUE(keys->Put(*text));
    devgateway::GatewayOptions o;
    o.listen = tcp::endpoint(net::ip::address_v4::loopback(), 0);
    o.api = tcp::endpoint(net::ip::address_v4::loopback(), 0);
    m.set(o);
    gateway_ = std::make_unique<devgateway::Gateway>(o, keys);
    auto started = gateway_->Start();
    ASSERT_TRUE(started) << started.error().Text();
    sharedConnPool.SetAddrs({{"127.0.0.1:" + std::to_string(gateway_->TunnelEndpoint()->port())}});
  }

  // A client whose accepted end a new tunnel carries to the echo origin.
  std::unique_ptr<testing::Client> tunnel() {
    wire::UserDomainRule r;
    r.OriginHost = "127.0.0.1";
    r.OriginPort = origin_->Endpoint().port();
    r.Scheme = "tcp";
    r.Host = "covered.test";
    return StartTunnel(runtime_, std::move(r), "aes-192-cfb");
  }

  std::unique_ptr<testorigin::Origin> origin_;
  std::unique_ptr<devgateway::Gateway> gateway_;
  netio::Runtime runtime_{2};
};

TEST_P(AppConnAgainstGateway, EndsAsAUserExpects) {
  const Misbehaviour& m = GetParam();
  startGateway(m);
  if (HasFatalFailure()) return;
  failTry = m.failTry;
  auto client = tunnel();
  ASSERT_TRUE(client->SendAll("hello"));
  switch (m.outcome) {
    case Outcome::Echoes:
      EXPECT_EQ(client->ReadExactly(5), "hello");
      break;
    case Outcome::ClientClosed:
      EXPECT_EQ(client->ReadToEnd(), "");
      break;
    case Outcome::PartThenClosed:
      EXPECT_EQ(client->ReadToEnd(), "he");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppConnAgainstGateway,
    ::testing::Values(
        Misbehaviour{"Behaves", [](devgateway::GatewayOptions&) {}, 3, Outcome::Echoes},
        Misbehaviour{"DropBeforeAuthentication",
                     [](devgateway::GatewayOptions& o) { o.closeAtOnce = true; }, 2,
                     Outcome::ClientClosed},
        Misbehaviour{"DropBeforeTheAnswer",
                     [](devgateway::GatewayOptions& o) { o.dropAfterAuth = 1; }, 3,
                     Outcome::Echoes},
        Misbehaviour{"DropAfterTheAnswerBegan",
                     [](devgateway::GatewayOptions& o) {
                       o.dropAfterBytes = devgateway::GatewayOptions::DropAfterBytes{2, 1};
                     },
                     3, Outcome::PartThenClosed},
        Misbehaviour{"StrayByteBeforeTheAnswer",
                     [](devgateway::GatewayOptions& o) {
                       o.badFrame = devgateway::GatewayOptions::BadFrame{false, 1, 1};
                     },
                     3, Outcome::Echoes},
        // An error that the gateway neither closes nor drops the connection
        // after is only its word: the tunnel it then carries goes on.
        Misbehaviour{"ErrorReply",
                     [](devgateway::GatewayOptions& o) { o.sendErrorAfterAuth = "refused"; }, 2,
                     Outcome::Echoes}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace ostrel::proxies
