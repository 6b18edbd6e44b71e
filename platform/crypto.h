// Crypto primitives behind one small interface, so that another backend can
// serve them on another platform. The Linux backend is OpenSSL 3.
#pragma once

#include "ground/errors/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::platform {

enum class CipherDirection { Encrypt, Decrypt };

/// AES (128, 192 or 256 bits by key length) in CFB mode with 128-bit feedback
/// segments. Made once per key; afterwards immutable, so one object may serve
/// several threads at once.
class AesCfb128 {
 public:
  /// `key` must be 16, 24 or 32 bytes.
  static Result<AesCfb128> Make(std::string_view key);

  /// Transforms `n` bytes of `in` into `out` (which may equal `in`), starting a
  /// new stream at `iv` (exactly 16 bytes). No state is kept between calls.
  Result<void> Crypt(CipherDirection dir, std::string_view iv, const unsigned char* in,
                     unsigned char* out, std::size_t n) const;

  class Impl;

 private:
  explicit AesCfb128(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

/// Streaming MD5 (RFC 1321).
class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;

  void Update(const void* data, std::size_t n);
  /// The digest as 32 lowercase hexadecimal digits; the hasher is spent.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// MD5 of `data` as 32 lowercase hexadecimal digits.
std::string Md5Hex(std::string_view data);

/// Fills `out` with `n` bytes from the system's cryptographic random source.
Result<void> RandomBytes(unsigned char* out, std::size_t n);

}  // namespace ostrel::platform
