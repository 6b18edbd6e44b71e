// The key updater: once right after start-up and then every 30 seconds it
// asks a gateway, on that gateway's API port, whether the user's key has
// changed. The answer is handled by the cycle's gateway connection, which
// stays open while a transfer that the answer asked for is still arriving.
#pragma once

#include "internal/proxies/conn_gateway.h"
#include "internal/wire/user_key.h"
#include "platform/clock.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrel::proxies {

class KeyUpdater : public GatewayConnWatcher, public std::enable_shared_from_this<KeyUpdater> {
 public:
  static constexpr std::chrono::seconds kPeriod{30};
  static constexpr std::chrono::seconds kDialTimeout{3};
  static constexpr std::chrono::seconds kCloseDelay{1};
  /// How often a cycle's connection that carries a transfer is looked at.
  static constexpr std::chrono::milliseconds kTransferCheck{250};

  explicit KeyUpdater(net::io_context& ioc);

  /// Starts the updater's task and returns at once. Its first cycle waits for
  /// Ready(), so that it reads the start-up values only once they are set.
  void Start();
  /// Lets the first cycle run (called once start-up has set its values).
  void Ready();

  /// One cycle: dial the API address and start the connection's reader.
  awaitable<void> RunCycle();

  /// The network changed and `dropped` no longer lead to their gateways:
  /// when the cycle's connection is one of them (a transfer may be arriving
  /// on it), a cycle runs now, over the new network. Any thread.
  void OnConnectionsDropped(std::vector<std::shared_ptr<GatewayConn>> dropped);

  /// The first authentication of the latest cycle's connection sends the key
  /// sum request and starts the connection's close task; any other is ignored.
  awaitable<void> OnAuth(GatewayConn& from, std::string ticket) override;
  void OnClose(GatewayConn&) override {}
  void OnDisconnect(GatewayConn&) override {}
  void OnError(GatewayConn&, std::string) override {}
  awaitable<void> OnReceive(GatewayConn&, std::string) override { co_return; }

 private:
  // The updater's task: a cycle now and then one every period.
  awaitable<void> runCycles(std::shared_ptr<KeyUpdater> self);

  net::io_context& ioc_;
  Strand strand_;
  net::steady_timer ready_;
  bool isReady_ = false;
  // The period runs on while the machine sleeps: the first cycle after a
  // long sleep comes at once. Cancelled by a network change.
  platform::BootTimer tick_;
  bool networkChanged_ = false;  // on the strand
  // The latest cycle's connection, read by OnAuth on that connection's
  // strand, and whether its authentication was answered. Under a mutex:
  // libstdc++'s std::atomic<shared_ptr> hides its lock from ThreadSanitizer.
  // Not owned: the connection's reader keeps it, and it keeps its watcher.
  std::shared_ptr<GatewayConn> connection() const;
  mutable std::mutex connMutex_;
  std::weak_ptr<GatewayConn> gatewayConn_;
  bool answered_ = false;
};

/// When the cycle after one that fell due at `due` runs, seen at `now`
/// (the end of that cycle): one period after `due`, or at once when that has
/// passed already; the ticks missed meanwhile are dropped.
platform::BootClock::time_point NextCycleAt(platform::BootClock::time_point due,
                                            platform::BootClock::time_point now);

/// The API address for a seed address, by the key's gateways: the last group
/// with a member whose host is followed by ":" at the seed's start gives
/// "host:apiPort"; empty when no member matches.
std::string APIAddressFor(const wire::UserKey& key, const std::string& seed);

}  // namespace ostrel::proxies
