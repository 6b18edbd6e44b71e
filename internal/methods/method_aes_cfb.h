// The AES methods: one family that differs only in the key length (16, 24 or
// 32 bytes for AES-128, AES-192 or AES-256), all in CFB mode with 128-bit
// feedback segments and a 16-byte IV.
#pragma once

#include "internal/methods/method_utils.h"
#include "platform/crypto.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::methods {

inline constexpr std::size_t kIVLength = 16;

/// `text` cut to its first `n` bytes, or padded to `n` bytes with spaces.
std::string FitToLength(std::string_view text, std::size_t n);

/// What the three AES methods share. Every Encrypt or Decrypt starts a new
/// stream at the IV, so each message is encrypted on its own and the instance
/// keeps no state between calls.
class AESCFBFamily : public MethodInterface {
 public:
  Result<std::string> Decrypt(std::string_view data) const override;
  Result<std::string> Encrypt(std::string_view data) const override;
  /// The key is cut or space-padded to the family's length, the IV to 16 bytes.
  Result<void> Init(std::string_view key, std::string_view iv) override;
  Result<void> EncryptInto(std::string_view data, char* out) const override;
  Result<void> DecryptInto(std::string_view data, char* out) const override;

  std::size_t KeyLength() const noexcept { return keyLength_; }

 protected:
  explicit AESCFBFamily(std::size_t keyLength) : keyLength_(keyLength) {}

 private:
  Result<std::string> transform(platform::CipherDirection dir, std::string_view data) const;
  Result<void> transformInto(platform::CipherDirection dir, std::string_view data, char* out) const;

  std::size_t keyLength_;
  std::optional<platform::AesCfb128> block_;
  std::string iv_;
};

/// The family member with an N-byte key.
template <std::size_t N>
class AESCFBMethod final : public AESCFBFamily {
  static_assert(N == 16 || N == 24 || N == 32, "AES keys are 16, 24 or 32 bytes");

 public:
  static constexpr std::size_t kKeyLength = N;
  AESCFBMethod() : AESCFBFamily(N) {}
};

}  // namespace ostrel::methods
