/*
 * Converts between the three forms of a user key: the encrypted key file, the base64 key text and
 * the parsed record. LoadKeyFrom runs the whole chain, reading the file, undoing its cipher with
 * DecodeKey and handing the text to UnmarshalKey, which decrypts the payload and parses its JSON.
 * MarshalKeyText and EncodeKey go the other way. Failures come back as Result errors, and the
 * first one ends the chain.
 */
#include "internal/wire/user_key.h"

#include "internal/methods/method_utils.h"
#include "internal/wire/base64.h"
#include "internal/wire/user_key_json.h"
#include "platform/crypto.h"
#include "platform/fileio.h"
#include "support/core/root.h"
#include "support/core/settings.h"

#include <exception>

namespace ostrel::wire {

namespace {

constexpr std::size_t kPayloadKeyLength = 32;
constexpr std::size_t kPayloadOffset = 33;  // the byte before it is not examined

Result<methods::MethodPtr> keyFileMethod() {
  auto key = settings::KeyfileKey();
  if (!key) return key.error();
  // The whole key text as IV: Init keeps its first 16 characters.
  return methods::NewMethodInstance("aes-256-cfb", *key, *key);
}

}  // namespace

Result<void> DecryptAESCFB(char* out, std::size_t outLen, std::string_view in, std::string_view key,
                           std::string_view iv) {
  auto block = platform::AesCfb128::Make(key);
  if (!block) return block.error();
  if (outLen < in.size()) return Error("crypto/cipher: output smaller than input");
  // An exception from the cipher becomes an Error here, so callers have one kind of failure to
  // handle.
  try {
    return block->Crypt(platform::CipherDirection::Decrypt, iv,
                        reinterpret_cast<const unsigned char*>(in.data()),
                        reinterpret_cast<unsigned char*>(out), in.size());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<UserKeyPtr> UnmarshalKey(std::string_view keyText) {
  if (keyText.empty()) return Error("key should not be empty");
  // A cheap first check that counts characters, not bytes: 33 bytes take 44 base64 characters, so
  // the decoded size is checked again below.
  if (keyText.size() < kPayloadOffset) return Error("key is too short");
  auto decoded = Base64Decode(keyText);
  if (!decoded) return decoded.error();
  // Line breaks may make a long enough text decode to too few bytes.
  if (decoded->size() < kPayloadOffset) return Error("decoded key is too short");
  const std::string_view payloadKey = std::string_view(*decoded).substr(0, kPayloadKeyLength);
  char* payload = decoded->data() + kPayloadOffset;
  const std::size_t payloadLen = decoded->size() - kPayloadOffset;
  // Decrypts in place. The payload starts at byte 33, so the key and IV, views of bytes 0 to 31 of
  // the same buffer, are not overwritten while in use.
  if (auto r = DecryptAESCFB(payload, payloadLen, std::string_view(payload, payloadLen), payloadKey,
                             payloadKey.substr(0, 16));
      !r) {
    return r.error();
  }
  auto record = ParseUserKeyJSON(std::string_view(payload, payloadLen));
  if (!record) return record.error();
  // Taken from the text as given, line breaks included; the length check above guarantees more
  // than 32 characters.
  record->sum = std::string(keyText.substr(0, kKeySumLength));
  return std::make_shared<const UserKey>(std::move(*record));
}

Result<std::string> MarshalKeyText(std::string_view json, std::string_view payloadKey32,
                                   char byte32) {
  if (payloadKey32.size() != kPayloadKeyLength) {
    return Error("payload key must be 32 bytes, not " + std::to_string(payloadKey32.size()));
  }
  auto method = methods::NewMethodInstance("aes-256-cfb", payloadKey32, payloadKey32.substr(0, 16));
  if (!method) return method.error();
  auto payload = (*method)->Encrypt(json);
  if (!payload) return payload.error();
  // The order key, single byte, payload gives the offsets 0, 32 and 33 at which UnmarshalKey cuts
  // the decoded text.
  std::string raw(payloadKey32);
  raw.push_back(byte32);
  raw += *payload;
  return Ok(Base64Encode(raw));
}

Result<std::string> EncodeKey(std::string_view keyText) {
  auto method = keyFileMethod();
  if (!method) return method.error();
  return (*method)->Encrypt(keyText);
}

Result<std::string> DecodeKey(std::string_view content) {
  auto method = keyFileMethod();
  if (!method) return method.error();
  return (*method)->Decrypt(content);
}

Result<UserKeyPtr> LoadKey() { return LoadKeyFrom(core::Root() + "/" + std::string(kKeyFileName)); }

Result<UserKeyPtr> LoadKeyFrom(const std::string& path) {
  auto content = platform::ReadFile(path);
  if (!content) return content.error();
  auto text = DecodeKey(*content);
  if (!text) return text.error();
  return UnmarshalKey(*text);
}

}  // namespace ostrel::wire
