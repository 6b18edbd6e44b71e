/*
 * Builds the authentication body with its token and turns it into JSON. IdentityBody fills the
 * identity fields and leaves the others at their defaults for the caller; ToJSON then writes
 * whatever the body holds. The token is computed once, so a later change of Ticket or UserId does
 * not reach it.
 */
#include "internal/wire/message_body_auth.h"

#include "support/core/json.h"
#include "support/md5/md5.h"

#include <nlohmann/json.hpp>

namespace ostrel::wire {

std::string AuthMessageBody::ToJSON() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the text.
  nlohmann::ordered_json j;
  j["ticket"] = Ticket;
  j["userId"] = UserId;
  j["localAddr"] = LocalAddr;
  j["token"] = Token;
  j["originHost"] = OriginHost;
  j["originPort"] = OriginPort;
  j["arg"] = Arg;
  j["uuid"] = UUID;
  j["device"] = Device;
  j["method"] = Method;
  j["scheme"] = Scheme;
  j["remoteAddr"] = RemoteAddr;
  j["host"] = Host;
  j["agent"] = Agent;
  return core::MarshalCompact(j);
}

std::string AuthToken(std::int32_t userId, std::string_view ticket, std::string_view key) {
  std::string text = std::to_string(userId);
  text += '@';
  text += ticket;
  text += '@';
  text += key;
  return md5::Md5(text);
}

AuthMessageBody IdentityBody(const UserKey* key, std::string_view ticket, std::string_view uuid,
                             std::string_view device, std::string_view method) {
  AuthMessageBody body;
  body.Ticket = ticket;
  body.UserId = key ? key->UserId : 0;
  // Without a key the token still covers user 0 and an empty key text: for ticket "t" it is the
  // MD5 of "0@t@".
  body.Token =
      AuthToken(body.UserId, ticket, key ? std::string_view(key->Key) : std::string_view());
  body.UUID = uuid;
  body.Device = device;
  body.Method = method;
  return body;
}

}  // namespace ostrel::wire
