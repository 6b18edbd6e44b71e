// Helpers of the proxy area used by more than one of its parts: the standard
// base64 of key texts and of the PAC script.
#pragma once

#include "ground/errors/error.h"

#include <string>
#include <string_view>

namespace ostrel::wire {

/// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding), no line
/// breaks.
std::string Base64Encode(std::string_view data);

/// Decodes standard padded base64. Line feeds and carriage returns anywhere in
/// the text are skipped. Error: "illegal base64 data at input byte N", N being
/// the offset of the offending character in `text`.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace ostrel::wire
