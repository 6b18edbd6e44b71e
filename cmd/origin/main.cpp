// ostrel-origin: see internal/testorigin/origin.h.
#include "internal/devtools/listener.h"
#include "internal/testorigin/origin.h"
#include "support/startup/init.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

namespace net = boost::asio;
namespace to = ostrel::testorigin;

// The exit status is 2 for arguments that do not parse, 1 when the start fails, and 0 after the
// help text or a stop by signal.
int main(int argc, char** argv) {
  ostrel::startup::InitProcess(argc > 0 ? argv[0] : "");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = to::ParseOriginArgs(args);
  if (!options) {
    std::cerr << "ostrel-origin: " << options.error().Text() << "\n"
              << "Run 'ostrel-origin --help' for the options.\n";
    return 2;
  }
  if (options->help) {
    std::cout << to::kOriginUsage;
    return 0;
  }

  net::io_context signals;
  net::signal_set stop(signals, SIGINT, SIGTERM);
  // The pending wait is what keeps run() from returning at once; the first signal completes it and
  // lets Stop run.
  stop.async_wait([](const boost::system::error_code&, int) {});

  to::Origin origin(*options);
  if (auto started = origin.Start(); !started) {
    std::cerr << "ostrel-origin: " << started.error().Text() << "\n";
    return 1;
  }
  // Printed only after Start has succeeded, and flushed for readers on a pipe.
  std::cout << "listening " << ostrel::devtools::EndpointText(origin.Endpoint()) << std::endl;
  signals.run();
  origin.Stop();
  return 0;
}
