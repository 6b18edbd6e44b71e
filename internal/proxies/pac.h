// The proxy auto-configuration script for the key's domain rules.
#pragma once

#include "internal/wire/user_key.h"

#include <string>
#include <string_view>

namespace ostrel::proxies {

/// The script that sends the hosts covered by `key`'s domain rules to the
/// proxy at `address` and every other host direct. It covers the hosts the
/// proxy's own lookup covers: in a wildcard pattern only "*" is special (any
/// run of characters without a line feed), every other character stands for
/// itself. Domain patterns come from the key, which gateways can replace:
/// they are escaped in full (quotes, backslashes, every regular-expression
/// character; control and non-ASCII characters as escapes of their UTF-16
/// units), so a pattern can never change the script around it, and the
/// script is ASCII.
std::string BuildPACScript(const wire::UserKey& key, std::string_view address);

/// The script used when no key can be loaded.
std::string FallbackPACScript();

/// Base64 of the script for `address`. Loads the key file itself (without
/// touching the running key); when it cannot, writes the error's text and a
/// line feed to standard error and returns the fallback script.
std::string GeneratePAC(std::string_view address);

}  // namespace ostrel::proxies
