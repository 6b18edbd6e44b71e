// The user's key record, the key text that carries it, and the key file that
// keeps the key text at rest.
//
// Key text: standard base64 of [32-byte payload key][1 byte, not examined]
// [payload], where the payload is the record's JSON under AES-256-CFB with the
// payload key and its first 16 bytes as IV.
// Key file "ostrel.data": the key text under AES-256-CFB with the key-file key
// (OSTREL_KEYFILE_KEY) and its first 16 characters as IV; same length.
#pragma once

#include "ground/errors/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::wire {

struct UserKeyGateway {
  std::string Host;
  std::int32_t Port = 0;
  std::int32_t APIPort = 0;

  bool operator==(const UserKeyGateway&) const = default;
};

struct UserKeyArg {
  std::string Code;
  std::string Value;

  bool operator==(const UserKeyArg&) const = default;
};

struct UserPortRule {
  std::string LocalHost;
  std::int32_t LocalPort = 0;
  std::string Scheme;
  std::string OriginHost;
  std::int32_t OriginPort = 0;
  std::string Agent;
  std::string Host;

  bool operator==(const UserPortRule&) const = default;
};

/// A domain rule of the key; also the tunnel rule made for each tunnelled
/// connection.
struct UserDomainRule {
  std::string OriginHost;
  std::int32_t OriginPort = 0;
  std::vector<std::string> Domains;
  std::string Scheme;
  std::string Host;
  std::string Agent;

  bool operator==(const UserDomainRule&) const = default;
};

struct UserKeyAppClient {
  std::string UIVersion;
  std::string Name;
  std::string Description;
  std::string Version;
  std::string HomePage;
  std::string ProxyVersion;

  bool operator==(const UserKeyAppClient&) const = default;
};

struct UserKeyApp {
  std::optional<UserKeyAppClient> Windows;
  std::optional<UserKeyAppClient> Darwin;

  bool operator==(const UserKeyApp&) const = default;
};

/// Immutable once parsed; shared as std::shared_ptr<const UserKey>.
struct UserKey {
  bool IsEnabled = false;
  std::int32_t UserId = 0;
  std::string Key;
  std::vector<std::vector<UserKeyGateway>> Gateways;
  std::vector<UserKeyArg> Args;
  std::vector<UserPortRule> PortRules;
  std::vector<UserDomainRule> DomainRules;
  std::optional<UserKeyApp> App;
  /// The first kKeySumLength characters of the key text it was parsed from.
  std::string sum;

  bool operator==(const UserKey&) const = default;
};

using UserKeyPtr = std::shared_ptr<const UserKey>;

inline constexpr std::string_view kKeyFileName = "ostrel.data";
/// The length of a key's `sum`: the first characters of its key text.
inline constexpr std::size_t kKeySumLength = 32;

/// Parses a key text. Errors: "key should not be empty", "key is too short",
/// the base64 decoder's, the JSON reader's (ParseUserKeyJSON).
Result<UserKeyPtr> UnmarshalKey(std::string_view keyText);

/// Key text -> key file content (same length).
Result<std::string> EncodeKey(std::string_view keyText);
/// Key file content -> key text, unchecked.
Result<std::string> DecodeKey(std::string_view content);

/// AES-CFB-128 decryption of `in` into `out` (which may be `in`; at least as
/// long). The key selects AES-128/192/256; the IV must be 16 bytes.
Result<void> DecryptAESCFB(char* out, std::size_t outLen, std::string_view in, std::string_view key,
                           std::string_view iv);

/// Reads <root>/ostrel.data and returns the record it holds.
Result<UserKeyPtr> LoadKey();
/// The same for a given key file path.
Result<UserKeyPtr> LoadKeyFrom(const std::string& path);

/// The inverse of UnmarshalKey, for issuing keys (tools and tests): the key
/// text of record JSON `json` under `payloadKey32` (exactly 32 bytes), with
/// `byte32` as the byte that is not examined.
Result<std::string> MarshalKeyText(std::string_view json, std::string_view payloadKey32,
                                   char byte32);

}  // namespace ostrel::wire
