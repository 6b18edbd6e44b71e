// ostrel-gateway: see internal/devgateway/gateway.h.
#include "internal/devgateway/gateway.h"
#include "internal/devgateway/key_store.h"
#include "internal/devgateway/options.h"
#include "platform/memory.h"
#include "support/logs/logs.h"
#include "support/startup/init.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace net = boost::asio;
namespace gw = ostrel::devgateway;

// The exit status is 2 for arguments that do not parse, 1 when a key file or the start fails, and
// 0 after the help text or a stop by signal.
int main(int argc, char** argv) {
  ostrel::platform::KeepBufferMemory();
  ostrel::startup::InitProcess(argc > 0 ? argv[0] : "");
  // With argc at 0 the range is empty instead of starting past its own end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = gw::ParseGatewayArgs(args);
  if (!options) {
    std::cerr << "ostrel-gateway: " << options.error().Text() << "\n"
              << "Run 'ostrel-gateway --help' for the options.\n";
    return 2;
  }
  if (options->help) {
    std::cout << gw::kGatewayUsage;
    return 0;
  }

  auto keys = std::make_shared<gw::KeyStore>();
  for (const auto& path : options->keyFiles) {
    auto key = keys->LoadFile(path);
    if (!key) {
      std::cerr << "ostrel-gateway: " << key.error().Text() << "\n";
      return 1;
    }
    ostrel::logs::Println("[GATEWAY]serving user " + std::to_string((*key)->UserId()) +
                          " (key sum " + (*key)->Sum() + ")");
  }

  // Signals are waited for here, not in the workers.
  net::io_context signals;
  // Registered before Start, so a signal that arrives during start-up is kept and makes run()
  // return at once instead of killing the process.
  net::signal_set stop(signals, SIGINT, SIGTERM);
  // The handler can be empty: this wait is the context's only work, so run() blocks until a signal
  // completes it.
  stop.async_wait([](const boost::system::error_code&, int) {});

  gw::Gateway gateway(*options, keys);
  if (auto started = gateway.Start(); !started) {
    std::cerr << "ostrel-gateway: " << started.error().Text() << "\n";
    return 1;
  }
  if (auto ep = gateway.TunnelEndpoint()) {
    // endl flushes, so a program reading through a pipe gets the line while the gateway runs.
    std::cout << "listening tunnel " << gw::EndpointText(*ep) << std::endl;
  }
  if (auto ep = gateway.ApiEndpoint()) {
    std::cout << "listening api " << gw::EndpointText(*ep) << std::endl;
  }
  signals.run();
  ostrel::logs::Println("[GATEWAY]stopping");
  gateway.Stop();
  return 0;
}
