// Handing work to the blocking pool from a coroutine and back.
#include "support/core/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>

namespace ostrel::core {
namespace {

TEST(RunBlocking, OwnedStateTravelsToThePoolAndTheResultBack) {
  net::io_context ioc;
  std::string seen;
  std::thread::id worker;
  net::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        // Jobs that own heap memory: each capture must be freed exactly once.
        auto first = [s = std::string(100000, 'x'), &worker] {
          worker = std::this_thread::get_id();
          return s.substr(0, 3) + std::to_string(s.size());
        };
        seen = co_await RunBlocking(first);
        auto second = [s = std::string(50000, 'y')] { return s.size(); };
        seen += ":" + std::to_string(co_await RunBlocking(second));
        auto third = [t = std::string(70000, 'z')] { (void)t; };
        co_await RunBlocking(third);
      },
      net::detached);
  ioc.run();
  EXPECT_EQ(seen, "xxx100000:50000");
  EXPECT_NE(worker, std::this_thread::get_id());
}

}  // namespace
}  // namespace ostrel::core
