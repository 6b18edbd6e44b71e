/*
 * Puts the test keys into the environment, during static initialisation or on request.
 */
#include "tests/support/test_keys.h"

#include "platform/system.h"

namespace ostrel::testing {

void UseTestKeys() {
  platform::SetEnv("OSTREL_MAGIC_KEY", kTestMagicKey);
  platform::SetEnv("OSTREL_KEYFILE_KEY", kTestKeyfileKey);
}

namespace {
// Defined for its initialiser's side effect; nothing reads the value.
const bool kInstalled = [] {
  platform::SetEnv("OSTREL_MAGIC_KEY", kTestMagicKey, false);
  platform::SetEnv("OSTREL_KEYFILE_KEY", kTestKeyfileKey, false);
  return true;
}();
}  // namespace

}  // namespace ostrel::testing
