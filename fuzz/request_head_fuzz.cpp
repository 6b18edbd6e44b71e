// The request-head path of the local proxy: a client's bytes through the HTTP
// head parser, the request target, the host-and-port split, the rule lookup
// and the origin-form head written for the origin.
#include "internal/proxies/conn_pool.h"
#include "internal/proxies/domain_rules.h"
#include "internal/proxies/proxy.h"
#include "internal/proxies/request_target.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace ostrel;
using namespace ostrel::proxies;
namespace http = boost::beast::http;

namespace {

const wire::UserKey& key() {
  static const wire::UserKey k = [] {
    wire::UserKey key;
    wire::UserDomainRule a;
    a.Domains = {"*.example.com", ".suffix.test", "exact.test", "a*b*c", "*"};
    key.DomainRules.push_back(a);
    return key;
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(Proxy::kHeaderLimit);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done() || used > size) return 0;
  const auto& req = parser.get();
  const bool isConnect = req.method() == http::verb::connect;
  auto target =
      requestTarget(isConnect, std::string_view(req.target().data(), req.target().size()));
  if (!target) return 0;
  if (target->address.find(':') == std::string::npos) std::abort();  // a default port was added
  auto hostPort = netio::SplitHostPort(target->address);
  if (hostPort) {
    auto rule = ruleForDomain(key(), hostPort->first);
    if (!rule) std::abort();  // "*" covers every host
    auto tunnel = tunnelRule(*rule, hostPort->first, hostPort->second);
    if (tunnel.Host != hostPort->first || tunnel.Scheme != "tcp") std::abort();
  }
  if (!isConnect) {
    std::string head =
        originFormHead(std::string_view(req.method_string().data(), req.method_string().size()),
                       *target, req.base(), req.version());
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
    // The head must parse again as one request whose target is in origin form.
    // The head may outgrow the client's by the Host and Connection lines
    // written for the origin, so it is read with the proxy's own limit or
    // its own size, whichever is larger.
    http::request_parser<http::empty_body> again;
    again.header_limit(
        static_cast<std::uint32_t>(std::max<std::size_t>(Proxy::kHeaderLimit, head.size())));
    again.body_limit(boost::none);
    again.eager(false);
    boost::system::error_code ec2;
    again.put(boost::asio::buffer(head), ec2);
    if (ec2 || !again.is_header_done()) std::abort();
    if (again.get().find("Proxy-Connection") != again.get().end()) std::abort();
    // The path and query reach the origin byte for byte, in the client's version.
    if (again.get().target() != target->originForm) std::abort();
    if (again.get().version() != (req.version() == 10 ? 10u : 11u)) std::abort();
  }
  return 0;
}
