// Text helpers: the cached regular-expression compiler, MD5 in hexadecimal and
// the comparison of dotted version texts.
#pragma once

#include "support/core/error.h"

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

/// MD5 of the text's bytes as 32 lowercase hexadecimal digits.
std::string Md5(std::string_view text);

/// 1 if `a` is newer than `b`, 0 if equal, -1 if older. Parts are split at
/// "." and compared as texts left-padded with '0' to equal width.
int VersionCompare(std::string_view a, std::string_view b);

}  // namespace ostrel::utils
