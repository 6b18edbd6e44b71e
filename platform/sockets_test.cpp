// The silence limits a connection takes, on every system.
#include "platform/sockets.h"

#include "platform/sockets_test_pair.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ostrel::platform {
namespace {

namespace net = boost::asio;

using Pair = testing::SocketPair;

TEST(Liveness, KeepaliveStaysOnWhateverTheSystemRefuses) {
  Pair p;
  boost::system::error_code ec;
  SetLiveness(p.client,
              {std::chrono::seconds(15), std::chrono::seconds(10), std::chrono::seconds(2), 3}, ec);
#ifndef _WIN32
  EXPECT_FALSE(ec) << ec.message();
#endif
  // A refused option (wine has no unacknowledged-data limit) leaves the
  // others set.
  net::socket_base::keep_alive keepAlive;
  p.client.get_option(keepAlive);
  EXPECT_TRUE(keepAlive.value());
  // A ready connection's probes, then a tunnel's again.
  SetKeepaliveTimes(p.client, std::chrono::seconds(1), std::chrono::seconds(1), ec);
  EXPECT_FALSE(ec) << ec.message();
  SetKeepaliveTimes(p.client, std::chrono::seconds(10), std::chrono::seconds(2), ec);
  EXPECT_FALSE(ec) << ec.message();
  p.client.get_option(keepAlive);
  EXPECT_TRUE(keepAlive.value());
}

}  // namespace
}  // namespace ostrel::platform
