// ostrel-gateway: the development gateway, the other end of the proxy's
// tunnels. It owns its network runtime, so that tests can run one in-process
// as easily as the program does.
#pragma once

#include "ground/errors/error.h"
#include "internal/devgateway/key_store.h"
#include "internal/devgateway/options.h"
#include "support/core/net.h"
#include "support/netio/runtime.h"

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace ostrel::devgateway {

struct GatewayState;

class Gateway {
 public:
  /// `options.keyFiles` is not read here: the caller fills `keys`. Start reads
  /// the later keys (`nextKeys`) and the update files.
  Gateway(GatewayOptions options, std::shared_ptr<KeyStore> keys);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  /// Reads the later keys and the update files, opens the listeners and
  /// starts the worker threads.
  Result<void> Start();

  /// Ends everything at once: listeners, every connection (their sockets are
  /// closed), the threads. Idempotent; the destructor calls it.
  void Stop();

  /// The bound addresses (the real port when 0 was asked for), once started.
  std::optional<tcp::endpoint> TunnelEndpoint() const { return tunnelEndpoint_; }
  std::optional<tcp::endpoint> ApiEndpoint() const { return apiEndpoint_; }

  /// The served users; keys may be put while the gateway runs.
  KeyStore& Keys() { return *keys_; }

 private:
  std::shared_ptr<KeyStore> keys_;
  std::shared_ptr<GatewayState> state_;
  std::unique_ptr<netio::Runtime> runtime_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::unique_ptr<net::steady_timer>> keyTimers_;
  std::optional<tcp::endpoint> tunnelEndpoint_;
  std::optional<tcp::endpoint> apiEndpoint_;
};

}  // namespace ostrel::devgateway
