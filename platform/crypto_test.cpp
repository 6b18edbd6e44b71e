// The crypto backend: MD5 digests and the AES-CFB argument checks (the cipher
// itself is checked against known answers through the cipher methods).
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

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
