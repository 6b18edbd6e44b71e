// The UTF-8 codec: encoding and decoding single characters, validation, and
// UTF-16LE bytes to UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::utils {

/// Appends the UTF-8 form of `r`; a surrogate or a value above U+10FFFF is
/// written as U+FFFD.
void AppendUtf8(std::string& out, char32_t r);

/// Decodes the UTF-8 sequence at `s[i]` into `r`; returns its length, or 0
/// when the bytes there are not a valid sequence (truncated, overlong, a
/// surrogate or above U+10FFFF).
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& r);

/// The code points of UTF-8 text, or nothing when it is not UTF-8 (a stray
/// continuation byte, a cut sequence, an overlong form, a surrogate, a value
/// above U+10FFFF).
std::optional<std::u32string> Utf8CodePoints(std::string_view s);

/// True when the whole text is valid UTF-8.
bool ValidUtf8(std::string_view s);

/// UTF-16LE bytes as UTF-8: unpaired surrogates and a trailing odd byte
/// become U+FFFD.
std::string Utf16LeToUtf8(std::string_view bytes);

}  // namespace ostrel::utils
