// Listening sockets of the development tools (gateway, origin): loopback
// addresses only, since a tool left running must not be reachable from other
// machines, and one accept loop that hands each connection a strand.
#pragma once

#include "ground/errors/error.h"
#include "support/core/net.h"

#include <functional>
#include <string>
#include <string_view>

namespace ostrel::devtools {

/// True for 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool IsLoopbackAddress(const net::ip::address& address);

/// "127.0.0.1:PORT", "[::1]:PORT" or "localhost:PORT" (any case; port 0: any
/// free port). Any address outside loopback is refused.
Result<tcp::endpoint> ParseLoopbackEndpoint(std::string_view text);
/// The same, any IP address allowed: for test beds whose addresses exist
/// only inside a network namespace.
Result<tcp::endpoint> ParseEndpoint(std::string_view text);

/// True for destinations that stay on this machine: 127.0.0.0/8, ::1 (also
/// written as ::ffff:127.x.y.z, with or without brackets) and the name
/// "localhost" in any case. Other names are false: they may resolve anywhere.
bool IsLoopbackDestination(std::string_view host);

/// "127.0.0.1:PORT" or "[::1]:PORT" (support/core/net.h).
using ostrel::EndpointText;

/// Opens `acceptor` on `ep` and listens; returns the bound address (the real
/// port when 0 was asked for). Fails with "listen ADDR: <reason>".
Result<tcp::endpoint> Listen(tcp::acceptor& acceptor, const tcp::endpoint& ep);

/// Accepts connections until `acceptor` is closed or its io_context stops,
/// each on a strand of its own, and hands each socket to `serve`
/// (core::AcceptLoop). A failed accept is logged as "<logPrefix>accept:
/// <reason>" and pauses the loop.
awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::string logPrefix,
                           std::function<void(tcp::socket)> serve);

}  // namespace ostrel::devtools
