#include "internal/methods/magic_key.h"

#include "internal/methods/method_utils.h"
#include "support/core/settings.h"
#include "support/logs/logs.h"

namespace ostrel::methods {

namespace {

enum class Direction { Encode, Decode };

// Control payloads go out and come in through here; a failure must not stop
// the caller, which then sees the payload as it was (and rejects it when it
// parses it).
std::string apply(Direction dir, std::string_view data) {
  const std::string tag = dir == Direction::Encode ? "[MagicKeyEncode]" : "[MagicKeyDecode]";
  auto fail = [&](const Error& e) {
    logs::Println(tag + e.Text());
    return std::string(data);
  };
  auto key = settings::MagicKey();
  if (!key) return fail(key.error());
  auto method = NewMethodInstance("aes-256-cfb", *key, std::string_view(*key).substr(0, 16));
  if (!method) return fail(method.error());
  auto out = dir == Direction::Encode ? (*method)->Encrypt(data) : (*method)->Decrypt(data);
  if (!out) return fail(out.error());
  return std::move(*out);
}

}  // namespace

std::string MagicKeyEncode(std::string_view data) { return apply(Direction::Encode, data); }

std::string MagicKeyDecode(std::string_view data) { return apply(Direction::Decode, data); }

}  // namespace ostrel::methods
