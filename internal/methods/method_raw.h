// The method registered as "raw". It keeps no key and no IV, and its
// transforms write into a buffer the caller provides; that is not the shape of
// MethodInterface, so NewMethodInstance refuses to hand it out. Making "raw"
// usable would need the gateways to agree on what it does to the data.
#pragma once

#include "ground/errors/error.h"

#include <span>
#include <string_view>

namespace ostrel::methods {

class RawMethod {
 public:
  /// Accepts any key and IV and keeps nothing.
  Result<void> Init(std::string_view key, std::string_view iv);

  /// Copies `in` unchanged into `out`, which must be at least as long.
  Result<void> Encrypt(std::span<char> out, std::string_view in) const;
  Result<void> Decrypt(std::span<char> out, std::string_view in) const;
};

}  // namespace ostrel::methods
