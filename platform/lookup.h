// The system's name lookup: turns a host name and a service into the
// addresses to dial. It blocks for as long as the system takes, so callers on
// the network threads reach it only through core::HostLookup's own threads.
#pragma once

#include "ground/errors/error.h"

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace ostrel::platform {

/// Looks up `host` (a name or an address text) and `service` (a port number
/// or a service name) for TCP, giving only address families the machine has
/// configured. Blocks. The error reads "lookup <host>: <system's reason>".
Result<std::vector<boost::asio::ip::tcp::endpoint>> LookupHost(const std::string& host,
                                                               const std::string& service);

}  // namespace ostrel::platform
