#include "platform/sockets.h"

#include <mstcpip.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace ostrel::platform {

namespace {

// ws2ipdef.h of the Windows 10 SDK; older headers lack them.
constexpr int kTcpMaxRt = 5;                             // TCP_MAXRT, seconds
constexpr int kTcpKeepIdle = 3;                          // TCP_KEEPALIVE, seconds (Windows 10 1709)
constexpr int kTcpKeepCount = 16;                        // TCP_KEEPCNT (Windows 10 1703)
constexpr int kTcpKeepInterval = 17;                     // TCP_KEEPINTVL, seconds (Windows 10 1709)
constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);  // SIO_TCP_INFO (Windows 10 1703)

template <int Level, int Name>
using IntOption = boost::asio::detail::socket_option::integer<Level, Name>;

// SIO_TCP_INFO's answer (TCP_INFO_v0, Windows 10 1703).
struct TcpInfoV0 {
  int State;
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONG64 BytesOut;
  ULONG64 BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
};

}  // namespace

void SetListenAddressExclusive(boost::asio::ip::tcp::acceptor& acceptor,
                               boost::system::error_code& ec) {
  using Exclusive = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(Exclusive(true), ec);
}

void SetLiveness(boost::asio::ip::tcp::socket& socket, const Liveness& liveness,
                 boost::system::error_code& ec) {
  // TCP_MAXRT counts whole seconds: rounded up, so the bound is never shorter.
  const auto seconds = std::max<long long>(1, (liveness.unacknowledged.count() + 999) / 1000);
  // Every option is tried: a system that refuses one (wine has no
  // TCP_MAXRT) still gets the others; the first refusal is reported.
  ec.clear();
  auto keep = [&ec](const boost::system::error_code& e) {
    if (e && !ec) ec = e;
  };
  boost::system::error_code e;
  socket.set_option(IntOption<IPPROTO_TCP, kTcpMaxRt>(static_cast<int>(seconds)), e);
  keep(e);
  socket.set_option(boost::asio::socket_base::keep_alive(true), e);
  keep(e);
  // The per-option forms where the system has them; otherwise the older
  // control code, whose probe count is the system's own.
  boost::system::error_code perOption;
  socket.set_option(
      IntOption<IPPROTO_TCP, kTcpKeepIdle>(static_cast<int>(liveness.keepaliveIdle.count())),
      perOption);
  if (!perOption) {
    socket.set_option(IntOption<IPPROTO_TCP, kTcpKeepInterval>(
                          static_cast<int>(liveness.keepaliveInterval.count())),
                      perOption);
  }
  if (!perOption) {
    socket.set_option(IntOption<IPPROTO_TCP, kTcpKeepCount>(liveness.keepaliveProbes), perOption);
  }
  if (!perOption) return;
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(liveness.keepaliveIdle.count() * 1000);
  values.keepaliveinterval = static_cast<ULONG>(liveness.keepaliveInterval.count() * 1000);
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
                 &returned, nullptr, nullptr) != 0) {
    keep(boost::system::error_code(::WSAGetLastError(), boost::asio::error::get_system_category()));
  }
}

void SetKeepaliveTimes(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                       std::chrono::seconds interval, boost::system::error_code& ec) {
  ec.clear();
  socket.set_option(IntOption<IPPROTO_TCP, kTcpKeepIdle>(static_cast<int>(idle.count())), ec);
  if (!ec) {
    socket.set_option(IntOption<IPPROTO_TCP, kTcpKeepInterval>(static_cast<int>(interval.count())),
                      ec);
  }
  if (!ec) return;
  // The older control code sets both at once (and turns keepalive on).
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(idle.count() * 1000);
  values.keepaliveinterval = static_cast<ULONG>(interval.count() * 1000);
  DWORD returned = 0;
  ec.clear();
  if (::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
                 &returned, nullptr, nullptr) != 0) {
    ec = boost::system::error_code(::WSAGetLastError(), boost::asio::error::get_system_category());
  }
}

TcpProgress QueryTcpProgress(boost::asio::ip::tcp::socket& socket) {
  TcpProgress p;
  DWORD version = 0;
  TcpInfoV0 info{};
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), kSioTcpInfo, &version, sizeof version, &info, sizeof info,
                 &returned, nullptr, nullptr) != 0 ||
      returned < sizeof info) {
    return p;
  }
  p.known = true;
  p.rtt = std::chrono::microseconds(info.RttUs);
  p.pending = info.BytesInFlight > 0;
  p.peerWindowShut = info.BytesInFlight == 0 && info.SndWnd == 0;
  return p;
}

}  // namespace ostrel::platform
