// MD5 in hexadecimal, over the platform's digest.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::utils {

/// MD5 of the text's bytes as 32 lowercase hexadecimal digits.
std::string Md5(std::string_view text);

}  // namespace ostrel::utils
