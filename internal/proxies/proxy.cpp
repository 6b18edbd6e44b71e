#include "internal/proxies/proxy.h"

#include "internal/proxies/conn_app.h"
#include "internal/proxies/conn_pool.h"
#include "internal/proxies/key_updater.h"
#include "internal/proxies/runtime.h"
#include "internal/proxies/sdk.h"
#include "internal/proxies/stdout.h"
#include "internal/proxies/upgrade.h"
#include "internal/proxies/utils.h"
#include "internal/proxies/warm_tunnels.h"
#include "platform/device.h"
#include "platform/lockfile.h"
#include "support/core/json.h"
#include "support/core/root.h"
#include "support/logs/escape.h"
#include "support/logs/logs.h"
#include "support/rands/int.h"
#include "support/types/types.h"
#include "support/utils/string/string.h"
#include "support/utils/string/utf8.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace ostrel::proxies {

namespace http = boost::beast::http;
namespace urls = boost::urls;

// ---------------------------------------------------------------------------
// Request targets, rule lookup and the request head sent on.

namespace {

std::string defaultPort(bool isConnect, std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return ":80";
  if (scheme == "https" || scheme == "wss") return ":443";
  return isConnect ? ":443" : ":80";
}

// Whole-text match of `pattern`, in which "*" stands for any run of
// characters without a line feed. One row of the match table at a time:
// row[j] tells whether the pattern so far matches the first j bytes of host.
bool wildcardMatch(std::string_view pattern, std::string_view host) {
  std::vector<char> row(host.size() + 1, 0);
  row[0] = 1;
  for (const char p : pattern) {
    if (p == '*') {
      for (std::size_t j = 1; j <= host.size(); ++j) {
        if (!row[j] && row[j - 1] && host[j - 1] != '\n') row[j] = 1;
      }
    } else {
      for (std::size_t j = host.size(); j > 0; --j) row[j] = row[j - 1] && host[j - 1] == p;
      row[0] = 0;
    }
  }
  return row[host.size()] != 0;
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

bool domainCovers(std::string_view domain, std::string_view host) {
  if (domain.find('*') != std::string_view::npos) {
    // A pattern that is not UTF-8 is one the system's regular expressions
    // refuse to compile; such a domain covers nothing.
    return utils::ValidUtf8(domain) && wildcardMatch(domain, host);
  }
  if (!domain.empty() && domain.front() == '.') {
    return host.size() >= domain.size() && host.substr(host.size() - domain.size()) == domain;
  }
  return host == domain;
}

std::optional<UserDomainRule> ruleForDomain(const UserKey& key, std::string_view host) {
  for (const auto& rule : key.DomainRules) {
    for (const auto& domain : rule.Domains) {
      if (domainCovers(domain, host)) return rule;
    }
  }
  return std::nullopt;
}

UserDomainRule tunnelRule(const UserDomainRule& covering, std::string host, std::string_view port) {
  UserDomainRule rule;
  rule.OriginHost = covering.OriginHost;
  rule.OriginPort = types::Int(std::string(port));
  rule.Domains = covering.Domains;
  rule.Scheme = "tcp";
  rule.Host = std::move(host);
  return rule;
}

bool asksUpgrade(const http::fields& headers) {
  for (const auto& f : headers) {
    if (!boost::beast::iequals(f.name_string(), "Connection")) continue;
    const std::string tokens = utils::AsciiLower(f.value());
    std::size_t start = 0;
    while (start <= tokens.size()) {
      const auto comma = std::min(tokens.find(',', start), tokens.size());
      std::string_view token = std::string_view(tokens).substr(start, comma - start);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (token == "upgrade") return true;
      start = comma + 1;
    }
  }
  return false;
}

std::string originFormHead(std::string_view method, const RequestTarget& target,
                           const http::fields& headers, unsigned version) {
  std::string host = target.authority;
  if (host.empty()) host = std::string(headers[http::field::host]);

  // A protocol upgrade turns the connection into something else for good,
  // so it keeps its Connection header; the answer to it is watched instead
  // (UpgradeGuard).
  const bool upgrade = asksUpgrade(headers);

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

// ---------------------------------------------------------------------------
// The server.

namespace {

void closeSocket(tcp::socket& s) {
  error_code ignored;
  s.close(ignored);
}

std::string protocolText(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// Waits until `from` is readable, then reads what is there into a buffer
// taken for that moment and hands each piece to `deliver`, so an idle
// connection holds no buffer. Ends on end of stream (`true`) or on an error
// of either side (`false`); `deliver` returns false to stop.
template <class Deliver>
awaitable<bool> readPieces(tcp::socket& from, Deliver deliver) {
  error_code ec;
  from.non_blocking(true, ec);
  if (ec) co_return false;
  for (;;) {
    auto [wec] = co_await from.async_wait(tcp::socket::wait_read, use_nothrow);
    if (wec) co_return false;
    auto buffer = std::make_unique_for_overwrite<char[]>(Proxy::kRelayBufferSize);
    for (;;) {
      error_code rec;
      const std::size_t n = from.read_some(net::buffer(buffer.get(), Proxy::kRelayBufferSize), rec);
      if (rec == net::error::would_block || rec == net::error::try_again) break;
      if (n > 0 && !co_await deliver(std::string_view(buffer.get(), n))) co_return false;
      if (rec == net::error::eof) co_return true;
      if (rec) co_return false;
    }
  }
}

awaitable<bool> writeAll(tcp::socket& to, std::string_view data) {
  auto [ec, written] = co_await net::async_write(to, net::buffer(data), use_nothrow);
  co_return !ec;
}

// Relays both ways. The end of the client's sending side is passed on (the
// remote's write side is shut down) and the remote's answer still flows
// until the remote ends: a client that half-closes after its request gets
// its response. The remote's end, or an error on either side, closes both.
// `guard`, for a request that asked for a protocol upgrade, watches the
// remote's answer and stops the client's bytes once the upgrade is declined.
awaitable<void> relay(tcp::socket& client, tcp::socket& remote, UpgradeGuard* guard) {
  using namespace net::experimental::awaitable_operators;
  const auto closeBoth = [&] {
    closeSocket(client);
    closeSocket(remote);
  };
  auto toRemote = [&](std::string_view data) -> awaitable<bool> {
    // After a declined upgrade the connection carries no second request.
    if (guard && !guard->ClientMayWrite()) co_return false;
    co_return co_await writeAll(remote, data);
  };
  std::string out;
  auto toClient = [&](std::string_view data) -> awaitable<bool> {
    if (!guard) co_return co_await writeAll(client, data);
    out.clear();
    guard->FromOrigin(data, out);
    if (out.empty()) co_return true;
    co_return co_await writeAll(client, out);
  };
  auto up = [&]() -> awaitable<void> {
    if (!co_await readPieces(client, toRemote)) {
      closeBoth();
      co_return;
    }
    error_code ignored;
    remote.shutdown(tcp::socket::shutdown_send, ignored);
  };
  auto down = [&]() -> awaitable<void> {
    co_await readPieces(remote, toClient);
    closeBoth();
  };
  co_await (up() && down());
}

// Serves a host no rule covers: dials it, tells the client `reply` (when not
// empty) once the host answered, sends `first` (the bytes the client gave
// before the relay) on and relays. A failed dial or send closes both sides.
awaitable<void> relayDirect(tcp::socket& conn, const std::string& address, std::string reply,
                            std::string first, bool upgrade) {
  auto remote = co_await DialTimeout(conn.get_executor(), address, Proxy::kDirectDialTimeout);
  if (!remote) {
    closeSocket(conn);
    co_return;
  }
  if (!reply.empty()) co_await net::async_write(conn, net::buffer(reply), use_nothrow);
  if (!first.empty()) {
    auto [wec, written] = co_await net::async_write(*remote, net::buffer(first), use_nothrow);
    if (wec) {
      closeSocket(conn);
      closeSocket(*remote);
      co_return;
    }
  }
  // A relay may last for hours: it holds no copy of what was already sent.
  reply = std::string();
  first = std::string();
  std::optional<UpgradeGuard> guard;
  if (upgrade) guard.emplace();
  co_await relay(conn, *remote, guard ? &*guard : nullptr);
}

awaitable<void> watchLoop(std::string path) {
  net::steady_timer tick(co_await net::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    tick.expires_at(next);
    co_await tick.async_wait(use_nothrow);
    if (platform::TryDeleteStartLock(path)) {
      // The launcher is gone: end at once, wherever the other tasks are.
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    }
  }
}

Result<tcp::acceptor> openListener(net::io_context& ioc) {
  const auto loopback = net::ip::make_address_v4("127.0.0.1");
  for (int attempt = 0; attempt < Proxy::kListenAttempts; ++attempt) {
    const auto port = core::IsDevelopment() ? Proxy::kDevelopmentPort
                                            : static_cast<std::uint16_t>(rands::Int(30000, 50000));
    tcp::acceptor acceptor(ioc);
    error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(loopback, port), ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
  }
  return Error("can not start listener");
}

std::string proxyInfo(const UserKey& key, const std::string& address) {
  nlohmann::json info = nlohmann::json::object();
  info["command"] = "proxyInfo";
  info["proxyAddr"] = address;
  info["version"] = "1.0.0";
  if (key.App && key.App->Windows) {
    info["name"] = key.App->Windows->Name;
    info["description"] = key.App->Windows->Description;
    info["homePage"] = key.App->Windows->HomePage;
  }
  return core::MarshalCompact(info);
}

// The answer to a request whose target names no host.
constexpr std::string_view kNoHostReply =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
// How much of such a target goes into the log line.
constexpr std::size_t kLoggedTargetLength = 200;

// The target's host and port, or nothing after the client was told off.
struct Destination {
  RequestTarget target;
  std::string host;
  std::string port;
};

awaitable<std::optional<Destination>> destinationOf(tcp::socket& conn, bool isConnect,
                                                    std::string_view rawTarget) {
  auto target = requestTarget(isConnect, rawTarget);
  if (!target) {
    // As a request that cannot be read: no reply, no log.
    closeSocket(conn);
    co_return std::nullopt;
  }
  auto hp = SplitHostPort(target->address);
  if (!hp) {
    logs::Println("[handleConnect]invalid addr: " + target->address);
    closeSocket(conn);
    co_return std::nullopt;
  }
  if (hp->first.empty()) {
    // The listener serves proxy requests only. A target without a host
    // (origin form, "*") is what a web page's own request to the listener
    // looks like, whatever its Host header says; relayed, it would reach a
    // service of this machine. It goes nowhere.
    logs::Println("[handleConnect]request names no host: " +
                  std::string(rawTarget.substr(0, kLoggedTargetLength)));
    co_await net::async_write(conn, net::buffer(kNoHostReply), use_nothrow);
    error_code ignored;
    conn.shutdown(tcp::socket::shutdown_send, ignored);
    closeSocket(conn);
    co_return std::nullopt;
  }
  co_return Destination{std::move(*target), std::move(hp->first), std::move(hp->second)};
}

}  // namespace

std::optional<UserDomainRule> Proxy::ruleForDomain(std::string_view host) {
  const UserKeyPtr key = CurrentUserKey();
  if (!key) return std::nullopt;
  return proxies::ruleForDomain(*key, host);
}

void Proxy::watch(net::any_io_executor executor, std::string path) {
  net::co_spawn(net::make_strand(executor), watchLoop(std::move(path)), ReportEscape);
}

void Proxy::Start() {
  auto key = LoadKey();
  if (!key) {
    logs::Println("failed to load key: " + key.error().Text());
    return;
  }
  SetCurrentUserKey(*key);

  Runtime runtime;
  auto updater = std::make_shared<KeyUpdater>(runtime.Context());
  updater->Start();
  {
    auto provider = platform::NewDeviceProvider();
    SDK(*provider).Start();
  }
  sharedWarmTunnels.Start(runtime.Context().get_executor(),
                          static_cast<std::size_t>(std::max(warmTunnels, 0)));
  updater->Ready();

  auto acceptor = openListener(runtime.Context());
  if (!acceptor) {
    logs::Println(acceptor.error().Text());
    return;
  }
  error_code ec;
  const auto port = acceptor->local_endpoint(ec).port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  StdoutWrite(proxyInfo(**key, address));
  if (core::IsDevelopment()) logs::Println("start proxy:", address);
  watch(runtime.Context().get_executor());

  net::co_spawn(runtime.Context(), listen(std::move(*acceptor)), [&runtime](std::exception_ptr e) {
    ReportEscape(e);
    runtime.Stop();
  });
  runtime.Run();
  sharedWarmTunnels.Stop();
}

awaitable<void> Proxy::listen(tcp::acceptor acceptor) {
  for (;;) {
    tcp::socket conn(net::make_strand(acceptor.get_executor()));
    auto [ec] = co_await acceptor.async_accept(conn, use_nothrow);
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::no_memory || ec == net::error::connection_aborted ||
        ec == boost::system::errc::too_many_files_open_in_system) {
      // Running out of descriptors or memory for a moment must not end the
      // proxy and every connection it carries: wait and accept again.
      logs::Println("accept: " + ec.message());
      net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    if (ec) co_return;
    error_code ignored;
    conn.set_option(tcp::no_delay(true), ignored);
    auto executor = conn.get_executor();
    net::co_spawn(executor, listenConn(std::move(conn)), ReportEscape);
  }
}

awaitable<void> Proxy::listenConn(tcp::socket conn) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  // Only the head is read here; the body, of any length, is relayed as bytes.
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(conn, buffer, parser, use_nothrow);
  if (ec) {
    closeSocket(conn);
    co_return;
  }
  Request request = parser.release();
  request.erase("Proxy-Connection");
  // Bytes read behind the head belong to the body or the tunnel.
  std::string readAhead = boost::beast::buffers_to_string(buffer.data());
  buffer.clear();
  buffer.shrink_to_fit();
  if (request.method_string() == "CONNECT") {
    co_await handleConnect(std::move(conn), std::move(request), std::move(readAhead));
  } else {
    co_await handleHTTP(std::move(conn), std::move(request), std::move(readAhead));
  }
}

awaitable<void> Proxy::handleConnect(tcp::socket conn, Request request, std::string readAhead) {
  auto dest = co_await destinationOf(conn, true, request.target());
  if (!dest) co_return;
  const std::string reply = protocolText(request.version()) + " 200 OK\r\n\r\n";

  if (auto covering = ruleForDomain(dest->host)) {
    auto rule = tunnelRule(*covering, dest->host, dest->port);
    // The client hears back before any gateway is contacted.
    co_await net::async_write(conn, net::buffer(reply), use_nothrow);
    auto app = std::make_shared<AppConn>(std::move(conn), std::move(rule), encryptMethod,
                                         std::string(), std::move(readAhead));
    co_await app->Start();
    co_return;
  }

  co_await relayDirect(conn, dest->target.address, reply, std::move(readAhead), false);
}

awaitable<void> Proxy::handleHTTP(tcp::socket conn, Request request, std::string readAhead) {
  auto dest = co_await destinationOf(conn, false, request.target());
  if (!dest) co_return;
  // The head in origin form, then whatever of the body came with it; the
  // rest of the body follows as the relay copies the client's bytes.
  std::string head =
      originFormHead(request.method_string(), dest->target, request.base(), request.version());
  const bool upgrade = asksUpgrade(request.base());
  head += readAhead;
  readAhead = std::string();

  if (auto covering = ruleForDomain(dest->host)) {
    auto rule = tunnelRule(*covering, dest->host, dest->port);
    auto app =
        std::make_shared<AppConn>(std::move(conn), std::move(rule), encryptMethod, std::move(head));
    app->ServeRequest(upgrade);
    co_await app->Start();
    co_return;
  }

  co_await relayDirect(conn, dest->target.address, std::string(), std::move(head), upgrade);
}

}  // namespace ostrel::proxies
