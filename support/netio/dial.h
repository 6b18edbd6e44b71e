// Dialling a "host:port" with one time limit over the name lookup and the
// connect; what every program of the system uses to reach a peer.
#pragma once

#include "ground/errors/error.h"
#include "support/core/lookup.h"
#include "support/core/net.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::netio {

/// Whether an address may be dialled: an error, with its reason, skips it.
using DialFilter = std::function<Result<void>(const tcp::endpoint&)>;

/// Connects a socket bound to `executor` to "host:port" within `timeout`,
/// which bounds the name lookup and the connect together: the call fails with
/// "dial tcp <address>: i/o timeout" at its limit whatever either is doing.
/// An address literal is dialled without a lookup; a name is looked up on
/// `lookup`'s threads, never on the network threads. With a `filter`, only
/// the addresses it lets through are dialled; when it lets none through the
/// call fails with "dial tcp <address>: " and the first address's reason.
/// A failed connect keeps its system error code in the error.
awaitable<Result<tcp::socket>> DialTimeout(net::any_io_executor executor,
                                           const std::string& address,
                                           std::chrono::steady_clock::duration timeout,
                                           core::HostLookup& lookup = core::SharedHostLookup(),
                                           DialFilter filter = {});

/// Splits "host:port" the way the proxy and the pool do: a bracketed IPv6
/// literal is accepted as host; a host with colons must be bracketed.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace ostrel::netio
