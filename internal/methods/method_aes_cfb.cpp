/*
 * Encrypts and decrypts byte strings with AES in CFB mode, under a key and IV fitted to fixed
 * lengths. Init must succeed before any non-empty data is processed. The string-returning calls
 * allocate an output and go through the same transformInto as the calls that write to a caller's
 * buffer.
 */
#include "internal/methods/method_aes_cfb.h"

#include <exception>
#include <new>

namespace ostrel::methods {

std::string FitToLength(std::string_view text, std::size_t n) {
  // substr stops at the end of a shorter text, and resize then pads: "abc" with n = 5 becomes
  // "abc" and two spaces.
  std::string out(text.substr(0, n));
  out.resize(n, ' ');
  return out;
}

Result<void> AESCFBFamily::Init(std::string_view key, std::string_view iv) {
  auto block = platform::AesCfb128::Make(FitToLength(key, keyLength_));
  // Returning here leaves the former cipher and IV in place, so a failed Init does not disturb an
  // earlier one.
  if (!block) return block.error();
  block_.emplace(std::move(*block));
  iv_ = FitToLength(iv, kIVLength);
  return {};
}

Result<std::string> AESCFBFamily::Encrypt(std::string_view data) const {
  return transform(platform::CipherDirection::Encrypt, data);
}

Result<std::string> AESCFBFamily::Decrypt(std::string_view data) const {
  return transform(platform::CipherDirection::Decrypt, data);
}

Result<void> AESCFBFamily::EncryptInto(std::string_view data, char* out) const {
  return transformInto(platform::CipherDirection::Encrypt, data, out);
}

Result<void> AESCFBFamily::DecryptInto(std::string_view data, char* out) const {
  return transformInto(platform::CipherDirection::Decrypt, data, out);
}

Result<std::string> AESCFBFamily::transform(platform::CipherDirection dir,
                                            std::string_view data) const {
  if (data.empty()) return Ok(std::string());
  // A failure inside the cipher (including running out of memory for the
  // output) is this operation's error, never an exception for the caller.
  try {
    // CFB output is exactly as long as its input, so no room for padding is needed.
    std::string out(data.size(), '\0');
    if (auto r = transformInto(dir, data, out.data()); !r) return r.error();
    return Ok(std::move(out));
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown error");
  }
}

Result<void> AESCFBFamily::transformInto(platform::CipherDirection dir, std::string_view data,
                                         char* out) const {
  if (data.empty()) return {};
  // Empty data has already returned, so it succeeds even before Init.
  if (!block_) return Error("cipher method used before Init");
  try {
    return block_->Crypt(dir, iv_, reinterpret_cast<const unsigned char*>(data.data()),
                         reinterpret_cast<unsigned char*>(out), data.size());
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown error");
  }
}

}  // namespace ostrel::methods
