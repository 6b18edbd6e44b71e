// MD5 in hexadecimal, over the platform's digest.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::md5 {

/// The length of an MD5 sum in hexadecimal.
inline constexpr std::size_t kMd5HexLength = 32;

/// MD5 of the text's bytes as kMd5HexLength lowercase hexadecimal digits.
std::string Md5(std::string_view text);

}  // namespace ostrel::md5
