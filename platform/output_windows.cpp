#include "platform/output.h"

#include "platform/win32.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <climits>
#include <cstdio>
#include <string>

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

// A console shows bytes in its output code page (the OEM one unless someone
// changed it), never as UTF-8 by default: text for a console goes as UTF-16
// through WriteConsoleW, and a stream that is not a console (GetConsoleMode
// fails: a pipe, a file) gets the bytes.
// https://learn.microsoft.com/en-us/windows/console/writeconsole
void writeConsole(HANDLE h, std::string_view bytes) {
  const std::wstring text = win32::Widen(bytes);
  std::wstring_view rest = text;
  // Pieces of a bounded size, never splitting a surrogate pair.
  constexpr std::size_t kPiece = 8192;
  while (!rest.empty()) {
    std::size_t n = std::min(rest.size(), kPiece);
    if (n < rest.size() && n > 1 && rest[n - 1] >= 0xd800 && rest[n - 1] <= 0xdbff) --n;
    DWORD written = 0;
    if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(n), &written, nullptr) ||
        written == 0) {
      return;  // a console that went away: the record is lost, quietly
    }
    rest.remove_prefix(std::min<std::size_t>(written, rest.size()));
  }
}

}  // namespace

void WriteStandardStream(StandardStream stream, std::string_view bytes) {
  const HANDLE h =
      ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    writeConsole(h, bytes);
    return;
  }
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
