// Handing work to the blocking pool from a coroutine and back.
#include "support/core/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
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

// A context that goes while a job it handed over still runs (a program
// stopping during a file write) waits for the job, and nothing of the job
// reaches into the context afterwards: the sanitizer build catches a late
// hand-back as a use after free.
TEST(RunBlocking, AContextDestroyedWhileItsJobsRunWaitsForThemAndIsLeftAlone) {
  using namespace std::chrono_literals;
  std::atomic<bool> started{false}, release{false}, finished{false}, posted{false};
  bool resumed = false;
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  std::thread releaser;
  {
    net::io_context ioc;
    net::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          auto job = [&, owned = std::move(owned)] {
            started = true;
            while (!release) std::this_thread::sleep_for(1ms);
            finished = true;
            return *owned;
          };
          co_await RunBlocking(job);
          resumed = true;
        },
        net::detached);
    auto other = [&, s = std::string(1000, 'x')] {
      while (!release) std::this_thread::sleep_for(1ms);
      posted = s.size() == 1000;
    };
    PostBlocking(ioc.get_executor(), other);
    while (!started) ioc.poll();
    releaser = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      release = true;
    });
  }
  releaser.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(posted);
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(watch.expired());  // the job's captures went with the context
}

TEST(RunBlocking, AJobsExceptionIsRethrownInTheCoroutine) {
  net::io_context ioc;
  std::string seen;
  net::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        auto job = []() -> int { throw std::runtime_error("disk full"); };
        try {
          co_await RunBlocking(job);
        } catch (const std::runtime_error& e) {
          seen = e.what();
        }
      },
      net::detached);
  ioc.run();
  EXPECT_EQ(seen, "disk full");
}

}  // namespace
}  // namespace ostrel::core
