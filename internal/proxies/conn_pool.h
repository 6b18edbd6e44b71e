// The gateway connection pool: races one random address of every gateway
// group and hands out the first TCP connection made. Keeps nothing between
// calls: every call dials afresh.
#pragma once

#include "support/core/lookup.h"
#include "support/core/net.h"
#include "support/errors/error.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::proxies {

class ConnPool {
 public:
  using Groups = std::vector<std::vector<std::string>>;  // "host:port" texts

  static constexpr std::chrono::seconds kDialTimeout{5};
  static constexpr std::chrono::seconds kWaitLimit{3};

  /// Replaces the address groups (start-up only, before any call of Get).
  void SetAddrs(Groups addrs) { addrs_ = std::move(addrs); }
  const Groups& Addrs() const noexcept { return addrs_; }
  /// Whether any group holds an address: without one no call can succeed.
  bool HasAddress() const noexcept;

  /// A connected socket to one gateway, bound to `executor` (the caller's
  /// strand), or "no gateway available" (no groups; at once) or "timeout to
  /// connect" (no probe connected within the wait limit). Probes that connect
  /// after the winner close their socket; probes still dialling when the call
  /// returns are cancelled then.
  awaitable<Result<tcp::socket>> Get(net::any_io_executor executor) const;

 private:
  Groups addrs_;
};

ConnPool NewConnPool();

/// The process-wide pool, filled once during start-up.
extern ConnPool sharedConnPool;

/// Whether an address may be dialled: an error, with its reason, skips it.
using DialFilter = std::function<Result<void>(const tcp::endpoint&)>;

/// Connects a socket bound to `executor` to "host:port" within `timeout`,
/// which bounds the name lookup and the connect together: the call fails with
/// "dial tcp <address>: i/o timeout" at its limit whatever either is doing.
/// An address literal is dialled without a lookup; a name is looked up on
/// `lookup`'s threads, never on the network threads. With a `filter`, only
/// the addresses it lets through are dialled; when it lets none through the
/// call fails with "dial tcp <address>: " and the first address's reason.
awaitable<Result<tcp::socket>> DialTimeout(net::any_io_executor executor,
                                           const std::string& address,
                                           std::chrono::steady_clock::duration timeout,
                                           core::HostLookup& lookup = core::SharedHostLookup(),
                                           DialFilter filter = {});

/// Splits "host:port" the way the proxy and the pool do: a bracketed IPv6
/// literal is accepted as host; a host with colons must be bracketed.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace ostrel::proxies
