// What the proxy does when the machine's network changes (a move to another
// network, a wake-up, an address or a route that comes or goes): when the
// network no longer leads to the gateways from the addresses its connections
// were made from, the ready connections and the key updater's connection are
// closed and made again over the new network, and a tunnel on such a
// connection starts over at once. A change that leaves the routes to the
// gateways as they were (a virtual adapter, a temporary address) costs
// nothing.
#pragma once

#include "platform/netwatch.h"
#include "support/core/net.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace ostrel::proxies {

class KeyUpdater;

class NetworkChanges : public std::enable_shared_from_this<NetworkChanges> {
 public:
  /// A change arrives as several notices (an address, its routes, the
  /// interface): one comes at once, the rest are taken together after this.
  static constexpr std::chrono::milliseconds kSettle{300};

  NetworkChanges(net::any_io_executor executor, std::shared_ptr<KeyUpdater> updater);

  /// Starts listening for the system's notices; without them (the system
  /// offers none) the proxy still finds dead connections, only later.
  void Start();
  /// No reaction begins after this. Call on the executor's thread, or once
  /// the executor has stopped.
  void Stop();

  /// Acts on one notice (on the executor).
  void OnNotice(const std::string& what);

 private:
  void apply();

  net::any_io_executor strand_;
  std::shared_ptr<KeyUpdater> updater_;
  std::unique_ptr<platform::NetworkWatch> watch_;
  net::steady_timer settle_;
  bool settling_ = false;
  bool pending_ = false;
};

}  // namespace ostrel::proxies
