#include "platform/output.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <climits>
#include <cstdio>

namespace ostrel::platform {

namespace {

// The C runtime's streams start in text mode, which turns every "\n" into
// "\r\n": records and log lines must be the same bytes as elsewhere.
[[maybe_unused]] const bool kBinaryStreams = [] {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

}  // namespace

void WriteStandardStream(StandardStream stream, std::string_view bytes) {
  const HANDLE h =
      ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), part, &written, nullptr) || written == 0) {
      return;  // a closed or broken stream: the record is lost, quietly
    }
    bytes.remove_prefix(written);
  }
}

// Windows has no signal for a closed pipe: the write fails instead.
void IgnoreBrokenPipe() {}

}  // namespace ostrel::platform
