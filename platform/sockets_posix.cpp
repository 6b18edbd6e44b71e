#include "platform/sockets.h"

#include "platform/tcp_info_posix.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace ostrel::platform {

namespace {

template <int Level, int Name>
using IntOption = boost::asio::detail::socket_option::integer<Level, Name>;

}  // namespace

void SetListenAddressExclusive(boost::asio::ip::tcp::acceptor& acceptor,
                               boost::system::error_code& ec) {
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
}

void SetLiveness(boost::asio::ip::tcp::socket& socket, const Liveness& liveness,
                 boost::system::error_code& ec) {
  // Every option is tried; the first refusal is reported.
  ec.clear();
  auto keep = [&ec](const boost::system::error_code& e) {
    if (e && !ec) ec = e;
  };
  boost::system::error_code e;
  // No TCP_USER_TIMEOUT: it also bounds the window probes, so a live peer
  // that keeps its window shut that long would be cut (see Liveness).
  socket.set_option(boost::asio::socket_base::keep_alive(true), e);
  keep(e);
  socket.set_option(
      IntOption<IPPROTO_TCP, TCP_KEEPIDLE>(static_cast<int>(liveness.keepaliveIdle.count())), e);
  keep(e);
  socket.set_option(
      IntOption<IPPROTO_TCP, TCP_KEEPINTVL>(static_cast<int>(liveness.keepaliveInterval.count())),
      e);
  keep(e);
  socket.set_option(IntOption<IPPROTO_TCP, TCP_KEEPCNT>(liveness.keepaliveProbes), e);
  keep(e);
}

void SetKeepaliveTimes(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                       std::chrono::seconds interval, boost::system::error_code& ec) {
  ec.clear();
  socket.set_option(IntOption<IPPROTO_TCP, TCP_KEEPIDLE>(static_cast<int>(idle.count())), ec);
  if (!ec) {
    socket.set_option(IntOption<IPPROTO_TCP, TCP_KEEPINTVL>(static_cast<int>(interval.count())),
                      ec);
  }
}

TcpProgress QueryTcpProgress(boost::asio::ip::tcp::socket& socket) {
  TcpProgress p;
  KernelTcpInfo info;
  if (!ReadKernelTcpInfo(socket.native_handle(), info)) return p;
  p.known = true;
  p.rtt = std::chrono::microseconds(info.rttMicros);
  p.pending = info.unacked > 0 || info.notSentBytes > 0;
  // Nothing in flight while bytes wait: the peer's window holds them back,
  // shut or too small to send into (the system then probes it).
  p.peerWindowShut = info.unacked == 0 && (info.sendWindow == 0 || info.notSentBytes > 0);
  p.sinceLastAck = std::chrono::milliseconds(info.lastAckMillis);
  return p;
}

}  // namespace ostrel::platform
