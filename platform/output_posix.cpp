#include "platform/output.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::platform {

void WriteStandardStream(StandardStream stream, std::string_view bytes) {
  const int fd = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken stream: the record is lost, quietly
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void IgnoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace ostrel::platform
