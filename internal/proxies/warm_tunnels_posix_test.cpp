// The ready set against the development gateway, run in this process on
// loopback, on a clock the test moves: a tunnel waits for the connection on
// its way, a ready one is handed out, one older than the idle limit or made
// under another key is not.
#include "internal/proxies/warm_tunnels.h"

#include "internal/devgateway/gateway.h"
#include "internal/proxies/conn_pool.h"
#include "internal/proxies/test_fixtures.h"
#include "support/logs/escape.h"
#include "support/netio/runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace ostrel::proxies {
namespace {

using namespace std::chrono_literals;
using SetClock = WarmTunnels::Clock;

class ReadySet : public WithKey {
 protected:
  void SetUp() override {
    WithKey::SetUp();
    useUser(7, "k7");
    auto keys = std::make_shared<devgateway::KeyStore>();
    for (const auto& [user, key] : {std::pair{7, "k7"}, std::pair{8, "k8"}}) {
      const nlohmann::json record = {{"isEnabled", true}, {"userId", user}, {"key", key}};
      auto text = wire::MarshalKeyText(record.dump(), std::string(32, 'g'), '!');
      ASSERT_TRUE(text && keys->Put(*text));
    }
    devgateway::GatewayOptions o;
    o.listen = tcp::endpoint(net::ip::address_v4::loopback(), 0);
    o.api = tcp::endpoint(net::ip::address_v4::loopback(), 0);
    // Every handshake takes a while: a connection is on its way long enough
    // for a tunnel to wait for it.
    o.ticketDelay = 300ms;
    gateway_ = std::make_unique<devgateway::Gateway>(o, keys);
    ASSERT_TRUE(gateway_->Start());
    pool_.SetAddrs({{"127.0.0.1:" + std::to_string(gateway_->TunnelEndpoint()->port())}});
    set_.SetClock([this] { return start_ + std::chrono::milliseconds(offsetMs_.load()); });
    runtime_.RunInBackground();
    set_.Start(runtime_.Context().get_executor(), 1, pool_);
  }
  void TearDown() override {
    runtime_.Stop();
    runtime_.Join();
    set_.Stop();
    if (gateway_) gateway_->Stop();
    WithKey::TearDown();
  }

  // Asks for a connection from a strand of the runtime, as a tunnel does.
  std::shared_ptr<GatewayConn> take() {
    std::promise<std::shared_ptr<GatewayConn>> got;
    net::co_spawn(
        net::make_strand(runtime_.Context()),
        [&]() -> awaitable<void> { got.set_value(co_await set_.TakeOrWait()); }, ReportEscape);
    auto f = got.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }

  const SetClock::time_point start_ = SetClock::now();
  std::atomic<std::int64_t> offsetMs_{0};
  std::unique_ptr<devgateway::Gateway> gateway_;
  ConnPool pool_;
  WarmTunnels set_;
  netio::Runtime runtime_{2};
};

TEST_F(ReadySet, WaitsHandsOutExpiresAndRetiresOnANewKey) {
  // The first tunnel finds nothing dialled before it: it dials its own, and
  // the demand it leaves dials one.
  EXPECT_EQ(take(), nullptr);
  // The next waits for that one, on its way.
  auto waited = take();
  ASSERT_NE(waited, nullptr);
  EXPECT_TRUE(waited->IsAuthenticated());

  // A ready one is handed out as it is.
  std::this_thread::sleep_for(1500ms);
  auto handed = take();
  ASSERT_NE(handed, nullptr);
  EXPECT_NE(handed, waited);
  EXPECT_TRUE(handed->IsAuthenticated());

  // Past the idle limit (a sleep, say) the one ready now is not handed out,
  // and nothing was dialled before the call to wait for.
  std::this_thread::sleep_for(1500ms);
  offsetMs_ += std::chrono::milliseconds(WarmTunnels::kIdleLimit + 1s).count();
  EXPECT_EQ(take(), nullptr);

  // Under a new key the ready one, made under the old, is not handed out;
  // the next is made under the new.
  std::this_thread::sleep_for(1500ms);
  useUser(8, "k8");
  EXPECT_EQ(take(), nullptr);
  std::this_thread::sleep_for(1500ms);
  auto renewed = take();
  ASSERT_NE(renewed, nullptr);
  ASSERT_NE(renewed->AuthUserKey(), nullptr);
  EXPECT_EQ(renewed->AuthUserKey()->UserId, 8);
}

}  // namespace
}  // namespace ostrel::proxies
