// Network change notices start where the system offers them and stop
// without a call after Stop.
#include "platform/netwatch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>

namespace ostrel::platform {
namespace {

TEST(NetworkWatch, StartsAndStopsCleanly) {
  boost::asio::io_context ioc;
  std::atomic<int> calls{0};
  auto watch = WatchNetwork(boost::asio::make_strand(ioc), [&](const std::string&) { ++calls; });
  if (!watch) GTEST_SKIP() << watch.error().Text();
  ioc.run_for(std::chrono::milliseconds(100));
  (*watch)->Stop();
  const int seen = calls.load();
  ioc.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), seen);
  watch->reset();
}

}  // namespace
}  // namespace ostrel::platform

namespace ostrel::platform {
namespace {

TEST(InterfaceHolding, TheLoopbackAddressIsHeldAndAnUnassignedOneIsNot) {
  const auto loopback = InterfaceHolding(boost::asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(loopback);
  EXPECT_NE(*loopback, 0u);
  // In the loopback range, but no interface's own address.
  EXPECT_FALSE(InterfaceHolding(boost::asio::ip::make_address("127.0.0.2")));
  EXPECT_FALSE(InterfaceHolding(boost::asio::ip::make_address("192.0.2.77")));
}

}  // namespace
}  // namespace ostrel::platform
