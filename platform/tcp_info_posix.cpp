#include "platform/tcp_info_posix.h"

#include <linux/tcp.h>
#include <sys/socket.h>

namespace ostrel::platform {

namespace {

// IPPROTO_TCP, whose header would bring the older struct tcp_info along.
constexpr int kLevelTcp = 6;

}  // namespace

bool ReadKernelTcpInfo(int fd, KernelTcpInfo& out) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, kLevelTcp, TCP_INFO, &info, &len) != 0) return false;
  // An older kernel fills less: what it leaves out reads as zero.
  out.rttMicros = info.tcpi_rtt;
  out.unacked = info.tcpi_unacked;
  out.notSentBytes = info.tcpi_notsent_bytes;
  out.sendWindow = info.tcpi_snd_wnd;
  out.lastAckMillis = info.tcpi_last_ack_recv;
  return true;
}

}  // namespace ostrel::platform
