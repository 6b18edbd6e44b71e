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
  socket.set_option(
      IntOption<IPPROTO_TCP, TCP_USER_TIMEOUT>(static_cast<int>(liveness.unacknowledged.count())),
      ec);
  if (!ec) socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
  if (!ec) {
    socket.set_option(
        IntOption<IPPROTO_TCP, TCP_KEEPIDLE>(static_cast<int>(liveness.keepaliveIdle.count())), ec);
  }
  if (!ec) {
    socket.set_option(
        IntOption<IPPROTO_TCP, TCP_KEEPINTVL>(static_cast<int>(liveness.keepaliveInterval.count())),
        ec);
  }
  if (!ec) socket.set_option(IntOption<IPPROTO_TCP, TCP_KEEPCNT>(liveness.keepaliveProbes), ec);
}

TcpProgress QueryTcpProgress(boost::asio::ip::tcp::socket& socket) {
  TcpProgress p;
  KernelTcpInfo info;
  if (!ReadKernelTcpInfo(socket.native_handle(), info)) return p;
  p.known = true;
  p.rtt = std::chrono::microseconds(info.rttMicros);
  p.pending = info.unacked > 0 || info.notSentBytes > 0;
  p.peerWindowShut = info.unacked == 0 && info.sendWindow == 0;
  p.sinceLastAck = std::chrono::milliseconds(info.lastAckMillis);
  return p;
}

}  // namespace ostrel::platform
