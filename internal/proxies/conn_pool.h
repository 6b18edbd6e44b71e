// The gateway connection pool: races one random address of every gateway
// group and hands out the first TCP connection made. Keeps nothing between
// calls: every call dials afresh.
#pragma once

#include "ground/errors/error.h"
#include "support/core/net.h"
#include "support/netio/dial.h"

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

  /// How an address is dialled: netio::DialTimeout with kDialTimeout unless
  /// replaced (tests stand in for what the system cannot be made to do).
  using Dial =
      std::function<awaitable<Result<tcp::socket>>(net::any_io_executor, const std::string&)>;
  void SetDial(Dial dial) { dial_ = std::move(dial); }

  /// Replaces the address groups (start-up only, before any call of Get).
  void SetAddrs(Groups addrs) { addrs_ = std::move(addrs); }
  const Groups& Addrs() const noexcept { return addrs_; }
  /// Whether any group holds an address: without one no call can succeed.
  bool HasAddress() const noexcept;

  /// A connected socket to one gateway, bound to `executor` (the caller's
  /// strand), or Errc::no_gateway_available (no groups; at once) or
  /// Errc::timeout_to_connect (no probe connected within the wait limit), or,
  /// at once, the dial's own error when every probe failed because this
  /// machine is short of descriptors or memory. Probes that connect
  /// after the winner close their socket; probes still dialling when the call
  /// returns are cancelled then.
  awaitable<Result<tcp::socket>> Get(net::any_io_executor executor) const;

 private:
  Groups addrs_;
  Dial dial_;
};

ConnPool NewConnPool();

/// The process-wide pool, filled once during start-up.
extern ConnPool sharedConnPool;

}  // namespace ostrel::proxies
