#include "support/core/accept.h"

#include <boost/asio/steady_timer.hpp>

namespace ostrel::core {

namespace {

bool isShortage(const boost::system::error_code& ec) {
  return IsResourceShortage(ec) || ec == net::error::connection_aborted;
}

}  // namespace

awaitable<void> AcceptLoop(tcp::acceptor& acceptor,
                           std::function<void(tcp::socket, const tcp::endpoint& peer)> serve,
                           std::function<void(const boost::system::error_code&)> onPause,
                           AcceptErrors pauseOn) {
  net::io_context& ioc = static_cast<net::io_context&>(acceptor.get_executor().context());
  for (;;) {
    // Each connection gets a strand: its coroutines never run at once.
    tcp::socket socket(net::make_strand(ioc));
    tcp::endpoint peer;
    auto [ec] = co_await acceptor.async_accept(socket, peer, use_nothrow);
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      if (pauseOn == AcceptErrors::PauseOnShortage && !isShortage(ec)) co_return;
      // Out of descriptors and the like: wait instead of spinning, and keep
      // the connections already served.
      onPause(ec);
      net::steady_timer pause(acceptor.get_executor(), kAcceptPause);
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    serve(std::move(socket), peer);
  }
}

}  // namespace ostrel::core
