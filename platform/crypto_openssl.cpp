#include "platform/crypto.h"

#include "ground/utils/string.h"
#include "platform/cfb.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace ostrel::platform {

namespace {

std::string opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

struct CipherDeleter {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherDeleter>;
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// AES ciphers of one mode, indexed by key size: 128, 192 and 256 bits.
using AesCiphers = std::array<CipherPtr, 3>;

AesCiphers fetchAesSizes(std::string_view mode) {
  AesCiphers out;
  constexpr int kBits[] = {128, 192, 256};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string name = "AES-" + std::to_string(kBits[i]) + "-" + std::string(mode);
    out[i].reset(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
  }
  return out;
}

enum class AesMode { Ecb, Cfb };

// Fetching a cipher is costly in OpenSSL 3; do it once per process, mode and
// size.
const EVP_CIPHER* fetchAes(AesMode mode, std::size_t keyLen) {
  std::size_t slot = 0;
  switch (keyLen) {
    case 16:
      slot = 0;
      break;
    case 24:
      slot = 1;
      break;
    case 32:
      slot = 2;
      break;
    default:
      return nullptr;
  }
  if (mode == AesMode::Ecb) {
    static const AesCiphers ecb = fetchAesSizes("ECB");
    return ecb[slot].get();
  }
  static const AesCiphers cfb = fetchAesSizes("CFB");
  return cfb[slot].get();
}

// One cipher context per thread, re-initialised for every message: this keeps
// the per-call cost to the key schedule and spares an allocation.
EVP_CIPHER_CTX* threadContext() {
  thread_local CtxPtr ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

EVP_CIPHER_CTX* threadEcbContext() {
  thread_local CtxPtr ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

}  // namespace

class AesCfb128::Impl {
 public:
  Impl(const EVP_CIPHER* cipher, const EVP_CIPHER* ecb, std::string_view key)
      : cipher_(cipher), ecb_(ecb), keyLen_(key.size()) {
    std::memcpy(key_.data(), key.data(), key.size());
  }
  ~Impl() { OPENSSL_cleanse(key_.data(), key_.size()); }

  Result<void> decrypt(std::string_view iv, const unsigned char* in, unsigned char* out,
                       std::size_t n) const;

  const EVP_CIPHER* cipher_;
  const EVP_CIPHER* ecb_;
  std::array<unsigned char, 32> key_{};
  std::size_t keyLen_;
};

Result<AesCfb128> AesCfb128::Make(std::string_view key) {
  const EVP_CIPHER* cipher = fetchAes(AesMode::Cfb, key.size());
  if (cipher == nullptr) {
    if (key.size() == 16 || key.size() == 24 || key.size() == 32) {
      return Error(opensslError("aes: cipher not available"));
    }
    return Error("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  return AesCfb128(std::make_shared<const Impl>(cipher, fetchAes(AesMode::Ecb, key.size()), key));
}

// The keystream of a decryption comes from the ECB cipher (see cfb::Decrypt).
Result<void> AesCfb128::Impl::decrypt(std::string_view iv, const unsigned char* in,
                                      unsigned char* out, std::size_t n) const {
  EVP_CIPHER_CTX* ctx = threadEcbContext();
  if (ctx == nullptr || ecb_ == nullptr) return Error("aes: no cipher context");
  if (EVP_CipherInit_ex2(ctx, ecb_, key_.data(), nullptr, 1, nullptr) != 1) {
    return Error(opensslError("aes: init"));
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  auto encryptBlocks = [ctx](const unsigned char* blockIn, unsigned char* blockOut,
                             std::size_t blocks) -> Result<void> {
    int outLen = 0;
    if (EVP_EncryptUpdate(ctx, blockOut, &outLen, blockIn, static_cast<int>(blocks * 16)) != 1 ||
        outLen != static_cast<int>(blocks * 16)) {
      return Error(opensslError("aes: update"));
    }
    return {};
  };
  return cfb::Decrypt(encryptBlocks, reinterpret_cast<const unsigned char*>(iv.data()), in, out, n);
}

Result<void> AesCfb128::Crypt(CipherDirection dir, std::string_view iv, const unsigned char* in,
                              unsigned char* out, std::size_t n) const {
  if (iv.size() != 16) {
    return Error("cipher.NewCFBEncrypter: IV length must equal block size");
  }
  if (n == 0) return {};
  if (dir == CipherDirection::Decrypt) return impl_->decrypt(iv, in, out, n);
  EVP_CIPHER_CTX* ctx = threadContext();
  if (ctx == nullptr) return Error("aes: no cipher context");
  const int enc = dir == CipherDirection::Encrypt ? 1 : 0;
  if (EVP_CipherInit_ex2(ctx, impl_->cipher_, impl_->key_.data(),
                         reinterpret_cast<const unsigned char*>(iv.data()), enc, nullptr) != 1) {
    return Error(opensslError("aes: init"));
  }
  // EVP lengths are int: feed very large inputs in slices; the stream continues.
  std::size_t done = 0;
  while (done < n) {
    const int part = static_cast<int>(std::min<std::size_t>(n - done, 1u << 30));
    int outLen = 0;
    if (EVP_CipherUpdate(ctx, out + done, &outLen, in + done, part) != 1 || outLen != part) {
      return Error(opensslError("aes: update"));
    }
    done += static_cast<std::size_t>(part);
  }
  return {};
}

struct Md5Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Md5Hasher::Md5Hasher() : state_(std::make_unique<State>()) {
  static EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_DigestInit_ex2(state_->ctx, md5, nullptr);
}

Md5Hasher::~Md5Hasher() = default;

void Md5Hasher::Update(const void* data, std::size_t n) {
  if (n != 0) EVP_DigestUpdate(state_->ctx, data, n);
}

std::string Md5Hasher::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &len);
  return utils::HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<void> RandomBytes(unsigned char* out, std::size_t n) {
  if (n == 0) return {};
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return Error(opensslError("random"));
  return {};
}

}  // namespace ostrel::platform
