// The addresses of a name lookup's answer list, for the node types of both
// backends (addrinfo, ADDRINFOW): TCP endpoints of the IPv4 and IPv6 entries.
#pragma once

#include "ground/errors/error.h"

// Brings the system's socket headers (AF_INET, AF_INET6) on either platform.
#include <boost/asio/ip/tcp.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace ostrel::platform {

template <class Node>
Result<std::vector<boost::asio::ip::tcp::endpoint>> EndpointsOfList(const std::string& host,
                                                                    const Node* list) {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  for (const Node* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    boost::asio::ip::tcp::endpoint ep;
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    endpoints.push_back(ep);
  }
  if (endpoints.empty()) return Error("lookup " + host + ": no such host");
  return endpoints;
}

}  // namespace ostrel::platform
