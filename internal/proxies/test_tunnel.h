// A client of the proxy whose accepted end a new tunnel carries: the tunnel
// tests' one way of starting a tunnel (included by *_posix_test.cpp only: the
// client is a Linux test helper).
#pragma once

#include "internal/proxies/conn_app.h"
#include "support/logs/escape.h"
#include "support/netio/runtime.h"
#include "tests/support/net_client.h"

#include <memory>
#include <string>
#include <utility>

namespace ostrel::proxies {

/// Connects a client to a loopback listener and hands the accepted end, on
/// a strand of `runtime`, to RunTunnel under `rule` and `method`; returns the
/// client's end.
inline std::unique_ptr<testing::Client> StartTunnel(netio::Runtime& runtime,
                                                    wire::UserDomainRule rule, std::string method) {
  tcp::acceptor acceptor(runtime.Context(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto client = std::make_unique<testing::Client>(acceptor.local_endpoint().port());
  tcp::socket accepted(net::make_strand(runtime.Context()));
  acceptor.accept(accepted);
  net::co_spawn(
      runtime.Context(),
      [s = std::move(accepted), r = std::move(rule), m = std::move(method)]() mutable {
        return RunTunnel(std::move(s), TunnelRequest{.rule = std::move(r), .methodName = m});
      },
      ReportEscape);
  return client;
}

}  // namespace ostrel::proxies
