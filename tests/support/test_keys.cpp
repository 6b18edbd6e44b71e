#include "tests/support/test_keys.h"

#include <cstdlib>

namespace ostrel::testing {

void UseTestKeys() {
  ::setenv("OSTREL_MAGIC_KEY", kTestMagicKey, 1);
  ::setenv("OSTREL_KEYFILE_KEY", kTestKeyfileKey, 1);
}

namespace {
const bool kInstalled = [] {
  ::setenv("OSTREL_MAGIC_KEY", kTestMagicKey, 0);
  ::setenv("OSTREL_KEYFILE_KEY", kTestKeyfileKey, 0);
  return true;
}();
}  // namespace

}  // namespace ostrel::testing
