// The process's current key record (sharedUserKey), replaced as a whole.
#pragma once

#include "internal/wire/user_key.h"

#include <memory>

namespace ostrel::proxies {

/// Readers take the reference once per step and read every field they need
/// from that one record; a replaced record stays valid while anyone holds it.
/// Empty until the first SetCurrentUserKey.
wire::UserKeyPtr CurrentUserKey();
void SetCurrentUserKey(wire::UserKeyPtr key);

}  // namespace ostrel::proxies
