// An application connection: carries one client connection through a gateway,
// and through a new gateway connection whenever the current one drops.
//
// Everything of one AppConn (its client socket, its gateway connections and
// their coroutines) runs on one strand: the client connection's.
#pragma once

#include "internal/methods/method_utils.h"
#include "internal/proxies/conn_gateway.h"
#include "internal/proxies/upgrade.h"
#include "internal/proxies/user_key.h"

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <string>

namespace ostrel::proxies {

class AppConn : public GatewayConnWatcher, public std::enable_shared_from_this<AppConn> {
 public:
  /// Bytes of client data per data message.
  static constexpr std::size_t kChunkSize = 65536;

  /// `client` must be bound to a strand. `initData` is sent after every
  /// authentication (the request for plain HTTP, empty for CONNECT);
  /// `earlyData` holds client bytes read ahead of the request head, sent once
  /// before the relay reads the client.
  AppConn(tcp::socket client, UserDomainRule rule, std::string methodName, std::string initData,
          std::string earlyData = {});

  /// Obtains a gateway connection (up to failTry pool attempts) and registers
  /// as its watcher. When none can be had the client connection is closed.
  awaitable<void> Start();
  /// Marks the tunnel as carrying one plain request (sent as `initData`): the
  /// end of the client's sending side does not end the tunnel, whose answer
  /// still reaches the client until the gateway ends it (the origin was asked
  /// to close after answering). `upgrade`: the request asks for a protocol
  /// upgrade, whose answer is watched (UpgradeGuard). Call before Start.
  void ServeRequest(bool upgrade);
  /// Closes the client connection and the current gateway connection. Idempotent.
  void Close();

  awaitable<void> OnAuth(std::string ticket) override;
  void OnClose() override;
  void OnDisconnect() override;
  void OnError(std::string text) override;
  awaitable<void> OnReceive(std::string data) override;

 private:
  awaitable<void> relay(std::shared_ptr<AppConn> self);
  awaitable<error_code> sendData(std::string_view plain);
  void wakeRelay();
  template <class... A>
  void log(const std::string& first, const A&... rest);

  tcp::socket client_;
  std::string clientAddr_;
  UserDomainRule rule_;
  std::string methodName_;
  std::string initData_;
  std::string earlyData_;
  bool plainRequest_ = false;
  std::optional<UpgradeGuard> upgrade_;
  std::string toClient_;  // the guard's output for the write in progress
  bool isNew_ = true;
  bool isStarted_ = false;
  bool closed_ = false;
  // The relay sends only while the current gateway connection has been
  // authenticated and sent its connect request; it waits on this timer
  // otherwise (held back during a reconnection).
  bool ready_ = false;
  net::steady_timer readySignal_;
  std::shared_ptr<GatewayConn> gateway_;
  methods::MethodPtr method_;
  std::string ticket_;
};

}  // namespace ostrel::proxies
