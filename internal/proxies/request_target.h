// What the proxy reads from a client's request head and what it sends on:
// the request target (where the request goes) and the head rewritten in
// origin form for the host. No I/O.
#pragma once

#include "ground/errors/error.h"

#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>

namespace ostrel::proxies {

/// Where a request goes, from its request target.
struct RequestTarget {
  /// The URL's scheme in lower case; the handler's default ("https" for
  /// CONNECT, "http" otherwise) when the target has none.
  std::string scheme;
  /// The URL's host, with its port if it has one, as sent (empty for an
  /// origin-form target).
  std::string authority;
  /// `authority` with the scheme's default port when it holds no ":".
  std::string address;
  /// Path and query in origin form ("/" for an empty path).
  std::string originForm;
};

/// Reads a request target: authority form (CONNECT), absolute form, origin
/// form or "*". An error means the request cannot be served.
Result<RequestTarget> requestTarget(bool isConnect, std::string_view target);

/// The request head sent on to the origin: request line in origin form with
/// the client's version ("HTTP/1.0" for 1.0, "HTTP/1.1" otherwise), the Host
/// header (the target's authority, else the client's Host), the client's
/// other headers in their order without "Proxy-Connection", and
/// "Connection: close" in place of any Connection header (except for
/// protocol upgrades, whose Connection header stays).
std::string originFormHead(std::string_view method, const RequestTarget& target,
                           const boost::beast::http::fields& headers, unsigned version = 11);

}  // namespace ostrel::proxies
