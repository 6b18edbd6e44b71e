// Notices of changes to the machine's network: addresses, routes and
// interfaces that come, go or change state (a move to another network, a wake-up, a virtual
// adapter). What a change means for a connection is the caller's question.
#pragma once

#include "ground/errors/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::platform {

class NetworkWatch {
 public:
  /// Called on the watch's executor, once per change, with a description
  /// for the log ("address 10.1.2.3 added on interface 2").
  using OnChange = std::function<void(std::string what)>;

  virtual ~NetworkWatch() = default;
  /// No call of the handler begins after this returns. Idempotent.
  virtual void Stop() = 0;
};

/// Starts telling `onChange`, on `executor`, of every change from now on:
/// a netlink socket on the address, route and link groups (Linux), the
/// system's interface and address notifications (Windows). Fails where the system
/// offers no notices.
Result<std::unique_ptr<NetworkWatch>> WatchNetwork(boost::asio::any_io_executor executor,
                                                   NetworkWatch::OnChange onChange);

/// The index of the interface that holds `address` as one of its own
/// addresses now (a deprecated IPv6 address still counts: it is still
/// assigned and carries the connections made from it); nothing when no
/// interface holds it.
std::optional<std::uint32_t> InterfaceHolding(const boost::asio::ip::address& address);

}  // namespace ostrel::platform
