// ostrel-delay-relay: a link with a one-way delay, for the benchmark on a
// link (bench/run-bench.sh --link). It accepts connections on one address and
// relays each to another, every byte held DELAY in each direction:
//   - the connection's start: the connection to the far side is made CONNECT
//     after the accept (default 3 x DELAY: a TCP handshake across the link
//     is a SYN, a SYN-ACK and an ACK, so a server sees a new connection, and
//     the first bytes the client sent on it, a round trip and a half after
//     the client's connect; the client's own connect succeeds at once, and
//     what it sends waits for the far side);
//   - each chunk read on one side is written to the other DELAY after it
//     arrived, in order;
//   - an end of stream (half-close) goes on DELAY after it arrived; an error
//     closes the other side DELAY after it happened; a far side that refuses
//     the connection closes the client's at CONNECT (its connect had
//     succeeded).
// At most kQueueLimit bytes wait in each direction: beyond that the relay
// stops reading that side until the queue drains.
//
//   ostrel-delay-relay --listen H:P --to H:P --delay-ms D [--connect-ms C]
//
// It prints "listening H:P" (the bound address; port 0 picks a free one) and
// runs until it is killed.
#include "ground/errors/error.h"
#include "support/core/net.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kQueueLimit = 1 << 20;
constexpr std::size_t kReadSize = 64 * 1024;

tcp::endpoint endpointOf(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  return {net::ip::make_address(hostPort.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1)))};
}

// What one direction carries: data, then an end of stream or an error.
struct Chunk {
  enum Kind { Data, End, Error };
  Clock::time_point due;
  Kind kind = Data;
  std::vector<char> bytes;
};

// One direction's queue. The reader and the writer run on the same thread;
// each waits on a timer that the other cancels to wake it.
struct Pipe {
  explicit Pipe(net::any_io_executor ex) : dataReady(ex), spaceFree(ex), due(ex) {}
  std::deque<Chunk> queue;
  std::size_t queued = 0;
  net::steady_timer dataReady, spaceFree, due;

  void push(Chunk c) {
    queued += c.bytes.size();
    queue.push_back(std::move(c));
    dataReady.cancel();
  }
};

awaitable<void> sleepOn(net::steady_timer& t) {
  t.expires_at(Clock::time_point::max());
  co_await t.async_wait(use_nothrow);
}

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket client, tcp::endpoint to, Clock::duration delay,
             Clock::duration connectDelay)
      : client(std::move(client)),
        upstream(this->client.get_executor()),
        target(to),
        delay(delay),
        connectDelay(connectDelay),
        up(this->client.get_executor()),
        down(this->client.get_executor()) {}

  tcp::socket client, upstream;
  tcp::endpoint target;
  Clock::duration delay, connectDelay;
  Pipe up, down;  // client -> upstream, upstream -> client

  void abort() {
    error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
    for (Pipe* p : {&up, &down}) {
      p->dataReady.cancel();
      p->spaceFree.cancel();
      p->due.cancel();
    }
  }

  awaitable<void> read(tcp::socket& from, Pipe& pipe, std::shared_ptr<Connection> /*keepAlive*/) {
    std::vector<char> scratch(kReadSize);
    for (;;) {
      while (pipe.queued >= kQueueLimit && from.is_open()) co_await sleepOn(pipe.spaceFree);
      auto [ec, n] = co_await from.async_read_some(net::buffer(scratch), use_nothrow);
      Chunk c{Clock::now() + delay};
      if (ec) {
        c.kind = ec == net::error::eof ? Chunk::End : Chunk::Error;
        pipe.push(std::move(c));
        co_return;
      }
      c.bytes.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
      pipe.push(std::move(c));
    }
  }

  awaitable<void> write(tcp::socket& to, Pipe& pipe, std::shared_ptr<Connection> /*keepAlive*/) {
    for (;;) {
      while (pipe.queue.empty()) {
        if (!to.is_open()) co_return;
        co_await sleepOn(pipe.dataReady);
      }
      Chunk c = std::move(pipe.queue.front());
      pipe.queue.pop_front();
      pipe.queued -= c.bytes.size();
      pipe.spaceFree.cancel();
      pipe.due.expires_at(c.due);
      co_await pipe.due.async_wait(use_nothrow);
      if (!to.is_open()) co_return;
      error_code ec;
      switch (c.kind) {
        case Chunk::Data:
          std::tie(ec, std::ignore) =
              co_await net::async_write(to, net::buffer(c.bytes), use_nothrow);
          if (ec) {
            abort();
            co_return;
          }
          break;
        case Chunk::End:
          to.shutdown(tcp::socket::shutdown_send, ec);
          co_return;
        case Chunk::Error:
          abort();
          co_return;
      }
    }
  }

  awaitable<void> run() {
    auto self = shared_from_this();
    auto ex = client.get_executor();
    client.set_option(tcp::no_delay(true));
    net::co_spawn(ex, read(client, up, self), net::detached);
    // The far side sees the connection once the handshake would have
    // crossed the link.
    net::steady_timer start(ex, connectDelay);
    co_await start.async_wait(use_nothrow);
    auto [ec] = co_await upstream.async_connect(target, use_nothrow);
    if (ec) {
      abort();
      co_return;
    }
    upstream.set_option(tcp::no_delay(true), ec);
    net::co_spawn(ex, write(upstream, up, self), net::detached);
    net::co_spawn(ex, read(upstream, down, self), net::detached);
    net::co_spawn(ex, write(client, down, self), net::detached);
  }
};

awaitable<void> serve(tcp::acceptor& acceptor, tcp::endpoint to, Clock::duration delay,
                      Clock::duration connectDelay) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(use_nothrow);
    if (ec) continue;
    auto c = std::make_shared<Connection>(std::move(s), to, delay, connectDelay);
    net::co_spawn(acceptor.get_executor(), c->run(), net::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, to;
  int delayMs = 25;
  int connectMs = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--listen")
      listen = v;
    else if (k == "--to")
      to = v;
    else if (k == "--delay-ms")
      delayMs = std::stoi(v);
    else if (k == "--connect-ms")
      connectMs = std::stoi(v);
  }
  if (listen.empty() || to.empty()) {
    std::fprintf(
        stderr,
        "usage: ostrel-delay-relay --listen H:P --to H:P [--delay-ms D] [--connect-ms C]\n");
    return 2;
  }
  net::io_context ioc(1);
  tcp::acceptor acceptor(ioc, endpointOf(listen));
  const auto bound = acceptor.local_endpoint();
  std::printf("listening %s:%u\n", bound.address().to_string().c_str(), bound.port());
  std::fflush(stdout);
  if (connectMs < 0) connectMs = 3 * delayMs;
  net::co_spawn(ioc,
                serve(acceptor, endpointOf(to), std::chrono::milliseconds(delayMs),
                      std::chrono::milliseconds(connectMs)),
                net::detached);
  ioc.run();
  return 0;
}
