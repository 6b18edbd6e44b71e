// The users a gateway serves: for each user id, the key text the gateway
// hands out now (its first 32 characters are the sum that proxies ask about)
// and the key records a proxy may still authenticate with.
#pragma once

#include "ground/errors/error.h"
#include "internal/wire/user_key.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::devgateway {

/// One key text as served, with the record it carries. Immutable.
struct ServedKey {
  std::string Text;
  wire::UserKeyPtr Record;

  std::int32_t UserId() const { return Record->UserId; }
  /// What a proxy holding this key sends as its sum.
  const std::string& Sum() const { return Record->sum; }
};

using ServedKeyPtr = std::shared_ptr<const ServedKey>;

/// Safe to use from every connection's thread. Keys are replaced while the
/// gateway runs (a user's key changes); a connection takes the key it needs
/// once per step.
class KeyStore {
 public:
  /// Parses a key text (surrounding white space ignored).
  static Result<ServedKeyPtr> Parse(std::string_view keyText);

  /// Reads a file holding one key text and parses it; errors name the file.
  static Result<ServedKeyPtr> ReadKeyFile(const std::string& path);

  /// Makes `key` the current key of its user. The key it replaces stays
  /// valid for authentication: proxies keep using it until they have fetched
  /// the new one.
  void Put(const ServedKeyPtr& key);

  /// Parses `keyText` and Puts it.
  Result<ServedKeyPtr> Put(std::string_view keyText);

  /// Reads a file holding one key text and Puts it.
  Result<ServedKeyPtr> LoadFile(const std::string& path);

  /// The key now handed out to `userId`, or null for an unknown user.
  ServedKeyPtr Current(std::int32_t userId) const;

  /// The served key of `userId` whose token for `ticket` equals `token`: the
  /// current one first, then those it replaced. Null when none matches. The
  /// tokens are compared in constant time.
  ServedKeyPtr Authenticate(std::int32_t userId, std::string_view ticket,
                            std::string_view token) const;

 private:
  struct User {
    ServedKeyPtr current;
    std::vector<ServedKeyPtr> earlier;
  };

  mutable std::mutex mu_;
  std::map<std::int32_t, User> users_;
};

/// Equality of two texts in time that depends on their lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace ostrel::devgateway
