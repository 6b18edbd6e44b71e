// Text helpers: the cached regular-expression compiler, the comparison of
// dotted version texts and ASCII lower-casing. (MD5 is in utils/md5, over the platform's digest.)
#pragma once

#include "ground/errors/error.h"

#include <boost/regex_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace ostrel::utils {

using Regexp = std::shared_ptr<const boost::regex>;

/// Compiles `pattern` (Perl syntax, leftmost-first) once per process; later
/// calls with the same text return the same object. Errors are not cached.
/// The compiled expression may be matched from several threads at once.
Result<Regexp> RegexpCompile(const std::string& pattern);

/// `c` with A-Z turned into a-z; every other byte as it is.
constexpr char AsciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// The text with A-Z turned into a-z; every other byte as it is.
std::string AsciiLower(std::string_view text);

/// `text` without the spaces and tabs at either end (HTTP's optional white
/// space around a field value or a list element).
std::string_view TrimHttpSpace(std::string_view text) noexcept;

/// Each byte of `bytes` as two lower-case hexadecimal digits, with
/// `separator` between bytes.
std::string HexLower(std::string_view bytes, std::string_view separator = {});

/// 1 if `a` is newer than `b`, 0 if equal, -1 if older. Parts are split at
/// "." and compared as texts left-padded with '0' to equal width.
int VersionCompare(std::string_view a, std::string_view b);

}  // namespace ostrel::utils
