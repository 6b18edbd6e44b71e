#include "internal/proxies/message_body_auth.h"

#include "support/core/json.h"
#include "support/utils/md5/md5.h"

#include <nlohmann/json.hpp>

namespace ostrel::proxies {

std::string AuthMessageBody::ToJSON() const {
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
  return utils::Md5(text);
}

}  // namespace ostrel::proxies
