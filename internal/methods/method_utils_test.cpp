// The named cipher methods: known answers, per-message streams, the registry.
#include "internal/methods/method_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ostrel::methods {
namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

MethodPtr make(std::string_view name, std::string_view key, std::string_view iv) {
  auto m = NewMethodInstance(name, key, iv);
  EXPECT_TRUE(m) << (m ? "" : m.error().Text());
  return m ? *m : nullptr;
}

struct Vector {
  const char* name;
  const char* method;
  std::string key;
  std::string iv;
  std::string plain;
  std::string cipherHex;
};

const std::string kFox = "The quick brown fox jumps over the lazy dog.";
const std::string kNistPlain = fromHex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const std::string kNistIV = fromHex("000102030405060708090a0b0c0d0e0f");
const std::string kKey40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

// The NIST cases are CFB128-AES*.Encrypt of SP 800-38A, appendix F.3. The
// others were produced with the OpenSSL command line, the key and IV written
// out in full as the method should prepare them, e.g.
//   printf '%s' 'The quick brown fox jumps over the lazy dog.' |
//     openssl enc -aes-128-cfb -K "$(printf 'key12           ' | xxd -p)"
//       -iv "$(printf 0123456789abcdef | xxd -p)" | xxd -p
// (one command line).
const std::vector<Vector> kVectors = {
    {"Nist128", "aes-128-cfb", fromHex("2b7e151628aed2a6abf7158809cf4f3c"), kNistIV, kNistPlain,
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"Nist192", "aes-192-cfb", fromHex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"), kNistIV,
     kNistPlain,
     "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
     "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
    {"Nist256", "aes-256-cfb",
     fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"), kNistIV,
     kNistPlain,
     "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
     "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
    // Key "key12" + 11 spaces; IV = the first 16 of 36 characters.
    {"ShortKeyLongIV", "aes-128-cfb", "key12", "0123456789abcdefGHIJKLMNOPQRSTUVWXYZ", kFox,
     "3984e4530c8d13c94363fad33074c31f03d7f75ab58162b25b57ccd99ef9da348c707845a788c557e66d3bd8"},
    // Key = the first 24 of 40 characters; IV = 16 spaces.
    {"LongKeyEmptyIV192", "aes-192-cfb", kKey40, "", kFox,
     "1ecf34bbed81fb5fadaadedc5c9301da80258d57d517d1b1133ac3cb33fd80fa9c99a034a98e1ce2e1587f1f"},
    // Key = the first 32 of 40 characters.
    {"LongKey256", "aes-256-cfb", kKey40, "abcdefghijklmnop", kFox,
     "d601aa60a9cde7fdb7f389f6212f5d7121028a8e71625466e179a05ec1eb7b0fdb4f10c22b86f4d107c17c16"},
};

class KnownAnswer : public ::testing::TestWithParam<Vector> {};

TEST_P(KnownAnswer, EncryptsAndDecrypts) {
  const Vector& v = GetParam();
  MethodPtr m = make(v.method, v.key, v.iv);
  ASSERT_TRUE(m);
  const std::string cipher = fromHex(v.cipherHex);

  auto enc = m->Encrypt(v.plain);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, cipher);
  auto dec = m->Decrypt(cipher);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, v.plain);

  // In place, as the tunnel encrypts straight into its frames.
  std::string buf = v.plain;
  ASSERT_TRUE(m->EncryptInto(buf, buf.data()));
  EXPECT_EQ(buf, cipher);
  ASSERT_TRUE(m->DecryptInto(buf, buf.data()));
  EXPECT_EQ(buf, v.plain);
}

INSTANTIATE_TEST_SUITE_P(Methods, KnownAnswer, ::testing::ValuesIn(kVectors),
                         [](const auto& p) { return std::string(p.param.name); });

class EachMethod : public ::testing::TestWithParam<const char*> {};

// Every call starts again from the IV: equal messages give equal ciphertexts,
// and a message's prefix encrypts to the prefix of its ciphertext.
TEST_P(EachMethod, EveryMessageStartsFromTheIV) {
  MethodPtr m = make(GetParam(), "some key text", "a ticket");
  ASSERT_TRUE(m);
  const std::string msg(100, 'x');
  auto first = m->Encrypt(msg);
  auto second = m->Encrypt(msg);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, msg);
  for (std::size_t k : {1u, 15u, 16u, 17u, 33u}) {
    auto prefix = m->Encrypt(std::string_view(msg).substr(0, k));
    ASSERT_TRUE(prefix);
    EXPECT_EQ(*prefix, first->substr(0, k)) << "k=" << k;
  }
}

TEST_P(EachMethod, AnotherInstanceWithTheSameTextsDecrypts) {
  MethodPtr a = make(GetParam(), "user key", "ticket-42");
  MethodPtr b = make(GetParam(), "user key", "ticket-42");
  ASSERT_TRUE(a && b);
  auto enc = a->Encrypt("abc");
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->size(), 3u);
  auto dec = b->Decrypt(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, "abc");

  MethodPtr other = make(GetParam(), "user key", "ticket-43");
  ASSERT_TRUE(other);
  EXPECT_NE(*other->Encrypt("abc"), *enc);
}

TEST_P(EachMethod, EmptyMessageGivesEmptyResult) {
  MethodPtr m = make(GetParam(), "k", "iv");
  ASSERT_TRUE(m);
  auto enc = m->Encrypt("");
  ASSERT_TRUE(enc);
  EXPECT_TRUE(enc->empty());
  auto dec = m->Decrypt("");
  ASSERT_TRUE(dec);
  EXPECT_TRUE(dec->empty());
  EXPECT_TRUE(m->EncryptInto("", nullptr));
}

// An application connection encrypts on its relay thread while the gateway
// reader decrypts with the same instance.
TEST_P(EachMethod, OneInstanceServesSeveralThreads) {
  MethodPtr m = make(GetParam(), "shared key", "shared ticket");
  ASSERT_TRUE(m);
  std::vector<std::string> plain, cipher;
  for (int i = 0; i < 4; ++i) {
    plain.push_back(std::string(1000 + i * 37, static_cast<char>('a' + i)));
    cipher.push_back(*m->Encrypt(plain.back()));
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 200; ++n) {
        auto enc = m->Encrypt(plain[t]);
        auto dec = m->Decrypt(cipher[t]);
        if (!enc || *enc != cipher[t] || !dec || *dec != plain[t]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

INSTANTIATE_TEST_SUITE_P(Methods, EachMethod,
                         ::testing::Values("aes-128-cfb", "aes-192-cfb", "aes-256-cfb"),
                         [](const auto& p) {
                           std::string n = p.param;
                           std::erase(n, '-');
                           return n;
                         });

TEST(NewMethodInstance, KeyLengthSelectsTheAESVariant) {
  // The same 32-character key text: each method keeps only its own length of
  // it, so the three ciphertexts differ.
  const std::string key(32, 'k');
  auto a = *make("aes-128-cfb", key, "")->Encrypt("message");
  auto b = *make("aes-192-cfb", key, "")->Encrypt("message");
  auto c = *make("aes-256-cfb", key, "")->Encrypt("message");
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_NE(a, c);
  // Padding: "k" and "k" followed by spaces are the same key.
  EXPECT_EQ(*make("aes-128-cfb", "k", "v")->Encrypt("m"),
            *make("aes-128-cfb", "k               ", "v               ")->Encrypt("m"));
}

TEST(NewMethodInstance, UnknownAndUnusableNames) {
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"AES-128-CFB", "method 'AES-128-CFB' not found"},
      {"aes-128-cfb ", "method 'aes-128-cfb ' not found"},
      {"", "method '' not found"},
      {"raw", "method 'raw' must implement MethodInterface"},
  };
  for (const auto& c : cases) {
    auto m = NewMethodInstance(c.name, "key", "iv");
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace ostrel::methods
