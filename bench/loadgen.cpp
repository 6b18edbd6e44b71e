// ostrel-loadgen: the benchmark's client. Talks HTTP/1.1 to an origin, either
// directly or through the proxy (CONNECT tunnel), and reports figures on
// standard output as "key value" lines.
//
//   ostrel-loadgen down  [--proxy P] --target H:P --bytes N
//   ostrel-loadgen up    [--proxy P] --target H:P --bytes N
//   ostrel-loadgen seq   [--proxy P] --target H:P --count N
//   ostrel-loadgen hold  [--proxy P] --target H:P --count N [--parallel K] [--limit-ms L]
//   ostrel-loadgen burst [--proxy P] --target H:P --count N [--parallel K] [--gap-ms G]
//   ostrel-loadgen wave  [--proxy P] --target H:P --parallel K --limit-ms L
//   ostrel-loadgen until-closed [--proxy P] --target H:P --bytes N [--limit-ms L]
//
// --socks5 P in place of --proxy P goes through a SOCKS5 proxy (no
// authentication) instead of a CONNECT tunnel.
//
// "hold" opens N tunnels (at most K being set up at once), makes one request
// on each, keeps them all open, prints "held <ok>" and "failed <n>" (with
// --limit-ms, a tunnel not answered within L ms counts as failed) and waits
// until its standard input ends.
//
// "burst" makes N rounds, G ms apart (none by default); in each it opens K
// new connections at once, makes one request on each and takes the time
// until all K are answered.
//
// "wave" opens K new connections at once and makes one request on each, each
// request (connection and tunnel set-up included) given up after L ms. It
// prints "start_at_ms" (the system clock, in ms, when the wave started), one
// line per request in the order they finished, "request I answered MS" or
// "request I failed MS WHY" (MS from the wave's start), then "answered N",
// "failed N", "all_ms" (until the last one was answered or given up) and
// "slowest_ms" (the slowest answered one; "none" when none was answered).
//
// "until-closed" downloads /bytes/N through one new connection, reading as
// fast as the data comes, and waits for the connection to end. It prints
// "receiving" once the first body bytes are in, then, when the connection
// ends (or L ms after the start, or once all N bytes are in), "ended_at_ms"
// (the system clock, in ms), "bytes" (body bytes received) and "end" (eof,
// error WHAT, limit or complete). A link cut under the download shows when
// the path gives the client up: the system clock lets a script subtract the
// moment it cut the link.
#include "ground/errors/error.h"
#include "support/core/net.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string mode, proxy, target;
  bool socks5 = false;
  std::uint64_t bytes = 0;
  int count = 0;
  int parallel = 200;
  int gapMs = 0;
  int limitMs = 0;
};

tcp::endpoint endpointOf(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  return {net::ip::make_address(hostPort.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1)))};
}

std::string hostOf(const std::string& target) { return target; }

// Milliseconds of the system clock: comparable with `date +%s%3N`.
long long wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Connects `s` to the origin, through a CONNECT tunnel when a proxy is given.
awaitable<void> connectThrough(tcp::socket& s, const Options& o, std::string& leftover) {
  const bool viaProxy = !o.proxy.empty();
  co_await s.async_connect(endpointOf(viaProxy ? o.proxy : o.target), net::use_awaitable);
  s.set_option(tcp::no_delay(true));
  if (viaProxy && o.socks5) {
    const auto colon = o.target.rfind(':');
    const std::string host = o.target.substr(0, colon);
    const auto port = static_cast<unsigned short>(std::stoi(o.target.substr(colon + 1)));
    std::array<unsigned char, 2> choice{};
    const unsigned char hello[] = {5, 1, 0};
    co_await net::async_write(s, net::buffer(hello), net::use_awaitable);
    co_await net::async_read(s, net::buffer(choice), net::use_awaitable);
    if (choice[0] != 5 || choice[1] != 0) throw std::runtime_error("SOCKS5 method refused");
    std::string req = {5, 1, 0};
    error_code bad;
    const auto addr = net::ip::make_address_v4(host, bad);
    if (!bad) {
      req += '\x01';
      for (auto b : addr.to_bytes()) req += static_cast<char>(b);
    } else {
      req += '\x03';
      req += static_cast<char>(host.size());
      req += host;
    }
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xFF);
    co_await net::async_write(s, net::buffer(req), net::use_awaitable);
    std::array<unsigned char, 5> head{};
    co_await net::async_read(s, net::buffer(head), net::use_awaitable);
    if (head[1] != 0) throw std::runtime_error("SOCKS5 connect refused");
    // The bound address: its fifth byte is already read.
    std::size_t rest = head[3] == 1 ? 4 + 2 - 1 : head[3] == 4 ? 16 + 2 - 1 : head[4] + 2;
    std::vector<char> skip(rest);
    co_await net::async_read(s, net::buffer(skip), net::use_awaitable);
  } else if (viaProxy) {
    std::string req = "CONNECT " + o.target + " HTTP/1.1\r\nHost: " + o.target + "\r\n\r\n";
    co_await net::async_write(s, net::buffer(req), net::use_awaitable);
    std::string buf;
    auto n =
        co_await net::async_read_until(s, net::dynamic_buffer(buf), "\r\n\r\n", net::use_awaitable);
    if (buf.compare(0, 7, "HTTP/1.") != 0 || buf.compare(8, 5, " 200 ") != 0)
      throw std::runtime_error("CONNECT refused");
    leftover = buf.substr(n);
  }
}

awaitable<tcp::socket> open(const Options& o, std::string& leftover) {
  auto ex = co_await net::this_coro::executor;
  tcp::socket s(ex);
  co_await connectThrough(s, o, leftover);
  co_return s;
}

// Reads one response with a Content-Length body; returns the body size.
awaitable<std::uint64_t> readResponse(tcp::socket& s, std::string& buf, bool keepBody = false) {
  auto n =
      co_await net::async_read_until(s, net::dynamic_buffer(buf), "\r\n\r\n", net::use_awaitable);
  std::string head = buf.substr(0, n);
  buf.erase(0, n);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto pos = lower.find("content-length:");
  if (pos == std::string::npos) throw std::runtime_error("no content-length");
  std::uint64_t length = std::stoull(head.substr(pos + 15));
  std::uint64_t got = std::min<std::uint64_t>(length, buf.size());
  buf.erase(0, got);
  std::vector<char> chunk(256 * 1024);
  while (got < length) {
    auto [ec, r] = co_await s.async_read_some(
        net::buffer(chunk.data(), std::min<std::uint64_t>(chunk.size(), length - got)),
        use_nothrow);
    if (ec) throw std::runtime_error("body: " + ec.message());
    got += r;
  }
  (void)keepBody;
  co_return length;
}

awaitable<void> down(Options o) {
  std::string buf;
  auto s = co_await open(o, buf);
  auto start = Clock::now();
  std::string req = "GET /bytes/" + std::to_string(o.bytes) +
                    " HTTP/1.1\r\nHost: " + hostOf(o.target) + "\r\nConnection: close\r\n\r\n";
  co_await net::async_write(s, net::buffer(req), net::use_awaitable);
  auto got = co_await readResponse(s, buf);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("bytes %llu\nseconds %.6f\nMBps %.1f\n", static_cast<unsigned long long>(got), secs,
              got / secs / 1e6);
}

awaitable<void> up(Options o) {
  std::string buf;
  auto s = co_await open(o, buf);
  auto start = Clock::now();
  std::string req = "POST /upload HTTP/1.1\r\nHost: " + hostOf(o.target) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(o.bytes) +
                    "\r\n\r\n";
  co_await net::async_write(s, net::buffer(req), net::use_awaitable);
  std::vector<char> chunk(256 * 1024, 'u');
  std::uint64_t sent = 0;
  while (sent < o.bytes) {
    auto n = std::min<std::uint64_t>(chunk.size(), o.bytes - sent);
    co_await net::async_write(s, net::buffer(chunk.data(), n), net::use_awaitable);
    sent += n;
  }
  co_await readResponse(s, buf);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("bytes %llu\nseconds %.6f\nMBps %.1f\n", static_cast<unsigned long long>(sent), secs,
              sent / secs / 1e6);
}

// One request on a new connection.
awaitable<void> newConnectionRequest(const Options& o) {
  std::string buf;
  auto s = co_await open(o, buf);
  std::string req = "GET / HTTP/1.1\r\nHost: " + hostOf(o.target) + "\r\nConnection: close\r\n\r\n";
  co_await net::async_write(s, net::buffer(req), net::use_awaitable);
  co_await readResponse(s, buf);
}

void printTimes(int count, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf("requests %d\nmedian_ms %.3f\nmean_ms %.3f\np90_ms %.3f\n", count, ms[ms.size() / 2],
              sum / ms.size(), ms[ms.size() * 9 / 10]);
}

awaitable<void> seq(Options o) {
  std::vector<double> ms;
  for (int i = 0; i < o.count; ++i) {
    auto start = Clock::now();
    co_await newConnectionRequest(o);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  printTimes(o.count, std::move(ms));
}

awaitable<void> burst(Options o) {
  auto ex = co_await net::this_coro::executor;
  std::vector<double> ms;
  net::steady_timer done(ex);  // cancelled by the last answer of a round
  for (int i = 0; i < o.count; ++i) {
    if (i > 0 && o.gapMs > 0) {
      net::steady_timer gap(ex, std::chrono::milliseconds(o.gapMs));
      co_await gap.async_wait(use_nothrow);
    }
    auto start = Clock::now();
    int active = o.parallel, failed = 0;
    for (int k = 0; k < o.parallel; ++k)
      net::co_spawn(ex, newConnectionRequest(o), [&](std::exception_ptr e) {
        if (e) ++failed;
        if (--active == 0) done.cancel();
      });
    while (active > 0) {
      done.expires_at(Clock::time_point::max());
      co_await done.async_wait(use_nothrow);
    }
    if (failed) throw std::runtime_error(std::to_string(failed) + " requests of a burst failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  printTimes(o.count, std::move(ms));
}

// A connection whose socket is closed when its limit passes first.
struct Bounded {
  explicit Bounded(net::any_io_executor ex) : socket(ex), limit(ex) {}
  tcp::socket socket;
  net::steady_timer limit;
  bool expired = false;
};

// Starts `b`'s limit of `ms` milliseconds; the caller cancels it once done.
void arm(const std::shared_ptr<Bounded>& b, int ms) {
  b->limit.expires_after(std::chrono::milliseconds(ms));
  b->limit.async_wait([b](error_code ec) {
    if (ec) return;
    b->expired = true;
    CloseSocket(b->socket);
  });
}

awaitable<void> boundedRequest(const Options& o, std::shared_ptr<Bounded> b) {
  arm(b, o.limitMs);
  try {
    std::string buf;
    co_await connectThrough(b->socket, o, buf);
    std::string req =
        "GET / HTTP/1.1\r\nHost: " + hostOf(o.target) + "\r\nConnection: close\r\n\r\n";
    co_await net::async_write(b->socket, net::buffer(req), net::use_awaitable);
    co_await readResponse(b->socket, buf);
  } catch (const boost::system::system_error& e) {
    b->limit.cancel();
    throw std::runtime_error(b->expired ? "limit" : e.code().message());
  } catch (...) {
    b->limit.cancel();
    if (b->expired) throw std::runtime_error("limit");
    throw;
  }
  b->limit.cancel();
  CloseSocket(b->socket);
}

awaitable<void> wave(Options o) {
  if (o.parallel <= 0 || o.limitMs <= 0)
    throw std::runtime_error("wave needs --parallel and --limit-ms");
  auto ex = co_await net::this_coro::executor;
  net::steady_timer done(ex);  // cancelled by the last request to finish
  std::printf("start_at_ms %lld\n", wallMs());
  const auto start = Clock::now();
  int active = o.parallel, answered = 0, failed = 0;
  double allMs = 0, slowestMs = -1;
  for (int k = 0; k < o.parallel; ++k) {
    net::co_spawn(
        ex, boundedRequest(o, std::make_shared<Bounded>(ex)), [&, k](std::exception_ptr e) {
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          allMs = ms;
          if (e) {
            ++failed;
            std::string why;
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& x) {
              why = x.what();
            }
            std::replace(why.begin(), why.end(), ' ', '_');
            std::printf("request %d failed %.3f %s\n", k, ms, why.c_str());
          } else {
            ++answered;
            slowestMs = std::max(slowestMs, ms);
            std::printf("request %d answered %.3f\n", k, ms);
          }
          if (--active == 0) done.cancel();
        });
  }
  while (active > 0) {
    done.expires_at(Clock::time_point::max());
    co_await done.async_wait(use_nothrow);
  }
  std::printf("answered %d\nfailed %d\nall_ms %.3f\n", answered, failed, allMs);
  if (slowestMs < 0)
    std::printf("slowest_ms none\n");
  else
    std::printf("slowest_ms %.3f\n", slowestMs);
}

awaitable<void> untilClosed(Options o) {
  auto ex = co_await net::this_coro::executor;
  auto b = std::make_shared<Bounded>(ex);
  if (o.limitMs > 0) arm(b, o.limitMs);
  std::string buf;
  try {
    co_await connectThrough(b->socket, o, buf);
    std::string req = "GET /bytes/" + std::to_string(o.bytes) +
                      " HTTP/1.1\r\nHost: " + hostOf(o.target) + "\r\nConnection: close\r\n\r\n";
    co_await net::async_write(b->socket, net::buffer(req), net::use_awaitable);
    auto n = co_await net::async_read_until(b->socket, net::dynamic_buffer(buf), "\r\n\r\n",
                                            net::use_awaitable);
    buf.erase(0, n);
  } catch (const boost::system::system_error& e) {
    b->limit.cancel();
    throw std::runtime_error(b->expired ? "limit passed before the body"
                                        : "before the body: " + e.code().message());
  }
  std::uint64_t got = buf.size();
  bool told = false;
  auto tell = [&] {
    if (told || got == 0) return;
    told = true;
    std::printf("receiving\n");
    std::fflush(stdout);
  };
  tell();
  std::string end = "complete";
  std::vector<char> chunk(256 * 1024);
  while (got < o.bytes) {
    auto [ec, r] = co_await b->socket.async_read_some(net::buffer(chunk), use_nothrow);
    got += r;
    tell();
    if (ec) {
      end = b->expired ? "limit" : ec == net::error::eof ? "eof" : "error " + ec.message();
      break;
    }
  }
  const long long at = wallMs();
  b->limit.cancel();
  std::printf("ended_at_ms %lld\nbytes %llu\nend %s\n", at, static_cast<unsigned long long>(got),
              end.c_str());
}

struct Held {
  std::vector<tcp::socket> sockets;
  int ok = 0, failed = 0, active = 0;
};

awaitable<void> holdOne(Options o, std::shared_ptr<Held> held) {
  auto b = std::make_shared<Bounded>(co_await net::this_coro::executor);
  // A tunnel not answered by then is not held (the path is at a limit of its
  // own and keeps retrying, say).
  if (o.limitMs > 0) arm(b, o.limitMs);
  try {
    std::string buf;
    co_await connectThrough(b->socket, o, buf);
    std::string req = "GET / HTTP/1.1\r\nHost: " + hostOf(o.target) + "\r\n\r\n";
    co_await net::async_write(b->socket, net::buffer(req), net::use_awaitable);
    co_await readResponse(b->socket, buf);
    b->limit.cancel();
    held->sockets.push_back(std::move(b->socket));
    ++held->ok;
  } catch (const std::exception& e) {
    b->limit.cancel();
    if (held->failed++ < 5) std::fprintf(stderr, "hold: %s\n", b->expired ? "limit" : e.what());
  }
  --held->active;
}

awaitable<void> hold(Options o) {
  auto ex = co_await net::this_coro::executor;
  auto held = std::make_shared<Held>();
  held->sockets.reserve(o.count);
  net::steady_timer pause(ex);
  for (int i = 0; i < o.count; ++i) {
    while (held->active >= o.parallel) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(use_nothrow);
    }
    ++held->active;
    net::co_spawn(ex, holdOne(o, held), net::detached);
  }
  while (held->active > 0) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(use_nothrow);
  }
  std::printf("held %d\nfailed %d\n", held->ok, held->failed);
  std::fflush(stdout);
  // Keep every tunnel open until standard input ends.
  net::posix::stream_descriptor in(ex, ::dup(0));
  char c;
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(net::buffer(&c, 1), use_nothrow);
    if (ec) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: ostrel-loadgen down|up|seq|hold|burst|wave|until-closed [--proxy H:P] "
                 "--target H:P ...\n");
    return 2;
  }
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--proxy" || k == "--socks5") {
      o.proxy = v;
      o.socks5 = k == "--socks5";
    } else if (k == "--target")
      o.target = v;
    else if (k == "--bytes")
      o.bytes = std::stoull(v);
    else if (k == "--count")
      o.count = std::stoi(v);
    else if (k == "--parallel")
      o.parallel = std::stoi(v);
    else if (k == "--gap-ms")
      o.gapMs = std::stoi(v);
    else if (k == "--limit-ms")
      o.limitMs = std::stoi(v);
  }
  net::io_context ioc(1);
  int status = 0;
  auto body = [&]() -> awaitable<void> {
    if (o.mode == "down")
      co_await down(o);
    else if (o.mode == "up")
      co_await up(o);
    else if (o.mode == "seq")
      co_await seq(o);
    else if (o.mode == "hold")
      co_await hold(o);
    else if (o.mode == "burst")
      co_await burst(o);
    else if (o.mode == "wave")
      co_await wave(o);
    else if (o.mode == "until-closed")
      co_await untilClosed(o);
    else
      throw std::runtime_error("unknown mode " + o.mode);
  };
  net::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "loadgen: %s\n", x.what());
      }
      status = 1;
    }
  });
  ioc.run();
  return status;
}
