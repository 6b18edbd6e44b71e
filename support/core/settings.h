// Deployment settings: the two 32-character keys that must equal the values
// the other side (gateways, desktop application) uses. They come from the
// environment at run time, with an optional default fixed at build time.
#pragma once

#include "ground/errors/error.h"

#include <string>
#include <string_view>

namespace ostrel::settings {

inline constexpr std::string_view kMagicKeyVar = "OSTREL_MAGIC_KEY";
inline constexpr std::string_view kKeyfileKeyVar = "OSTREL_KEYFILE_KEY";
inline constexpr std::size_t kKeyLength = 32;

/// The magic key for control payloads, or an error naming the variable when it
/// is missing or not exactly 32 printable characters. The value never appears
/// in an error text.
Result<std::string> MagicKey();

/// The key-file key, with the same rules.
Result<std::string> KeyfileKey();

/// Checks one candidate value; `name` is used in the error text only.
Result<std::string> CheckKeySetting(std::string_view name, std::string_view value);

}  // namespace ostrel::settings
