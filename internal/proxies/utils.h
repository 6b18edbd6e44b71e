// Helpers of the proxy area used by more than one of its parts: the standard
// base64 of key texts and of the PAC script, and the UTF-8 reading of domain
// patterns.
#pragma once

#include "support/core/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::proxies {

/// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding), no line
/// breaks.
std::string Base64Encode(std::string_view data);

/// Decodes standard padded base64. Line feeds and carriage returns anywhere in
/// the text are skipped. Error: "illegal base64 data at input byte N", N being
/// the offset of the offending character in `text`.
Result<std::string> Base64Decode(std::string_view text);

/// The code points of UTF-8 text, or nothing when it is not UTF-8 (a stray
/// continuation byte, a cut sequence, an overlong form, a surrogate, a value
/// above U+10FFFF).
std::optional<std::u32string> DecodeUTF8(std::string_view text);

}  // namespace ostrel::proxies
