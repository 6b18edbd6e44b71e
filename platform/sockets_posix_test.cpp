// What Linux tells of a connection's sending side (TCP_INFO), which the
// proxy's own silence watch and the ready connections' hand-out read, and
// the options it sets there.
#include "platform/sockets.h"

#include "platform/sockets_test_pair.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <string>
#include <thread>

namespace ostrel::platform {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

using Pair = testing::SocketPair;

TEST(TcpProgress, AcknowledgedDataIsNotPendingAndAPeerThatReadsNothingShutsItsWindow) {
  Pair p;
  boost::system::error_code ec;
  net::write(p.client, net::buffer(std::string(1000, 'x')));
  TcpProgress progress;
  for (int i = 0; i < 100; ++i) {
    progress = QueryTcpProgress(p.client);
    if (!progress.known || !progress.pending) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(progress.known);
  EXPECT_FALSE(progress.pending);
  ASSERT_TRUE(progress.sinceLastAck);
  EXPECT_LT(*progress.sinceLastAck, std::chrono::seconds(1));
  EXPECT_FALSE(progress.peerWindowShut);

  // The peer takes nothing: once its buffers are full, the window is shut
  // and that is not silence.
  p.client.non_blocking(true);
  const std::string chunk(64 * 1024, 'y');
  for (int i = 0; i < 2000; ++i) {
    p.client.write_some(net::buffer(chunk), ec);
    if (ec == net::error::would_block) std::this_thread::sleep_for(5ms);
    progress = QueryTcpProgress(p.client);
    if (progress.peerWindowShut) break;
  }
  EXPECT_TRUE(progress.peerWindowShut);
}

TEST(Liveness, NoUserTimeoutAndKeepaliveTimesAsGiven) {
  Pair p;
  boost::system::error_code ec;
  SetLiveness(p.client,
              {std::chrono::seconds(15), std::chrono::seconds(10), std::chrono::seconds(2), 3}, ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto option = [&](int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(p.client.native_handle(), IPPROTO_TCP, name, &value, &len), 0);
    return value;
  };
  // A user timeout would also end a connection whose peer keeps its window
  // shut: the proxy watches acknowledgements itself instead.
  EXPECT_EQ(option(TCP_USER_TIMEOUT), 0);
  EXPECT_EQ(option(TCP_KEEPIDLE), 10);
  EXPECT_EQ(option(TCP_KEEPINTVL), 2);
  EXPECT_EQ(option(TCP_KEEPCNT), 3);
  SetKeepaliveTimes(p.client, std::chrono::seconds(1), std::chrono::seconds(1), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(option(TCP_KEEPIDLE), 1);
  EXPECT_EQ(option(TCP_KEEPINTVL), 1);
  EXPECT_EQ(option(TCP_KEEPCNT), 3);
}

}  // namespace
}  // namespace ostrel::platform
