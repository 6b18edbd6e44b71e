// The kernel's account of a TCP connection (TCP_INFO), read where nothing
// else includes <netinet/tcp.h>: its struct tcp_info is older than the
// kernel's own and the two headers cannot meet in one file.
#pragma once

#include <cstdint>

namespace ostrel::platform {

struct KernelTcpInfo {
  std::uint32_t rttMicros = 0;
  std::uint32_t unacked = 0;        // segments in flight
  std::uint32_t notSentBytes = 0;   // written, not yet sent
  std::uint32_t sendWindow = 0;     // the peer's advertised window
  std::uint32_t lastAckMillis = 0;  // since the last acknowledgement
};

/// False when the system does not answer for `fd`.
bool ReadKernelTcpInfo(int fd, KernelTcpInfo& out);

}  // namespace ostrel::platform
