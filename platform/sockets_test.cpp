// What the system tells of a connection's sending side, and the silence
// limits a connection takes.
#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace ostrel::platform {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Both ends of a loopback connection.
struct Pair {
  Pair()
      : acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        client(ioc),
        server(ioc) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  net::io_context ioc;
  tcp::acceptor acceptor;
  tcp::socket client;
  tcp::socket server;
};

TEST(TcpProgress, AcknowledgedDataIsNotPendingAndAPeerThatReadsNothingShutsItsWindow) {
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
  net::write(p.client, net::buffer(std::string(1000, 'x')));
  TcpProgress progress;
  for (int i = 0; i < 100; ++i) {
    progress = QueryTcpProgress(p.client);
    if (!progress.known || !progress.pending) break;
    std::this_thread::sleep_for(10ms);
  }
  // Where the system does not tell, the limits still hold; nothing to check.
  if (!progress.known) GTEST_SKIP() << "the system does not tell";
  EXPECT_FALSE(progress.pending);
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

}  // namespace
}  // namespace ostrel::platform
