// A dial on a machine out of descriptors fails with that reason, which the
// callers tell apart from a gateway that refuses.
#include "support/netio/dial.h"

#include "support/logs/escape.h"
#include "tests/support/net_client.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_SANITIZED 1
#endif
#endif

namespace ostrel::netio {
namespace {

using namespace std::chrono_literals;

TEST(DialTimeout, ASocketThatCannotBeOpenedFailsWithItsOwnError) {
#ifdef OSTREL_SANITIZED
  // The sanitizers check memory through pipes of their own, which a process
  // without a free descriptor cannot open: they would report a fault of
  // theirs. The tunnel's tests cover what callers do with the error.
  GTEST_SKIP() << "needs a process that may run out of descriptors";
#endif
  testing::IdleListener live;
  const std::string address = "127.0.0.1:" + std::to_string(live.port());
  net::io_context ioc;
  // The context's reactor is made with its first I/O object: before the
  // descriptors run out.
  net::steady_timer made(ioc);
  std::optional<Result<tcp::socket>> got;
  {
    testing::DescriptorsUsedUp full;
    net::co_spawn(
        ioc,
        [&]() -> awaitable<void> { got = co_await DialTimeout(ioc.get_executor(), address, 5s); },
        ReportEscape);
    ioc.run_for(5s);
  }
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(IsResourceShortage(got->error().Code())) << got->error().Text();
  EXPECT_EQ(got->error().Text().rfind("dial tcp " + address + ": ", 0), 0u) << got->error().Text();
}

}  // namespace
}  // namespace ostrel::netio
