// CFB-128 chaining over an AES block function, shared by the crypto backends:
// the XOR of a keystream into the data, and the decryption pass.
#pragma once

#include "ground/errors/error.h"

#include <cstddef>
#include <functional>

namespace ostrel::platform::cfb {

/// E(block) for `blocks` consecutive 16-byte blocks of `in` into `out`.
using BlockFunction =
    std::function<Result<void>(const unsigned char* in, unsigned char* out, std::size_t blocks)>;

/// out[i] = a[i] ^ b[i] for `n` bytes; `out` may equal `a`.
void XorInto(unsigned char* out, const unsigned char* a, const unsigned char* b, std::size_t n);

/// CFB decryption of `n` bytes (`out` may equal `in`) from the 16-byte `iv`.
/// Plaintext block i is ciphertext block i XOR E(ciphertext block i-1), E(IV)
/// for the first: every input of E is known up front, so the keystream comes
/// from one call of `encryptBlocks` per pass of 8 KiB, which the processor
/// pipelines; decryption then costs a fraction of the sequential encryption.
Result<void> Decrypt(const BlockFunction& encryptBlocks, const unsigned char* iv,
                     const unsigned char* in, unsigned char* out, std::size_t n);

}  // namespace ostrel::platform::cfb
