#include "internal/proxies/proxy.h"

#include "internal/proxies/conn_app.h"
#include "internal/proxies/conn_pool.h"
#include "internal/proxies/current_key.h"
#include "internal/proxies/direct_relay.h"
#include "internal/proxies/domain_rules.h"
#include "internal/proxies/key_updater.h"
#include "internal/proxies/network_changes.h"
#include "internal/proxies/request_target.h"
#include "internal/proxies/sdk.h"
#include "internal/proxies/stdout.h"
#include "internal/proxies/update_transfers.h"
#include "internal/proxies/warm_tunnels.h"
#include "platform/device.h"
#include "platform/lockfile.h"
#include "platform/sockets.h"
#include "support/core/accept.h"
#include "support/core/json.h"
#include "support/core/root.h"
#include "support/logs/escape.h"
#include "support/logs/logs.h"
#include "support/netio/http_upgrade.h"
#include "support/netio/runtime.h"
#include "support/rands/int.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace ostrel::proxies {

namespace http = boost::beast::http;

namespace {

std::string protocolText(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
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
  const bool development = core::IsDevelopment();
  constexpr std::chrono::milliseconds kDevelopmentPause{100};
  for (int attempt = 0; attempt < Proxy::kListenAttempts; ++attempt) {
    // The development port is one fixed port: an exclusive listener's port
    // stays taken until the connections its predecessor accepted are closed,
    // so a new attempt waits a moment instead of failing 100 times at once.
    // https://learn.microsoft.com/en-us/windows/win32/winsock/using-so-reuseaddr-and-so-exclusiveaddruse
    if (development && attempt > 0) std::this_thread::sleep_for(kDevelopmentPause);
    const auto port = development ? Proxy::kDevelopmentPort
                                  : static_cast<std::uint16_t>(rands::Int(30000, 50000));
    tcp::acceptor acceptor(ioc);
    error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) platform::SetListenAddressExclusive(acceptor, ec);
    if (!ec) acceptor.bind(tcp::endpoint(loopback, port), ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
  }
  return Error("can not start listener");
}

std::string proxyInfo(const wire::UserKey& key, const std::string& address) {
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
    CloseSocket(conn);
    co_return std::nullopt;
  }
  auto hp = netio::SplitHostPort(target->address);
  if (!hp) {
    logs::Println("[handleConnect]invalid addr: " + target->address);
    CloseSocket(conn);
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
    CloseSocket(conn);
    co_return std::nullopt;
  }
  co_return Destination{std::move(*target), std::move(hp->first), std::move(hp->second)};
}

}  // namespace

std::optional<wire::UserDomainRule> Proxy::ruleForDomain(std::string_view host) {
  const wire::UserKeyPtr key = CurrentUserKey();
  if (!key) return std::nullopt;
  return proxies::ruleForDomain(*key, host);
}

void Proxy::watch(net::any_io_executor executor, std::string path) {
  net::co_spawn(net::make_strand(executor), watchLoop(std::move(path)), ReportEscape);
}

void Proxy::Start() {
  auto key = wire::LoadKey();
  if (!key) {
    logs::Println("failed to load key: " + key.error().Text());
    return;
  }
  SetCurrentUserKey(*key);
  // A download or install that a crash cut short leaves its files behind.
  RemoveStaleUpdateFiles(UpdateDirectory());

  netio::Runtime runtime;
  auto updater = std::make_shared<KeyUpdater>(runtime.Context());
  updater->Start();
  {
    auto provider = platform::NewDeviceProvider();
    SDK(*provider).Start();
  }
  sharedWarmTunnels.Start(runtime.Context().get_executor(),
                          static_cast<std::size_t>(std::max(warmTunnels, 0)), sharedConnPool);
  updater->Ready();
  auto networkChanges = std::make_shared<NetworkChanges>(runtime.Context().get_executor(), updater);
  networkChanges->Start();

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
  networkChanges->Stop();
  sharedWarmTunnels.Stop();
}

awaitable<void> Proxy::listen(tcp::acceptor acceptor) {
  const std::function<void(tcp::socket, const tcp::endpoint&)> serve =
      [](tcp::socket conn, const tcp::endpoint& peer) {
        error_code ignored;
        conn.set_option(tcp::no_delay(true), ignored);
        // Reads and writes never block, also the relay's direct reads; set
        // before any wait so the socket is switched once.
        conn.non_blocking(true, ignored);
        auto executor = conn.get_executor();
        net::co_spawn(executor, listenConn(std::move(conn), EndpointText(peer)), ReportEscape);
      };
  // Running out of descriptors or memory for a moment must not end the
  // proxy and every connection it carries: wait and accept again.
  const std::function<void(const error_code&)> report = [](const error_code& ec) {
    logs::Println("accept: " + ec.message());
  };
  co_await core::AcceptLoop(acceptor, serve, report, core::AcceptErrors::PauseOnShortage);
}

awaitable<void> Proxy::listenConn(tcp::socket conn, std::string clientAddr) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  // Only the head is read here; the body, of any length, is relayed as bytes.
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(conn, buffer, parser, use_nothrow);
  if (ec) {
    CloseSocket(conn);
    co_return;
  }
  Request request = parser.release();
  request.erase("Proxy-Connection");
  // Bytes read behind the head belong to the body or the tunnel.
  std::string readAhead = boost::beast::buffers_to_string(buffer.data());
  buffer.clear();
  buffer.shrink_to_fit();
  if (request.method_string() == "CONNECT") {
    co_await handleConnect(std::move(conn), std::move(clientAddr), std::move(request),
                           std::move(readAhead));
  } else {
    co_await handleHTTP(std::move(conn), std::move(clientAddr), std::move(request),
                        std::move(readAhead));
  }
}

awaitable<void> Proxy::handleConnect(tcp::socket conn, std::string clientAddr, Request request,
                                     std::string readAhead) {
  auto dest = co_await destinationOf(conn, true, request.target());
  if (!dest) co_return;
  const std::string reply = protocolText(request.version()) + " 200 OK\r\n\r\n";

  if (auto covering = ruleForDomain(dest->host)) {
    auto rule = tunnelRule(*covering, dest->host, dest->port);
    // The client hears back before any gateway is contacted.
    co_await net::async_write(conn, net::buffer(reply), use_nothrow);
    // Named, not a temporary inside co_await: g++ 12 mishandles such a
    // temporary passed to a coroutine.
    TunnelRequest tunnel{.clientAddr = std::move(clientAddr),
                         .rule = std::move(rule),
                         .methodName = encryptMethod,
                         .earlyData = std::move(readAhead)};
    co_await RunTunnel(std::move(conn), std::move(tunnel));
    co_return;
  }

  co_await relayDirect(conn, dest->target.address, reply, std::move(readAhead), std::nullopt);
}

awaitable<void> Proxy::handleHTTP(tcp::socket conn, std::string clientAddr, Request request,
                                  std::string readAhead) {
  auto dest = co_await destinationOf(conn, false, request.target());
  if (!dest) co_return;
  // The head in origin form, then whatever of the body came with it; the
  // rest of the body follows as the relay copies the client's bytes.
  std::string head =
      originFormHead(request.method_string(), dest->target, request.base(), request.version());
  const bool upgrade = netio::AsksUpgrade(request.base());
  head += readAhead;
  readAhead = std::string();

  if (auto covering = ruleForDomain(dest->host)) {
    auto rule = tunnelRule(*covering, dest->host, dest->port);
    TunnelRequest tunnel{.clientAddr = std::move(clientAddr),
                         .rule = std::move(rule),
                         .methodName = encryptMethod,
                         .initData = std::move(head),
                         .plainRequest = true,
                         .upgrade = upgrade};
    co_await RunTunnel(std::move(conn), std::move(tunnel));
    co_return;
  }

  co_await relayDirect(conn, dest->target.address, std::string(), std::move(head),
                       AnswerGuard(upgrade));
}

}  // namespace ostrel::proxies
