// The process's current key record (sharedUserKey), replaced as a whole.
#pragma once

#include <memory>

namespace ostrel::proxies {

struct UserKey;  // user_key.h
using UserKeyPtr = std::shared_ptr<const UserKey>;

/// Readers take the reference once per step and read every field they need
/// from that one record; a replaced record stays valid while anyone holds it.
/// Empty until the first SetCurrentUserKey.
UserKeyPtr CurrentUserKey();
void SetCurrentUserKey(UserKeyPtr key);

}  // namespace ostrel::proxies
