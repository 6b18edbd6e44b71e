// Standard output of the proxy carries only records for the desktop
// application: one compact JSON object per line (and, for "pac", the script).
#pragma once

#include <string_view>

namespace ostrel::proxies {

/// Writes `bytes` and one line feed to standard output. Records from several
/// threads never mix: the record and its line feed go out in one write under
/// a lock. Errors are ignored.
void StdoutWrite(std::string_view bytes);

/// Writes `bytes` unchanged (no line feed); errors are ignored.
void StdoutWriteRaw(std::string_view bytes);

}  // namespace ostrel::proxies
