#include "internal/proxies/conn_pool.h"

#include "internal/proxies/errors.h"

#include "support/logs/escape.h"
#include "tests/support/net_client.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::proxies {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs one Get on a strand of `ioc` and reports how long it took. (The
// socket belongs to `ioc`, which must outlive it.)
struct Outcome {
  Result<tcp::socket> result = Error("not run");
  Clock::duration took{};
};

Outcome get(net::io_context& ioc, const ConnPool& pool) {
  Outcome out;
  auto strand = net::make_strand(ioc);
  const auto start = Clock::now();
  net::co_spawn(
      strand,
      [&]() -> awaitable<void> {
        out.result = co_await pool.Get(strand);
        out.took = Clock::now() - start;
      },
      ReportEscape);
  ioc.run_for(10s);
  return out;
}

std::string addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

using Listener = testing::IdleListener;

// A listener whose queue of one is full and which never accepts: every dial
// after the first hangs until its limit.
class FullListener {
 public:
  FullListener() : acceptor_(ioc_), filler_(ioc_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  tcp::socket filler_;
};

TEST(ConnPool, NoGroupsFailsAtOnce) {
  net::io_context ioc;
  ConnPool pool;
  auto o = get(ioc, pool);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().Code(), Errc::no_gateway_available);
  EXPECT_LT(o.took, 100ms);
}

TEST(ConnPool, HandsOutTheLiveGroupsConnection) {
  net::io_context ioc;
  Listener live;
  ConnPool pool;
  // A refusing group and an empty group neither fail the call nor end it early.
  pool.SetAddrs({{addr(testing::FreePort())}, {}, {addr(live.port())}});
  auto o = get(ioc, pool);
  ASSERT_TRUE(o.result) << o.result.error().Text();
  EXPECT_EQ(o.result->remote_endpoint().port(), live.port());
  EXPECT_LT(o.took, 1s);
}

TEST(ConnPool, EveryAddressRefusingTimesOutAfterTheWaitLimit) {
  net::io_context ioc;
  ConnPool pool;
  pool.SetAddrs({{addr(testing::FreePort())}, {addr(testing::FreePort())}});
  auto o = get(ioc, pool);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().Code(), Errc::timeout_to_connect);
  EXPECT_GE(o.took, 2900ms);  // a failed probe does not shorten the wait
}

TEST(ConnPool, DialsStillRunningStopWhenTheCallReturns) {
  FullListener hanging;
  Listener live;
  for (const bool withLive : {true, false}) {
    SCOPED_TRACE(withLive ? "a winner" : "the wait limit");
    net::io_context ioc;
    ConnPool pool;
    ConnPool::Groups groups{{addr(hanging.port())}};
    if (withLive) groups.push_back({addr(live.port())});
    pool.SetAddrs(groups);
    const auto start = Clock::now();
    auto o = get(ioc, pool);  // runs until the context has no work left
    const auto drained = Clock::now() - start;
    EXPECT_EQ(static_cast<bool>(o.result), withLive);
    // The hanging dial would keep the context busy up to its own 5 s limit.
    EXPECT_LT(drained - o.took, 1s);
  }
}

TEST(ConnPool, ConcurrentCallsGetTheirOwnConnections) {
  Listener live;
  ConnPool pool;
  pool.SetAddrs({{addr(live.port())}});
  net::io_context ioc;
  std::optional<tcp::socket> a, b;
  for (auto* slot : {&a, &b}) {
    auto strand = net::make_strand(ioc);
    net::co_spawn(
        strand,
        [&pool, slot, strand]() -> awaitable<void> {
          auto r = co_await pool.Get(strand);
          if (r) slot->emplace(std::move(*r));
        },
        ReportEscape);
  }
  ioc.run_for(5s);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->local_endpoint().port(), b->local_endpoint().port());
}

}  // namespace
}  // namespace ostrel::proxies
