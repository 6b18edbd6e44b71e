// Lookups on their own threads: a name that does not answer holds up no other
// and its caller can leave it; the pool's limit is kept.
#include "support/core/lookup.h"
#include "support/logs/escape.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Names ending in ".slow" answer only once released; "fast.test" answers at
// once; every other name is unknown.
class FakeNames {
 public:
  FakeNames() : gate_(release_.get_future().share()) {}
  ~FakeNames() { Release(); }

  void Release() {
    if (!released_.exchange(true)) release_.set_value();
  }

  HostLookup::Resolver Resolver() {
    return [gate = gate_, this](const std::string& host,
                                const std::string& service) -> Result<HostLookup::Endpoints> {
      ++calls;
      if (host.ends_with(".slow")) gate.wait();
      if (host == "unknown.test") return Error("lookup " + host + ": no such host");
      return HostLookup::Endpoints{tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                                 static_cast<unsigned short>(std::stoi(service)))};
    };
  }

  std::atomic<int> calls{0};

 private:
  std::promise<void> release_;
  std::shared_future<void> gate_;
  std::atomic<bool> released_{false};
};

struct Seen {
  std::string name;
  Result<HostLookup::Endpoints> result = Error("not run");
  Clock::duration took{};
};

// Looks `name` up, giving up after `limit`; appends the outcome to `seen` in
// the order lookups end.
awaitable<void> lookUp(HostLookup& lookup, std::string name, Clock::duration limit,
                       std::vector<Seen>& seen) {
  using namespace net::experimental::awaitable_operators;
  const auto start = Clock::now();
  net::steady_timer timer(co_await net::this_coro::executor, limit);
  auto r = co_await (lookup.Lookup(name, "8080") || timer.async_wait(use_nothrow));
  Seen s{name, Error("gave up"), Clock::now() - start};
  if (r.index() == 0) s.result = std::move(std::get<0>(r));
  seen.push_back(std::move(s));
}

TEST(HostLookup, ASlowNameHoldsUpNoOtherAndItsCallerLeavesAtItsLimit) {
  FakeNames names;
  std::vector<Seen> seen;
  {
    HostLookup lookup(names.Resolver());
    net::io_context ioc;
    for (const char* slow : {"a.slow", "b.slow", "c.slow"}) {
      net::co_spawn(ioc, lookUp(lookup, slow, 500ms, seen), ReportEscape);
    }
    net::co_spawn(ioc, lookUp(lookup, "fast.test", 10s, seen), ReportEscape);
    net::co_spawn(ioc, lookUp(lookup, "unknown.test", 10s, seen), ReportEscape);
    ioc.run_for(10s);
    // The slow lookups are still running; their answers arrive after their
    // callers left and must be dropped without touching what is gone.
    names.Release();
  }
  ASSERT_EQ(seen.size(), 5u);
  // Answers first, in whichever order; then the three that gave up.
  for (std::size_t i = 0; i < 2; ++i) {
    if (seen[i].name == "fast.test") {
      ASSERT_TRUE(seen[i].result) << seen[i].result.error().Text();
      EXPECT_EQ(seen[i].result->at(0).port(), 8080);
    } else {
      EXPECT_EQ(seen[i].name, "unknown.test");
      ASSERT_FALSE(seen[i].result);
      EXPECT_EQ(seen[i].result.error().Text(), "lookup unknown.test: no such host");
    }
  }
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_TRUE(seen[i].name.ends_with(".slow")) << seen[i].name;
    ASSERT_FALSE(seen[i].result);
    EXPECT_GE(seen[i].took, 450ms);
    EXPECT_LT(seen[i].took, 5s);
  }
  EXPECT_EQ(names.calls, 5);
}

TEST(HostLookup, AFullPoolRefusesAtOnceAndTakesLookupsAgainOnceFreed) {
  FakeNames names;
  HostLookup lookup(names.Resolver(), 1, 2);
  // Released before the pool waits for its threads, even when a check fails.
  const struct ReleaseFirst {
    FakeNames& names;
    ~ReleaseFirst() { names.Release(); }
  } releaseFirst{names};
  net::io_context ioc;
  std::vector<Seen> seen;
  net::co_spawn(ioc, lookUp(lookup, "a.slow", 10s, seen), ReportEscape);
  net::co_spawn(ioc, lookUp(lookup, "b.slow", 10s, seen), ReportEscape);
  net::co_spawn(ioc, lookUp(lookup, "fast.test", 10s, seen), ReportEscape);
  while (seen.empty() && ioc.run_one_for(5s) > 0) {
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "fast.test");
  ASSERT_FALSE(seen[0].result);
  EXPECT_EQ(seen[0].result.error().Text(), "lookup fast.test: too many lookups in progress");

  // Released, the queued lookup runs after the first on the one thread, and
  // both answers reach their callers.
  names.Release();
  while (seen.size() < 3 && ioc.run_one_for(5s) > 0) {
  }
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_TRUE(seen[i].result) << seen[i].name;
  ioc.restart();
  net::co_spawn(ioc, lookUp(lookup, "fast.test", 10s, seen), ReportEscape);
  ioc.run_for(5s);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[3].result);
}

}  // namespace
}  // namespace ostrel::core
