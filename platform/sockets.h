// Socket options and facts that differ between platforms.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <optional>

namespace ostrel::platform {

/// Call on an open listener before it binds: no other socket may bind its
/// address while it holds it. On POSIX that is the system's rule already,
/// and the address is taken even while closed connections of an earlier
/// listener linger on it (SO_REUSEADDR); on Windows, where SO_REUSEADDR
/// would let it share a port another program listens on, it binds
/// exclusively (SO_EXCLUSIVEADDRUSE).
void SetListenAddressExclusive(boost::asio::ip::tcp::acceptor& acceptor,
                               boost::system::error_code& ec);

/// How long a connection waits for a peer that has gone silent.
struct Liveness {
  /// Sent data that stays unacknowledged this long ends the connection (as
  /// does a peer that keeps its window shut this long): TCP_USER_TIMEOUT on
  /// Linux, TCP_MAXRT on Windows (whole seconds there).
  std::chrono::milliseconds unacknowledged;
  /// A connection that has received nothing this long is probed...
  std::chrono::seconds keepaliveIdle;
  /// ... every interval, and ends when `keepaliveProbes` go unanswered (on
  /// Linux `unacknowledged` bounds the probing too).
  std::chrono::seconds keepaliveInterval;
  int keepaliveProbes;
};

/// Sets `liveness` on a connected socket. Every option is tried; the first
/// one the system refuses is reported in `ec`, the others stay set.
void SetLiveness(boost::asio::ip::tcp::socket& socket, const Liveness& liveness,
                 boost::system::error_code& ec);

/// What the system knows of a connection's sending side.
struct TcpProgress {
  /// The system answered; nothing below holds otherwise.
  bool known = false;
  /// The smoothed round-trip time.
  std::chrono::microseconds rtt{0};
  /// Bytes written that the peer has not acknowledged: in flight, or held
  /// back (a connection whose address has gone sends nothing at all).
  bool pending = false;
  /// The peer answers but takes nothing (its window is shut): alive.
  bool peerWindowShut = false;
  /// How long ago the peer last acknowledged anything; nothing where the
  /// system does not tell.
  std::optional<std::chrono::milliseconds> sinceLastAck;
};

TcpProgress QueryTcpProgress(boost::asio::ip::tcp::socket& socket);

}  // namespace ostrel::platform
