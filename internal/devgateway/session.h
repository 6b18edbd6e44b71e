// One accepted connection of the gateway: ticket, authentication, then a
// tunnel to an origin and/or key sum answers.
#pragma once

#include "internal/devgateway/key_store.h"
#include "internal/devgateway/options.h"
#include "support/core/net.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::devgateway {

/// Which port a connection came in on. Both speak the same protocol; the
/// misbehaviour switches act on the tunnel port only.
enum class ListenerKind { Tunnel, Api };

/// An update served on request: read once at start.
struct ServedFile {
  std::string content;
  std::string sum;  // MD5, 32 lowercase hexadecimal digits
};

/// What every connection of one gateway shares.
struct GatewayState {
  GatewayState(GatewayOptions o, std::shared_ptr<KeyStore> k)
      : options(std::move(o)),
        keys(std::move(k)),
        dropsLeft(options.dropAfterAuth),
        byteDropsLeft(options.dropAfterBytes ? options.dropAfterBytes->connections : 0),
        badFramesLeft(options.badFrame ? options.badFrame->connections : 0) {}

  const GatewayOptions options;
  const std::shared_ptr<KeyStore> keys;
  /// Authenticated tunnel connections still to be dropped (--drop-after-auth).
  std::atomic<int> dropsLeft;
  /// Relaying connections still to be dropped (--drop-after-bytes).
  std::atomic<int> byteDropsLeft;
  /// Relaying connections whose framing is still to be broken (--stray-byte,
  /// --long-header).
  std::atomic<int> badFramesLeft;
  std::atomic<std::uint64_t> lastConnectionId{0};
  /// Set before the first connection is accepted; null when not served.
  std::shared_ptr<const ServedFile> archive, program;

  /// Takes one drop if any is left.
  bool TakeDrop();
  bool TakeByteDrop();
  bool TakeBadFrame();
};

/// Serves `socket` (made on a strand of its own) until either side ends.
void StartSession(tcp::socket socket, std::shared_ptr<GatewayState> state, ListenerKind kind);

}  // namespace ostrel::devgateway
