// The tunnel of one gateway connection: the connect request's destination
// checked and dialled, then bytes relayed both ways until either side ends,
// with the framing faults and drops the options ask for.
#pragma once

#include "ground/errors/error.h"
#include "internal/devgateway/options.h"
#include "internal/wire/message.h"
#include "support/core/net.h"

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace ostrel::devgateway {

class Session;

/// "connect" or "reconnect", as the log names a connect request.
const char* ConnectTypeName(std::uint8_t type);

/// Part of its Session; every call on the session's strand.
class TunnelRelay {
 public:
  explicit TunnelRelay(Session& session);

  /// A connect or reconnect request of an authenticated connection.
  awaitable<void> HandleConnect(const wire::Message& m);
  /// Data messages of a relaying connection, in stream order: written to
  /// the origin together.
  awaitable<void> HandleData(std::span<wire::Message> messages);
  /// Closes the origin side, or stops its dial.
  void CloseOrigin();
  /// What the proxy's data messages carried, for the session's last log
  /// line ("" when none came).
  std::string DataSummary() const;

 private:
  // Dials the origin: the proxy's dial, with the gateway's destination rule
  // for the addresses a name resolves to.
  awaitable<Result<void>> dial(const std::string& host, int port);
  awaitable<void> relayOrigin(std::shared_ptr<Session> keep);
  // The origin side is gone: tells the proxy with a close message, closes.
  awaitable<void> endTunnel(const std::string& why);

  Session& session_;
  tcp::socket origin_;
  // Never expires; CloseOrigin cancels it to stop a dial in progress.
  net::steady_timer stopDial_;
  std::uint64_t dataSent_ = 0;                   // origin bytes sent to the proxy
  std::optional<std::uint64_t> dropAfterBytes_;  // --drop-after-bytes, when this one drops
  std::uint64_t dataMessagesSent_ = 0;           // data messages sent to the proxy
  std::uint64_t dataMessagesReceived_ = 0;       // data messages from the proxy
  std::size_t largestReceived_ = 0;              // the largest payload among them
  // --stray-byte / --long-header, when this one breaks its framing.
  std::optional<GatewayOptions::BadFrame> badFrame_;
};

}  // namespace ostrel::devgateway
