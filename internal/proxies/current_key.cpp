#include "internal/proxies/current_key.h"

#include "internal/wire/user_key.h"

#include <mutex>
#include <utility>

namespace ostrel::proxies {

namespace {
// A plain mutex rather than std::atomic<shared_ptr>: libstdc++ 12 builds the
// latter on a lock bit hidden in the pointer, which ThreadSanitizer cannot
// see, and the lock is held only for a reference count change.
std::mutex sharedUserKeyMutex;
wire::UserKeyPtr sharedUserKey;
}  // namespace

wire::UserKeyPtr CurrentUserKey() {
  std::lock_guard lock(sharedUserKeyMutex);
  return sharedUserKey;
}

void SetCurrentUserKey(wire::UserKeyPtr key) {
  wire::UserKeyPtr previous;
  {
    std::lock_guard lock(sharedUserKeyMutex);
    previous = std::exchange(sharedUserKey, std::move(key));
  }
  // The replaced record is let go outside the lock.
}

}  // namespace ostrel::proxies
