// Control payloads (tickets, authentication, errors, download notices) are
// AES-256-CFB under the magic key, with its first 16 characters as IV.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::methods {

/// Never fail towards the caller: on any failure (including a missing or
/// malformed OSTREL_MAGIC_KEY) one line "[MagicKeyEncode]" + error text is
/// logged and `data` comes back unchanged.
std::string MagicKeyEncode(std::string_view data);
std::string MagicKeyDecode(std::string_view data);

}  // namespace ostrel::methods
