// Helpers of the Windows backends: the program keeps text in UTF-8 and
// speaks UTF-16 at every Windows call.
#pragma once

#include "ground/errors/error.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform::win32 {

/// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);

/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

/// Text in the system's OEM code page to UTF-8.
std::string OemToUtf8(std::string_view oem);

/// "<what>: <the system's text for GetLastError()>".
Error LastError(const std::string& what);

/// The same for a given Windows error code.
Error SystemError(const std::string& what, unsigned long code);

/// The security identifier of the user this process runs as (its token's
/// user), as bytes; `data()` is the SID.
Result<std::vector<unsigned char>> CurrentUserSid();

/// Owns a handle and closes it on destruction. Null and INVALID_HANDLE_VALUE
/// both mean none.
class HandleGuard {
 public:
  explicit HandleGuard(HANDLE h = nullptr) : h_(h) {}
  ~HandleGuard() { close(); }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HANDLE get() const { return h_; }
  /// Where a call that makes a handle writes it (the old one is closed).
  HANDLE* out() {
    close();
    return &h_;
  }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  /// Closes the handle now; false when the system refused.
  bool close() {
    if (!valid()) return true;
    const bool closed = ::CloseHandle(h_) != 0;
    h_ = nullptr;
    return closed;
  }

 private:
  HANDLE h_;
};

/// The standard handles a started program gets.
struct StandardHandles {
  HANDLE in;
  HANDLE out;
  HANDLE err;
};

/// Starts the program `path` with `args` (quoted for the system's splitter),
/// the given standard handles (the only handles it inherits; a handle that is
/// not inheritable is not passed on),
/// CreateProcessW's `flags`, the caller's environment and working directory.
/// The error reads "<verb> <path>: <the system's text>".
Result<PROCESS_INFORMATION> StartProcess(const std::string& verb, const std::string& path,
                                         const std::vector<std::string>& args,
                                         StandardHandles handles, DWORD flags);

}  // namespace ostrel::platform::win32
