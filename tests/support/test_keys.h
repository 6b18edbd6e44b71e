// Deployment settings for tests: fixed, well-known test values. Linking this
// file into a test sets OSTREL_MAGIC_KEY and OSTREL_KEYFILE_KEY at start-up
// unless the environment already has them.
#pragma once

namespace ostrel::testing {

inline constexpr const char* kTestMagicKey = "9f86d081884c7d659a2feaa0c55ad015";
inline constexpr const char* kTestKeyfileKey = "a591a6d40bf420404a011733cfb7b190";

/// Sets both variables to the test values (overwriting).
void UseTestKeys();

}  // namespace ostrel::testing
