#include "internal/proxies/request_target.h"

#include "support/netio/http_upgrade.h"

#include "ground/utils/string.h"

#include <boost/beast/core/string.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <optional>

namespace ostrel::proxies {

namespace http = boost::beast::http;
namespace urls = boost::urls;

namespace {

std::string defaultPort(bool isConnect, std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return ":80";
  if (scheme == "https" || scheme == "wss") return ":443";
  return isConnect ? ":443" : ":80";
}

// The length of the scheme at the start of an absolute-form target
// (ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by ":"), or 0.
std::size_t schemeLength(std::string_view target) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (target.empty() || !alpha(target.front())) return 0;
  for (std::size_t i = 1; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ':') return i;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

Result<RequestTarget> requestTarget(bool isConnect, std::string_view target) {
  RequestTarget t;
  std::optional<urls::authority_view> authority;
  if (isConnect) {
    if (auto a = urls::parse_authority(target)) authority = *a;
  }
  if (!target.empty() && (target.front() == '/' || (!isConnect && target == "*"))) {
    // Origin form: the request names no host.
    t.originForm = std::string(target);
  } else if (authority) {
    t.authority = std::string(authority->encoded_host_and_port());
    t.originForm = "/";
  } else {
    // Absolute form. The scheme and the authority decide where the request
    // goes and which rule applies, so they are read strictly; the path and
    // query only travel on to the origin, byte for byte, as browsers write
    // them (unescaped "|", "{", "^", raw UTF-8, a lone "%" ...).
    const std::size_t schemeLen = schemeLength(target);
    if (schemeLen == 0) return Error("parse " + std::string(target) + ": no scheme");
    t.scheme = utils::AsciiLower(target.substr(0, schemeLen));
    std::string_view rest = target.substr(schemeLen + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
      auto a = urls::parse_authority(rest.substr(0, end));
      if (!a) return Error("parse " + std::string(target) + ": " + a.error().message());
      t.authority = std::string(a->encoded_host_and_port());
      rest.remove_prefix(end);
    } else if (isConnect) {
      // A CONNECT target always names the host it asks for.
      return Error("parse " + std::string(target) + ": missing authority");
    }
    rest = rest.substr(0, rest.find('#'));  // a fragment never goes to the origin
    const std::size_t query = std::min(rest.find('?'), rest.size());
    t.originForm = query == 0 ? "/" : std::string(rest.substr(0, query));
    t.originForm.append(rest.substr(query));
  }
  if (t.scheme.empty()) t.scheme = isConnect ? "https" : "http";
  t.address = t.authority;
  if (t.address.find(':') == std::string::npos) t.address += defaultPort(isConnect, t.scheme);
  return t;
}

std::string originFormHead(std::string_view method, const RequestTarget& target,
                           const http::fields& headers, unsigned version) {
  std::string host = target.authority;
  if (host.empty()) host = std::string(headers[http::field::host]);

  // A protocol upgrade turns the connection into something else for good,
  // so it keeps its Connection header; the answer to it is watched instead
  // (AnswerGuard).
  const bool upgrade = netio::AsksUpgrade(headers);

  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(target.originForm).append(" ");
  // The client's own version: an HTTP/1.0 client cannot read what an origin
  // may send a 1.1 client (chunked bodies, interim answers).
  head.append(version == 10 ? "HTTP/1.0" : "HTTP/1.1").append("\r\n");
  head.append("Host: ").append(host).append("\r\n");
  for (const auto& f : headers) {
    const auto name = f.name_string();
    if (boost::beast::iequals(name, "Host") || boost::beast::iequals(name, "Proxy-Connection"))
      continue;
    if (!upgrade && boost::beast::iequals(name, "Connection")) continue;
    head.append(name).append(": ").append(f.value()).append("\r\n");
  }
  // The proxy reads only the first request of a client connection and then
  // relays bytes, so a second request on the same connection would reach
  // this request's host whatever host it names: ask the origin to close, and
  // the client opens a new connection for its next request.
  if (!upgrade) head.append("Connection: close\r\n");
  head.append("\r\n");
  return head;
}

}  // namespace ostrel::proxies
