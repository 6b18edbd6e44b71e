// Standard output of the proxy carries only records for the desktop
// application: one compact JSON object per line (and, for "pac", the script).
#pragma once

#include <string_view>

namespace ostrel::proxies {

/// Queues `bytes` and one line feed as one record for standard output's own
/// writer and returns at once: records go out whole, in order, one write
/// each, and never mix. When the reader has fallen too far behind the record
/// is dropped (counted in the trace log); errors are ignored.
void StdoutWrite(std::string_view bytes);

/// Writes `bytes` unchanged (no line feed) at once, blocking until written;
/// for the "pac" command, which writes nothing else. Errors are ignored.
void StdoutWriteRaw(std::string_view bytes);

}  // namespace ostrel::proxies
