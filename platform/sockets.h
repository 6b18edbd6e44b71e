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
  /// Sent data that stays unacknowledged this long means the peer is gone;
  /// a peer that keeps its window shut but answers the window probes is
  /// alive, however long that lasts. Where the system can bound the first
  /// without the second (Windows: TCP_MAXRT, whole seconds, bounds the
  /// retransmissions; the persist timer's window probes are not
  /// retransmissions), it is set there. Linux's TCP_USER_TIMEOUT would also
  /// end a connection whose peer keeps its window shut, so it is not set:
  /// QueryTcpProgress tells `sinceLastAck` there, and the owner watches.
  /// https://learn.microsoft.com/en-us/windows/win32/winsock/ipproto-tcp-socket-options
  std::chrono::milliseconds unacknowledged;
  /// A connection that has received nothing this long is probed...
  std::chrono::seconds keepaliveIdle;
  /// ... every interval, and ends when `keepaliveProbes` go unanswered.
  std::chrono::seconds keepaliveInterval;
  int keepaliveProbes;
};

/// Sets `liveness` on a connected socket. Every option is tried; the first
/// one the system refuses is reported in `ec`, the others stay set.
void SetLiveness(boost::asio::ip::tcp::socket& socket, const Liveness& liveness,
                 boost::system::error_code& ec);

/// Changes only the keepalive's idle time and probe interval of a socket
/// that SetLiveness set up (its probe count and other limits stay).
void SetKeepaliveTimes(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                       std::chrono::seconds interval, boost::system::error_code& ec);

/// What the system knows of a connection's sending side.
struct TcpProgress {
  /// The system answered; nothing below holds otherwise.
  bool known = false;
  /// The smoothed round-trip time.
  std::chrono::microseconds rtt{0};
  /// Bytes written that the peer has not acknowledged: in flight, or held
  /// back (a connection whose address has gone sends nothing at all).
  bool pending = false;
  /// The peer answers but takes nothing (its window is shut, or too small
  /// to send into, and nothing is in flight): alive.
  bool peerWindowShut = false;
  /// How long ago the peer last acknowledged anything (a keepalive probe's
  /// answer counts); nothing where the system does not tell (Windows).
  std::optional<std::chrono::milliseconds> sinceLastAck;
};

TcpProgress QueryTcpProgress(boost::asio::ip::tcp::socket& socket);

}  // namespace ostrel::platform
