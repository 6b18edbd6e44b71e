/*
 * Reads each key from its environment variable, or takes the build-time value when the variable is
 * unset, and passes either one through the same check. Callers get the key or an error text.
 */
#include "support/core/settings.h"

#include "platform/system.h"

#include <optional>

#include <cstdlib>

#ifndef OSTREL_MAGIC_KEY_DEFAULT
#define OSTREL_MAGIC_KEY_DEFAULT ""
#endif
#ifndef OSTREL_KEYFILE_KEY_DEFAULT
#define OSTREL_KEYFILE_KEY_DEFAULT ""
#endif

namespace ostrel::settings {

Result<std::string> CheckKeySetting(std::string_view name, std::string_view value) {
  if (value.empty()) {
    return Error(std::string(name) + " is not set (a 32-character deployment setting)");
  }
  if (value.size() != kKeyLength) {
    return Error(std::string(name) + " must be exactly 32 characters, not " +
                 std::to_string(value.size()));
  }
  for (char c : value) {
    // Space is refused too. Bytes from 0x80 up fail one of the two comparisons whether char is
    // signed or not.
    if (c <= ' ' || c > '~') {
      return Error(std::string(name) + " must hold printable characters only");
    }
  }
  return {boost::system::in_place_value, std::string(value)};
}

namespace {

Result<std::string> fromEnv(std::string_view name, const char* builtIn) {
  const std::optional<std::string> v = platform::GetEnv(name);
  // A variable that is set but empty does not fall back to the built-in value; it fails the check.
  return CheckKeySetting(name, v ? std::string_view(*v) : std::string_view(builtIn));
}

}  // namespace

Result<std::string> MagicKey() { return fromEnv(kMagicKeyVar, OSTREL_MAGIC_KEY_DEFAULT); }

Result<std::string> KeyfileKey() { return fromEnv(kKeyfileKeyVar, OSTREL_KEYFILE_KEY_DEFAULT); }

}  // namespace ostrel::settings
