#include "internal/proxies/direct_relay.h"

#include "internal/proxies/conn_pool.h"
#include "internal/proxies/upgrade.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace ostrel::proxies {

namespace {

// Waits until `from` is readable, then reads what is there into a buffer
// taken for that moment and hands each piece to `deliver`, so an idle
// connection holds no buffer. Ends on end of stream (`true`) or on an error
// of either side (`false`); `deliver` returns false to stop.
template <class Deliver>
awaitable<bool> readPieces(tcp::socket& from, Deliver deliver) {
  error_code ec;
  if (!from.non_blocking()) from.non_blocking(true, ec);
  if (ec) co_return false;
  for (;;) {
    // One buffer per wake-up, taken by its first read; the reads that drain
    // the socket after it reuse the buffer.
    std::unique_ptr<char[]> buffer;
    const auto take = [&buffer] {
      if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kRelayBufferSize);
      return net::buffer(buffer.get(), kRelayBufferSize);
    };
    ReadResult r = co_await ReadWhenReadable(from, take);
    for (;;) {
      if (r.n > 0 && !co_await deliver(std::string_view(buffer.get(), r.n))) co_return false;
      if (r.ec == net::error::eof) co_return true;
      if (r.ec) co_return false;
      r.n = from.read_some(take(), r.ec);
      if (r.ec == net::error::would_block || r.ec == net::error::try_again) break;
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
// `guard`, for a plain request, watches the remote's answer (AnswerGuard).
awaitable<void> relay(tcp::socket& client, tcp::socket& remote, AnswerGuard* guard) {
  using namespace net::experimental::awaitable_operators;
  const auto closeBoth = [&] {
    CloseSocket(client);
    CloseSocket(remote);
  };
  auto toRemote = [&](std::string_view data) -> awaitable<bool> {
    // After a declined upgrade the connection carries no second request.
    if (guard && !guard->ClientMayWrite()) co_return false;
    co_return co_await writeAll(remote, data);
  };
  std::string out;
  auto toClient = [&](std::string_view data) -> awaitable<bool> {
    if (!guard || guard->state() != AnswerGuard::State::Waiting)
      co_return co_await writeAll(client, data);
    out.clear();
    guard->FromOrigin(data, out);
    if (out.empty()) co_return true;
    const bool written = co_await writeAll(client, out);
    out = std::string();
    co_return written;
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

}  // namespace

awaitable<void> relayDirect(tcp::socket& conn, const std::string& address, std::string reply,
                            std::string first, std::optional<AnswerGuard> guard) {
  auto remote = co_await netio::DialTimeout(conn.get_executor(), address, kDirectDialTimeout);
  if (!remote) {
    CloseSocket(conn);
    co_return;
  }
  if (!reply.empty()) co_await net::async_write(conn, net::buffer(reply), use_nothrow);
  if (!first.empty()) {
    auto [wec, written] = co_await net::async_write(*remote, net::buffer(first), use_nothrow);
    if (wec) {
      CloseSocket(conn);
      CloseSocket(*remote);
      co_return;
    }
  }
  // A relay may last for hours: it holds no copy of what was already sent.
  reply = std::string();
  first = std::string();
  co_await relay(conn, *remote, guard ? &*guard : nullptr);
}

}  // namespace ostrel::proxies
