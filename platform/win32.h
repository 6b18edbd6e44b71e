// Helpers of the Windows backends: the program keeps text in UTF-8 and
// speaks UTF-16 at every Windows call.
#pragma once

#include "support/core/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform::win32 {

/// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);

/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

/// Text in the system's ANSI code page to UTF-8.
std::string AnsiToUtf8(std::string_view ansi);

/// "<what>: <the system's text for GetLastError()>".
Error LastError(const std::string& what);

/// The same for a given Windows error code.
Error SystemError(const std::string& what, unsigned long code);

/// The security identifier of the user this process runs as (its token's
/// user), as bytes; `data()` is the SID.
Result<std::vector<unsigned char>> CurrentUserSid();

}  // namespace ostrel::platform::win32
