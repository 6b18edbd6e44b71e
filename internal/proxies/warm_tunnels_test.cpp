#include "internal/proxies/warm_tunnels.h"

#include "internal/proxies/conn_pool.h"
#include "internal/proxies/test_fixtures.h"
#include "support/logs/escape.h"
#include "support/netio/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace ostrel::proxies {
namespace {

using namespace std::chrono_literals;
using Clock = WarmDemand::Clock;

// A fixed origin well away from zero, so that second boundaries are known.
const Clock::time_point t0 = Clock::time_point(1000s);

TEST(WarmDemand, TwoStartsWithinASecondCallForTheCapForAMinute) {
  WarmDemand d(8);
  EXPECT_EQ(d.Want(t0), 0u);
  // A page that opens six hosts at once, across a second boundary.
  for (int i = 0; i < 6; ++i) d.Record(t0 + 700ms + i * 100ms);
  EXPECT_EQ(d.Want(t0 + 2s), 8u);
  // Two lone tunnels later do not lower it while the burst is in the window.
  d.Record(t0 + 10s);
  d.Record(t0 + 30s);
  EXPECT_EQ(d.Want(t0 + 59s), 8u);
  // The burst has left the window; the latest lone start remains.
  EXPECT_EQ(d.Want(t0 + 62s), 1u);
  EXPECT_EQ(d.Want(t0 + 89s), 1u);
  // No start in the last minute: none wanted.
  EXPECT_EQ(d.Want(t0 + 91s), 0u);
}

TEST(WarmDemand, StartsFurtherApartThanOneSecondWantOne) {
  WarmDemand d(8);
  for (int i = 0; i < 5; ++i) d.Record(t0 + i * 1100ms);
  EXPECT_EQ(d.Want(t0 + 6s), 1u);
  // The last of them and one 500 ms after it.
  d.Record(t0 + 4900ms);
  EXPECT_EQ(d.Want(t0 + 7s), 8u);
}

TEST(WarmDemand, ZeroCapWantsNone) {
  WarmDemand off(0);
  for (int i = 0; i < 5; ++i) off.Record(t0 + i * 10ms);
  EXPECT_EQ(off.Want(t0 + 1s), 0u);
}

TEST(WarmDemand, ASlotReusedAfterAMinuteForgetsItsOldPeak) {
  WarmDemand d(8);
  for (int i = 0; i < 4; ++i) d.Record(t0 + i * 10ms);
  // The same slot of the ring, one window later.
  d.Record(t0 + 60s);
  EXPECT_EQ(d.Want(t0 + 60s + 500ms), 1u);
}

DialPauses pauses() { return DialPauses(1000ms, 30000ms, 3); }

TEST(DialPauses, FailedDialsPauseThenStopUntilATunnelGetsThrough) {
  DialPauses p = pauses();
  EXPECT_TRUE(p.MayDial(t0));
  EXPECT_FALSE(p.Failed(t0, true));
  EXPECT_FALSE(p.MayDial(t0 + 10ms));
  EXPECT_TRUE(p.MayDial(t0 + 1s));
  // A dial that became ready starts the count over: two more in a row do
  // not stop dialling, a third does, for good.
  p.DialReady();
  EXPECT_FALSE(p.Failed(t0 + 1s, true));
  EXPECT_FALSE(p.Failed(t0 + 3s, true));
  EXPECT_TRUE(p.Failed(t0 + 7s, true));
  EXPECT_FALSE(p.MayDial(t0 + 1h));
  p.Forget();
  EXPECT_TRUE(p.Clear());
  EXPECT_TRUE(p.MayDial(t0 + 7s));
}

TEST(DialPauses, APauseWithNoFailureCountedIsStillSomethingToForget) {
  // A ready connection lost soon after it became ready pauses dialling
  // without counting towards the stop, and a hand-out since starts the
  // doubling over: the pause alone runs on. A tunnel getting through must
  // still see something to forget, or the set dials nothing until the pause
  // ends (up to the longest pause after a cut).
  DialPauses p = pauses();
  for (int i = 0; i < 6; ++i) p.Failed(t0, false);
  p.HandedOut();
  EXPECT_FALSE(p.MayDial(t0 + 1s));
  EXPECT_FALSE(p.Stopped());
  EXPECT_FALSE(p.Clear());
  p.Forget();
  EXPECT_TRUE(p.MayDial(t0 + 1s));
}

// A gateway that drops every connection as soon as it is made, as one that
// refuses a revoked key does; counts them.
class DroppingGateway {
 public:
  DroppingGateway() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~DroppingGateway() {
    ioc_.stop();
    thread_.join();
  }
  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int Accepted() const { return accepted_.load(); }
  bool WaitFor(int n, std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (accepted_.load() < n && Clock::now() < until) std::this_thread::sleep_for(20ms);
    return accepted_.load() >= n;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      ++accepted_;
      s.close();
      accept();
    });
  }
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Asks `set` for a connection from a strand of `runtime`, as a tunnel does.
std::shared_ptr<GatewayConn> take(WarmTunnels& set, netio::Runtime& runtime) {
  std::promise<std::shared_ptr<GatewayConn>> got;
  net::co_spawn(
      net::make_strand(runtime.Context()),
      [&]() -> awaitable<void> { got.set_value(co_await set.TakeOrWait()); }, ReportEscape);
  auto f = got.get_future();
  if (f.wait_for(5s) != std::future_status::ready) return nullptr;
  return f.get();
}

class WarmTunnelsTest : public WithKey {
 protected:
  void SetUp() override {
    WithKey::SetUp();
    useUser(7, "k");
    runtime_.RunInBackground();
  }
  void TearDown() override {
    runtime_.Stop();
    runtime_.Join();
    set_.Stop();
    WithKey::TearDown();
  }

  WarmTunnels set_;
  ConnPool pool_;
  netio::Runtime runtime_{2};
};

TEST_F(WarmTunnelsTest, AKeyThatNamesNoGatewayKeepsNoneAndNeverHolds) {
  for (const ConnPool::Groups& groups : {ConnPool::Groups{}, ConnPool::Groups{{}, {}}}) {
    pool_.SetAddrs(groups);
    set_.Start(runtime_.Context().get_executor(), 8, pool_);
    // Tunnels from many strands at once: none waits, and the proxy's threads
    // stay free (a request later is served).
    std::vector<std::future<std::shared_ptr<GatewayConn>>> tunnels;
    for (int i = 0; i < 16; ++i) {
      tunnels.push_back(std::async(std::launch::async, [&] { return take(set_, runtime_); }));
    }
    for (auto& t : tunnels) {
      ASSERT_EQ(t.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(t.get(), nullptr);
    }
    std::promise<void> alive;
    net::post(runtime_.Context(), [&] { alive.set_value(); });
    EXPECT_EQ(alive.get_future().wait_for(2s), std::future_status::ready);
  }
}

TEST_F(WarmTunnelsTest, AGatewayThatDropsEverythingIsNotDialledForNobody) {
  DroppingGateway gateway;
  pool_.SetAddrs({{gateway.Address()}});
  set_.Start(runtime_.Context().get_executor(), 8, pool_);
  // One tunnel: one connection wanted for the next minute.
  EXPECT_EQ(take(set_, runtime_), nullptr);
  // Dropped at once, each time after a longer pause, until the last of a
  // few in a row.
  ASSERT_TRUE(gateway.WaitFor(WarmTunnels::kMostFailuresInRow, 10s));
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(gateway.Accepted(), WarmTunnels::kMostFailuresInRow);
  // A tunnel got through on a connection of its own: the set dials again.
  set_.NoteTunnelThrough();
  EXPECT_TRUE(gateway.WaitFor(WarmTunnels::kMostFailuresInRow + 1, 3s));
}

}  // namespace
}  // namespace ostrel::proxies
