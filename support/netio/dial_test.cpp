#include "support/netio/dial.h"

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

namespace ostrel::netio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Listener = testing::IdleListener;

// Dials whose host needs a lookup, run together with one whose lookup never
// answers: names are looked up beside each other, an address is dialled with
// no lookup at all, and the hanging lookup fails the dial at the dial's limit.
TEST(DialTimeout, ALookupThatHangsFailsAtTheLimitAndHoldsUpNoOtherDial) {
  Listener live;
  const auto port = std::to_string(live.port());
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::mutex lock;
  std::vector<std::string> looked;
  core::HostLookup lookup(
      [gate, &lock, &looked](const std::string& host,
                             const std::string& service) -> Result<core::HostLookup::Endpoints> {
        {
          const std::lock_guard<std::mutex> held(lock);
          looked.push_back(host);
        }
        if (host.ends_with(".slow")) gate.wait();
        if (host != "gw.test") return Error("lookup " + host + ": no such host");
        return core::HostLookup::Endpoints{tcp::endpoint(
            net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(service)))};
      });
  struct Dial {
    std::string address;
    Clock::duration limit;
    std::string error;  // empty: connects
  } dials[] = {
      {"gw.slow:" + port, 400ms, "dial tcp gw.slow:" + port + ": i/o timeout"},
      {"127.0.0.1:" + port, 10s, ""},
      {"gw.test:" + port, 10s, ""},
  };
  std::vector<std::string> order;
  std::vector<Clock::duration> took(std::size(dials));
  {
    net::io_context ioc;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < std::size(dials); ++i) {
      net::co_spawn(
          ioc,
          [&, i]() -> awaitable<void> {
            const auto& d = dials[i];
            auto r = co_await DialTimeout(ioc.get_executor(), d.address, d.limit, lookup);
            took[i] = Clock::now() - start;
            order.push_back(d.address);
            EXPECT_EQ(r ? std::string() : r.error().Text(), d.error) << d.address;
          },
          ReportEscape);
    }
    ioc.run_for(10s);
  }
  release.set_value();  // its answer now comes to a caller that has gone
  // The address and the other name connected while the hanging lookup went
  // on; that one's dial gave up at its limit, its lookup still running.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[2], dials[0].address);
  EXPECT_GE(took[0], 350ms);
  EXPECT_LT(took[0], 5s);
  EXPECT_LT(took[1], took[0]);
  EXPECT_LT(took[2], took[0]);
  const std::lock_guard<std::mutex> held(lock);
  std::sort(looked.begin(), looked.end());
  EXPECT_EQ(looked, (std::vector<std::string>{"gw.slow", "gw.test"}));
}

TEST(DialTimeout, DialsOnlyTheAddressesItsFilterLetsThrough) {
  Listener live;
  const auto port = static_cast<unsigned short>(live.port());
  // The name resolves to a refused address (a port nobody listens on is not
  // needed: the filter never lets it be dialled) and to the live one.
  core::HostLookup lookup(
      [port](const std::string&, const std::string&) -> Result<core::HostLookup::Endpoints> {
        return core::HostLookup::Endpoints{tcp::endpoint(net::ip::make_address("127.0.0.2"), port),
                                           tcp::endpoint(net::ip::make_address("127.0.0.1"), port)};
      });
  auto onlyLocal = [](const tcp::endpoint& ep) -> Result<void> {
    if (ep.address() == net::ip::make_address("127.0.0.1")) return {};
    return Error(ep.address().to_string() + " refused");
  };
  auto refuseAll = [](const tcp::endpoint& ep) -> Result<void> {
    return Error(ep.address().to_string() + " refused");
  };
  const std::string name = "gw.test:" + std::to_string(port);
  struct Case {
    DialFilter filter;
    std::string error;  // empty: connects
    std::string peer;   // the address connected to
  } cases[] = {
      {onlyLocal, "", "127.0.0.1"},
      {refuseAll, "dial tcp " + name + ": 127.0.0.2 refused", ""},
  };
  for (auto& k : cases) {
    net::io_context ioc;
    std::optional<Result<tcp::socket>> got;
    net::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          got = co_await DialTimeout(ioc.get_executor(), name, 5s, lookup, k.filter);
        },
        ReportEscape);
    ioc.run_for(5s);
    ASSERT_TRUE(got);
    if (k.error.empty()) {
      ASSERT_TRUE(*got) << (*got).error().Text();
      EXPECT_EQ((*got)->remote_endpoint().address().to_string(), k.peer);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ((*got).error().Text(), k.error);
    }
  }
}

TEST(SplitHostPort, AcceptsWhatTheProxyAndPoolDial) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  } good[] = {{"a.test:443", "a.test", "443"}, {"[::1]:80", "::1", "80"}, {":80", "", "80"}};
  for (const auto& c : good) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  for (const char* bad : {"a.test", "[::1]", "::1:80", "[::1", "a[b]:80"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
}

}  // namespace
}  // namespace ostrel::netio
