// The accept loop of every listening socket: each accepted connection gets a
// strand of its own and is handed on; a failed accept either pauses the loop
// for a moment or ends it.
#pragma once

#include "support/core/net.h"

#include <chrono>
#include <functional>

namespace ostrel::core {

/// Which failed accepts pause the loop instead of ending it. Closing the
/// acceptor (operation_aborted) always ends it.
enum class AcceptErrors {
  /// Every other error pauses: a tool keeps listening whatever happens.
  PauseOnAny,
  /// Only running out of descriptors or memory, and a connection aborted
  /// before it was accepted, pause; any other error ends the loop.
  PauseOnShortage,
};

/// The pause after a failed accept, so a lasting failure does not spin.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

/// Accepts connections on `acceptor` (whose executor must be an io_context's)
/// until it is closed or an error ends the loop, and hands each socket, bound
/// to a strand of its own, to `serve` with its peer's address (the accept
/// brings it; asking the socket later costs a system call). Before each pause
/// `onPause` hears the error. `acceptor` must outlive the loop.
awaitable<void> AcceptLoop(tcp::acceptor& acceptor,
                           std::function<void(tcp::socket, const tcp::endpoint& peer)> serve,
                           std::function<void(const boost::system::error_code&)> onPause,
                           AcceptErrors pauseOn = AcceptErrors::PauseOnAny);

}  // namespace ostrel::core
