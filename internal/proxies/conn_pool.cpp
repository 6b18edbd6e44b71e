#include "internal/proxies/conn_pool.h"

#include "internal/proxies/debug.h"
#include "internal/proxies/errors.h"
#include "support/logs/escape.h"
#include "support/rands/int.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <optional>
#include <vector>

namespace ostrel::proxies {

ConnPool sharedConnPool;

ConnPool NewConnPool() { return ConnPool(); }

bool ConnPool::HasAddress() const noexcept {
  return std::any_of(addrs_.begin(), addrs_.end(), [](const auto& g) { return !g.empty(); });
}

namespace {

// One call's shared state. Every probe runs on the caller's strand, so the
// state needs no lock.
struct Race {
  explicit Race(net::any_io_executor ex) : wake(ex), stop(ex) {
    stop.expires_at(net::steady_timer::time_point::max());
  }
  net::steady_timer wake;
  // Cancelled when the call returns: the probes still dialling stop then.
  net::steady_timer stop;
  std::optional<tcp::socket> winner;
  bool done = false;
  // Probes still dialling; whether every probe that failed did so for want
  // of this machine's own descriptors or memory, and the last such failure.
  int dialling = 0;
  bool allShort = true;
  std::optional<Error> shortage;
};

awaitable<void> probe(net::any_io_executor ex, std::shared_ptr<Race> race, std::string address,
                      ConnPool::Dial dial) {
  using namespace net::experimental::awaitable_operators;
  if (race->done) co_return;
  auto dialing = dial ? dial(ex, address) : netio::DialTimeout(ex, address, ConnPool::kDialTimeout);
  auto dialed = co_await (std::move(dialing) || race->stop.async_wait(use_nothrow));
  // The call has returned: the dial was cancelled, nobody waits for it.
  if (dialed.index() == 1) co_return;
  auto& sock = std::get<0>(dialed);
  --race->dialling;
  if (!sock) {
    p("[ERROR]ConnPool/Get(): " + sock.error().Text());
    if (IsResourceShortage(sock.error().Code()))
      race->shortage = sock.error();
    else
      race->allShort = false;
    // Every probe failed so: waiting out the limit frees nothing.
    if (race->dialling == 0 && race->allShort && !race->winner) race->wake.cancel();
    co_return;
  }
  if (race->done || race->winner) {
    error_code ignored;
    sock->close(ignored);
    co_return;
  }
  race->winner.emplace(std::move(*sock));
  race->wake.cancel();
}

}  // namespace

awaitable<Result<tcp::socket>> ConnPool::Get(net::any_io_executor ex) const {
  if (addrs_.empty()) co_return Error(make_error_code(Errc::no_gateway_available));
  auto race = std::make_shared<Race>(ex);
  race->wake.expires_after(kWaitLimit);
  for (const auto& group : addrs_) {
    // A group without addresses has nothing to race; it neither fails the
    // call nor ends it early.
    if (group.empty()) continue;
    const auto pick = static_cast<std::size_t>(rands::Int63()) % group.size();
    ++race->dialling;
    net::co_spawn(ex, probe(ex, race, group[pick], dial_), ReportEscape);
  }
  co_await race->wake.async_wait(use_nothrow);
  race->done = true;
  race->stop.cancel();
  if (race->winner) co_return std::move(*race->winner);
  if (race->dialling == 0 && race->allShort && race->shortage) co_return *race->shortage;
  co_return Error(make_error_code(Errc::timeout_to_connect));
}

}  // namespace ostrel::proxies
