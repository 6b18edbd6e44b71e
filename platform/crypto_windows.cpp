// Crypto on the system's own provider (CNG). AES-CFB-128 is chained here on
// top of CNG's AES block function (ECB): not every CNG implementation offers
// 128-bit feedback segments, and ECB is available everywhere.
#include "platform/crypto.h"

#include "ground/utils/string.h"
#include "platform/cfb.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace ostrel::platform {

namespace {

bool ok(NTSTATUS status) { return status >= 0; }

Error cngError(const char* what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return Error(std::string(what) + ": status " + code);
}

// Algorithm providers are costly to open: one per process and algorithm,
// never closed.
BCRYPT_ALG_HANDLE aesEcbProvider() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!ok(::BCryptOpenAlgorithmProvider(&h, BCRYPT_AES_ALGORITHM, nullptr, 0)))
      return h = nullptr;
    if (!ok(::BCryptSetProperty(
            h, BCRYPT_CHAINING_MODE,
            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
            sizeof(BCRYPT_CHAIN_MODE_ECB), 0))) {
      ::BCryptCloseAlgorithmProvider(h, 0);
      return h = nullptr;
    }
    return h;
  }();
  return alg;
}

BCRYPT_ALG_HANDLE md5Provider() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!ok(::BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  return alg;
}

}  // namespace

class AesCfb128::Impl {
 public:
  explicit Impl(BCRYPT_KEY_HANDLE key) : key_(key) {}
  ~Impl() { ::BCryptDestroyKey(key_); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Result<void> encrypt(const unsigned char* iv, const unsigned char* in, unsigned char* out,
                       std::size_t n) const;
  Result<void> decrypt(const unsigned char* iv, const unsigned char* in, unsigned char* out,
                       std::size_t n) const;

 private:
  // E(block) for `blocks` consecutive 16-byte blocks.
  Result<void> ecb(const unsigned char* in, unsigned char* out, std::size_t blocks) const;

  BCRYPT_KEY_HANDLE key_;
  // CNG does not promise that one key object may be used by several threads
  // at once; the lock is taken once per message.
  mutable std::mutex mu_;
};

Result<void> AesCfb128::Impl::ecb(const unsigned char* in, unsigned char* out,
                                  std::size_t blocks) const {
  ULONG written = 0;
  const ULONG len = static_cast<ULONG>(blocks * 16);
  const NTSTATUS status = ::BCryptEncrypt(key_, const_cast<PUCHAR>(in), len, nullptr, nullptr, 0,
                                          out, len, &written, 0);
  if (!ok(status) || written != len) return cngError("aes: encrypt", status);
  return {};
}

// Each keystream block is E(previous ciphertext block), so encryption is
// strictly sequential: one block function call per 16 bytes.
Result<void> AesCfb128::Impl::encrypt(const unsigned char* iv, const unsigned char* in,
                                      unsigned char* out, std::size_t n) const {
  unsigned char reg[16];
  unsigned char ks[16];
  std::memcpy(reg, iv, 16);
  std::lock_guard lock(mu_);
  for (std::size_t done = 0; done < n; done += 16) {
    if (auto r = ecb(reg, ks, 1); !r) return r;
    const std::size_t len = std::min<std::size_t>(16, n - done);
    cfb::XorInto(out + done, in + done, ks, len);
    std::memcpy(reg, out + done, len);
  }
  return {};
}

// Decryption knows every block function input up front: see cfb::Decrypt.
Result<void> AesCfb128::Impl::decrypt(const unsigned char* iv, const unsigned char* in,
                                      unsigned char* out, std::size_t n) const {
  std::lock_guard lock(mu_);
  return cfb::Decrypt([this](const unsigned char* blockIn, unsigned char* blockOut,
                             std::size_t blocks) { return ecb(blockIn, blockOut, blocks); },
                      iv, in, out, n);
}

Result<AesCfb128> AesCfb128::Make(std::string_view key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Error("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  BCRYPT_ALG_HANDLE alg = aesEcbProvider();
  if (alg == nullptr) return Error("aes: cipher not available");
  BCRYPT_KEY_HANDLE handle = nullptr;
  const NTSTATUS status = ::BCryptGenerateSymmetricKey(
      alg, &handle, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
      static_cast<ULONG>(key.size()), 0);
  if (!ok(status)) return cngError("aes: key", status);
  return AesCfb128(std::make_shared<const Impl>(handle));
}

Result<void> AesCfb128::Crypt(CipherDirection dir, std::string_view iv, const unsigned char* in,
                              unsigned char* out, std::size_t n) const {
  if (iv.size() != 16) {
    return Error("cipher.NewCFBEncrypter: IV length must equal block size");
  }
  if (n == 0) return {};
  const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv.data());
  if (dir == CipherDirection::Decrypt) return impl_->decrypt(ivBytes, in, out, n);
  return impl_->encrypt(ivBytes, in, out, n);
}

struct Md5Hasher::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Md5Hasher::Md5Hasher() : state_(std::make_unique<State>()) {
  if (BCRYPT_ALG_HANDLE alg = md5Provider()) {
    if (!ok(::BCryptCreateHash(alg, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
      state_->hash = nullptr;
    }
  }
}

Md5Hasher::~Md5Hasher() = default;

void Md5Hasher::Update(const void* data, std::size_t n) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  while (n > 0 && state_->hash != nullptr) {
    const ULONG part = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    ::BCryptHashData(state_->hash, p, part, 0);
    p += part;
    n -= part;
  }
}

std::string Md5Hasher::HexDigest() {
  unsigned char digest[16] = {};
  if (state_->hash != nullptr) ::BCryptFinishHash(state_->hash, digest, sizeof digest, 0);
  return utils::HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<void> RandomBytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const ULONG part = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!ok(status)) return cngError("random", status);
    out += part;
    n -= part;
  }
  return {};
}

}  // namespace ostrel::platform
