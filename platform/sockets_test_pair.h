// Both ends of a loopback TCP connection, for the socket tests.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ostrel::platform::testing {

struct SocketPair {
  SocketPair()
      : acceptor(ioc,
                 boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        client(ioc),
        server(ioc) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ip::tcp::socket client;
  boost::asio::ip::tcp::socket server;
};

}  // namespace ostrel::platform::testing
