// The crypto backend: MD5 digests, AES-CFB-128 known answers (NIST SP 800-38A
// and `openssl enc -aes-N-cfb`) and argument checks. The same table runs
// against every backend.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace ostrel::platform {
namespace {

TEST(Md5, RFC1321Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : vectors) {
    EXPECT_EQ(Md5Hex(text), digest) << text;
  }
}

TEST(Md5, StreamingEqualsOneShot) {
  const std::string data(100000, 'z');
  Md5Hasher h;
  for (std::size_t i = 0; i < data.size(); i += 7777) {
    h.Update(data.data() + i, std::min<std::size_t>(7777, data.size() - i));
  }
  h.Update(nullptr, 0);
  EXPECT_EQ(h.HexDigest(), Md5Hex(data));
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

struct CfbVector {
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
};

// NIST SP 800-38A F.3.13, F.3.15, F.3.17 (CFB128-AES128/192/256 encrypt), and
// 100-byte messages (byte i = 7i+3) from `openssl enc -aes-N-cfb`.
constexpr const char* kNistIv = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr const char* kOpensslIv = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string kOpensslPlain = [] {
  std::string hex;
  char b[3];
  for (int i = 0; i < 100; ++i) {
    std::snprintf(b, sizeof b, "%02x", (i * 7 + 3) % 256);
    hex += b;
  }
  return hex;
}();

const CfbVector kCfbVectors[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", kNistIv, kNistPlain,
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", kNistIv, kNistPlain,
     "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
     "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kNistIv, kNistPlain,
     "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
     "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e0f", kOpensslIv, kOpensslPlain.c_str(),
     "69acbf6b9b08d7a13a65bbd564897561e216ff9d14c5f0ae367f3ea01d74f562c58d669b8f856365ab02f7"
     "d078d4c45cef6e1c6a5e1b6db60451d8bdf2e38c24705cd5231c95b5fee2ef5132988401ee5348569b1246"
     "7cab697b7067445bea4b0a8b5e4e"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", kOpensslIv, kOpensslPlain.c_str(),
     "fdc9c0fed04d690d33d2ec1ddd83e05c07384ca4292cd5db4e6974fe251fd5e33c059fdb7cfc216ac64bb8"
     "6ac85320ece2ccc149325b1607472bf823af052126b10e547f14f3eeeba758a859fd81debd89632ea59212"
     "3a2bd804dab4c8ac8d23521960c7"},
    {"202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f", kOpensslIv,
     kOpensslPlain.c_str(),
     "f22de1bfbb79fc36a0496811e4961730524a059c36d5757687825d32093d80faec2f2c8d00302f5a1e501a"
     "8d1d34692ed92815bd2fd92d67e038e5b37e2643180e6ff13f34b08a7153a4ead053959f7594d565413e8d"
     "31b55b1a53eff27f686187371bff"},
};

// Every prefix of a vector is itself a vector (same key, IV and stream), so
// each length below checks the handling of a partial last block.
TEST(AesCfb128, KnownAnswersForEveryKeySizeAndLength) {
  for (const CfbVector& v : kCfbVectors) {
    const std::string key = unhex(v.key);
    const std::string iv = unhex(v.iv);
    const std::string plain = unhex(v.plain);
    const std::string cipher = unhex(v.cipher);
    ASSERT_EQ(plain.size(), cipher.size());
    auto aes = AesCfb128::Make(key);
    ASSERT_TRUE(aes) << aes.error().Text();
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 64u, 100u}) {
      if (n > plain.size()) continue;
      SCOPED_TRACE(std::string(v.key) + " length " + std::to_string(n));
      std::string buf = plain.substr(0, n);
      auto* p = reinterpret_cast<unsigned char*>(buf.data());
      ASSERT_TRUE(aes->Crypt(CipherDirection::Encrypt, iv, p, p, n));  // in place
      EXPECT_EQ(buf, cipher.substr(0, n));
      std::string back(n, '\0');
      ASSERT_TRUE(aes->Crypt(CipherDirection::Decrypt, iv, p,
                             reinterpret_cast<unsigned char*>(back.data()), n));
      EXPECT_EQ(back, plain.substr(0, n));
    }
  }
}

// Messages longer than one pass of the decryption keystream, with odd
// lengths, decrypt in place to what was encrypted.
TEST(AesCfb128, LongMessagesRoundTrip) {
  auto aes = AesCfb128::Make(std::string(24, 'k'));
  ASSERT_TRUE(aes);
  const std::string iv(16, 'i');
  for (std::size_t n : {8191u, 8192u, 8193u, 65537u, 204800u}) {
    std::string plain(n, '\0');
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 31 + i / 251);
    std::string buf = plain;
    auto* p = reinterpret_cast<unsigned char*>(buf.data());
    ASSERT_TRUE(aes->Crypt(CipherDirection::Encrypt, iv, p, p, n));
    EXPECT_NE(buf, plain);
    ASSERT_TRUE(aes->Crypt(CipherDirection::Decrypt, iv, p, p, n));
    EXPECT_EQ(buf, plain) << n;
  }
}

TEST(AesCfb128, ChecksKeyAndIVLengths) {
  for (std::size_t n : {0u, 15u, 17u, 31u, 33u}) {
    EXPECT_FALSE(AesCfb128::Make(std::string(n, 'k'))) << n;
  }
  auto aes = AesCfb128::Make(std::string(16, 'k'));
  ASSERT_TRUE(aes);
  unsigned char buf[4] = {1, 2, 3, 4};
  EXPECT_FALSE(aes->Crypt(CipherDirection::Encrypt, std::string(15, 'i'), buf, buf, 4));
  EXPECT_FALSE(aes->Crypt(CipherDirection::Encrypt, std::string(17, 'i'), buf, buf, 4));
  EXPECT_TRUE(aes->Crypt(CipherDirection::Encrypt, std::string(16, 'i'), buf, buf, 4));
}

TEST(RandomBytes, FillsTheBuffer) {
  unsigned char a[32] = {};
  unsigned char b[32] = {};
  ASSERT_TRUE(RandomBytes(a, sizeof a));
  ASSERT_TRUE(RandomBytes(b, sizeof b));
  EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
  EXPECT_TRUE(RandomBytes(nullptr, 0));
}

}  // namespace
}  // namespace ostrel::platform

namespace ostrel::platform {
namespace {

// Decryption takes another path than encryption (a keystream from one ECB
// pass): every length, across pass boundaries, in place or not, must give the
// plaintext back.
TEST(AesCfb128, DecryptionInvertsEncryptionAtEveryLengthAndKeySize) {
  std::string plain(3 * 8192 + 37, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 131 + 7);
  const std::string iv = "0123456789abcdef";
  for (std::size_t keyLen : {16u, 24u, 32u}) {
    auto aes = AesCfb128::Make(std::string(keyLen, 'k'));
    ASSERT_TRUE(aes);
    for (std::size_t n : {1u, 15u, 16u, 17u, 4096u, 8191u, 8192u, 8193u, 16400u, 24613u}) {
      const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
      std::string cipher(n, '\0');
      auto* c = reinterpret_cast<unsigned char*>(cipher.data());
      ASSERT_TRUE(aes->Crypt(CipherDirection::Encrypt, iv, in, c, n));
      std::string back(n, '\0');
      ASSERT_TRUE(aes->Crypt(CipherDirection::Decrypt, iv, c,
                             reinterpret_cast<unsigned char*>(back.data()), n));
      EXPECT_EQ(back, plain.substr(0, n)) << keyLen << "/" << n;
      ASSERT_TRUE(aes->Crypt(CipherDirection::Decrypt, iv, c, c, n));  // in place
      EXPECT_EQ(cipher, plain.substr(0, n)) << keyLen << "/" << n << " in place";
    }
  }
}

}  // namespace
}  // namespace ostrel::platform
