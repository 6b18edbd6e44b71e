// Blocking loopback sockets for whole-program tests: a plain client that talks
// to the proxy the way a browser does, with a time-out on every call.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

/// A listener on 127.0.0.1 that never accepts: the system completes the
/// connections made to it on its own.
class IdleListener {
 public:
  IdleListener()
      : acceptor_(ioc_,
                  boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

/// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

/// While it lives, the process has no free descriptor: the soft limit is
/// lowered to just above the highest one open and every gap below it is
/// filled. Undone (the fillers closed, the limit restored) when it goes.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp();
  ~DescriptorsUsedUp();
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  unsigned long long softLimit_ = 0;
  std::vector<int> fillers_;
};

class Client {
 public:
  /// Connects to 127.0.0.1:port (throws on failure).
  explicit Client(std::uint16_t port,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool SendAll(const std::string& bytes);
  /// Reads up to the end of a response head ("\r\n\r\n"); what follows the
  /// head stays buffered for the next reads.
  std::optional<std::string> ReadHead();
  /// Reads exactly n bytes (fewer only on end of stream or time-out).
  std::string ReadExactly(std::size_t n);
  /// Reads until the peer closes (or the time-out).
  std::string ReadToEnd();
  /// True when the peer closed the connection within the time-out.
  bool WaitClosed();
  void ShutdownWrite();
  int fd() const { return fd_; }

 private:
  bool fill();
  int fd_ = -1;
  std::string buffered_;
  bool eof_ = false;
};

/// Sends one request through the proxy as an absolute-form or CONNECT client
/// would and returns the whole response (the request should ask the origin to
/// close: "Connection: close").
std::string RequestThrough(std::uint16_t proxyPort, const std::string& request);

/// Opens a CONNECT tunnel through the proxy to `target` (HOST:PORT); throws
/// unless the proxy answers "HTTP/1.1 200 OK" with an empty head.
std::unique_ptr<Client> ConnectThrough(std::uint16_t proxyPort, const std::string& target);

/// `n` pseudo-random bytes, the same for the same seed.
std::string RandomBytes(std::size_t n, unsigned seed);

}  // namespace ostrel::testing
