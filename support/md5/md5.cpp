/*
 * Hands the text to the platform digest and returns its result.
 */
#include "support/md5/md5.h"

#include "platform/crypto.h"

namespace ostrel::md5 {

std::string Md5(std::string_view text) { return platform::Md5Hex(text); }

}  // namespace ostrel::md5
