// What the proxy does when the machine's network changes (a move to another
// network, a wake-up, an address or a route that comes or goes): a
// connection whose address has gone, or whose gateway the system now reaches
// through another interface, is dropped, so that its tunnel starts over at
// once (and the key updater's cycle runs again if it was its connection);
// ready connections that new connections would no longer leave from are
// replaced. A connection whose address is still assigned on the interface
// its route takes stays, whatever address new connections prefer (a rotated
// temporary IPv6 address, a second address). A notice that changes none of
// this (a virtual adapter, a route elsewhere) costs nothing, and a network
// that keeps changing is acted on at most once every kActGap.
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
  /// After a change that closed connections, the next is acted on no sooner
  /// than this: a flapping network does not turn into a storm of dials.
  static constexpr std::chrono::seconds kActGap{5};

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
  // When a change last closed connections.
  std::chrono::steady_clock::time_point lastActed_{};
};

}  // namespace ostrel::proxies
