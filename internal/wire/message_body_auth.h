// The authentication body: answers a gateway's ticket (type 2, magic-key
// encoded) and, filled from a tunnel rule, names the origin of a tunnel
// (types 3 and 8, under the ticket cipher).
#pragma once

#include "internal/wire/user_key.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::wire {

struct AuthMessageBody {
  std::string Ticket;
  std::int32_t UserId = 0;
  std::string LocalAddr;
  std::string Token;
  std::string OriginHost;
  std::int32_t OriginPort = 0;
  std::string Arg;
  std::string UUID;
  std::string Device;
  std::string Method;
  std::string Scheme;
  std::string RemoteAddr;
  std::string Host;
  std::string Agent;

  /// All fourteen keys in field order, empty values included, compact, with
  /// <, > and & inside texts written as \u003c, \u003e and \u0026.
  std::string ToJSON() const;
};

/// The token: lowercase hexadecimal MD5 of "<userId>@<ticket>@<key>".
std::string AuthToken(std::int32_t userId, std::string_view ticket, std::string_view key);

/// The part of a body both the authentication and a tunnel's connect request
/// carry: the ticket, the key's user (0 without a key) and the token made
/// from them, the device and the cipher method.
AuthMessageBody IdentityBody(const UserKey* key, std::string_view ticket, std::string_view uuid,
                             std::string_view device, std::string_view method);

}  // namespace ostrel::wire
