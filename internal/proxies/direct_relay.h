// The direct relay: a client whose host no rule covers is carried to that
// host over a connection of its own, its bytes copied both ways.
#pragma once

#include "internal/proxies/upgrade.h"
#include "support/core/net.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace ostrel::proxies {

/// Limit of a direct connection to a requested host: generous, as the
/// system's own connect limit would be.
inline constexpr std::chrono::seconds kDirectDialTimeout{30};
/// Bytes read at a time by a direct relay.
inline constexpr std::size_t kRelayBufferSize = 16 * 1024;

/// Serves a host no rule covers: dials `address`, tells the client `reply`
/// (when not empty) once the host answered, sends `first` (the bytes the
/// client gave before the relay) on and relays both ways. The end of the
/// client's sending side is passed on and the host's answer still flows
/// until the host ends; the host's end, an error on either side, a failed
/// dial or a failed send of `first` closes both. `guard`, for a plain
/// request, watches the host's answer (AnswerGuard); a CONNECT has none.
awaitable<void> relayDirect(tcp::socket& conn, const std::string& address, std::string reply,
                            std::string first, std::optional<AnswerGuard> guard);

}  // namespace ostrel::proxies
