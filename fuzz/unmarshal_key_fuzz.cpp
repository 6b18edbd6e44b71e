// Key texts from the outside world (the key file, gateways' replies). The first
// input byte picks the mode: even, the rest is taken as a key text as it is;
// odd, the rest is taken as the record's JSON and wrapped into a well-formed
// key text, so that the JSON reader is reached on every run. In that mode the
// result must agree with reading the JSON alone.
#include "internal/wire/user_key.h"
#include "internal/wire/user_key_json.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using ostrel::wire::ParseUserKeyJSON;
using ostrel::wire::UnmarshalKey;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "unmarshal_key_fuzz: %s\n", what);
  std::abort();
}

constexpr char kPayloadKey[] = "fuzz-payload-key-0123456789abcde";  // 32 bytes

// base64([payload key][1 byte][JSON under AES-256-CFB, IV = key's first 16]).
std::string wrapKeyText(std::string_view json) {
  std::string raw(kPayloadKey, 32);
  raw.push_back('\x5a');
  std::string enc(json.size(), '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  int n = 0;
  int tail = 0;
  const auto* key = reinterpret_cast<const unsigned char*>(kPayloadKey);
  check(ctx != nullptr &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, key, key) == 1 &&
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(enc.data()), &n,
                              reinterpret_cast<const unsigned char*>(json.data()),
                              static_cast<int>(json.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(enc.data()) + n,
                                &tail) == 1,
        "encrypting the payload failed");
  raw += enc;
  std::string text(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(raw.data()),
                                  static_cast<int>(raw.size()));
  text.resize(static_cast<std::size_t>(len));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool wrap = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (!wrap) {
    auto key = UnmarshalKey(rest);
    if (key) {
      check(*key != nullptr, "success without a record");
      check((*key)->sum == rest.substr(0, 32), "sum is not the key text's first 32 characters");
    }
    return 0;
  }

  const std::string text = wrapKeyText(rest);
  auto key = UnmarshalKey(text);
  auto record = ParseUserKeyJSON(rest);
  check(key.has_value() == record.has_value(), "key text and its JSON disagree");
  if (key) {
    check(*key != nullptr, "success without a record");
    check((*key)->sum == text.substr(0, 32), "sum is not the key text's first 32 characters");
    check((*key)->Key == record->Key && (*key)->UserId == record->UserId &&
              (*key)->IsEnabled == record->IsEnabled &&
              (*key)->Gateways.size() == record->Gateways.size() &&
              (*key)->DomainRules.size() == record->DomainRules.size(),
          "key text and its JSON give different records");
  }
  return 0;
}
