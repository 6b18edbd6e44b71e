// The test origin over loopback: its routes on one kept-alive connection,
// and the raw echo mode.
#include "internal/testorigin/origin.h"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace ostrel::testorigin {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// A blocking-style client whose every step is bounded in time.
class Client {
 public:
  // Connecting goes through run like the later steps, so a refused connection fails the test with
  // the error's own message.
  explicit Client(const tcp::endpoint& ep) {
    run([&](auto done) { socket_.async_connect(ep, [done](error_code ec) mutable { done(ec); }); });
  }

  // net::buffer only points at the caller's string. That is enough because run does not return
  // while the write is making progress within its time limit.
  void Send(const std::string& bytes) {
    run([&](auto done) {
      net::async_write(socket_, net::buffer(bytes),
                       [done](error_code ec, std::size_t) mutable { done(ec); });
    });
  }

  // A read can take in more bytes than one response holds. The surplus stays in buffer_, a member,
  // and starts the next call's response; ReadBytes and NextReadError read the socket directly and
  // do not see it.
  http::response<http::string_body> ReadResponse() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    run([&](auto done) {
      http::async_read(socket_, buffer_, parser,
                       [done](error_code ec, std::size_t) mutable { done(ec); });
    });
    return parser.release();
  }

  std::string ReadBytes(std::size_t n) {
    // Sized before the read, because async_read completes only when all n bytes are filled or an
    // error, an early eof included, cuts it short.
    std::string out(n, '\0');
    run([&](auto done) {
      net::async_read(socket_, net::buffer(out),
                      [done](error_code ec, std::size_t) mutable { done(ec); });
    });
    return out;
  }

  /// The error of the next read: eof once the origin has closed.
  error_code NextReadError() {
    char c;
    error_code result;
    // An io_context that has run out of work stays stopped, and run_for would return at once
    // without this.
    ioc_.restart();
    socket_.async_read_some(net::buffer(&c, 1), [&](error_code ec, std::size_t) { result = ec; });
    // run_for returns the number of handlers it ran, so 0 means the read did not complete.
    if (ioc_.run_for(5s) == 0) return net::error::timed_out;
    return result;
  }

 private:
  // Starts one asynchronous step and drives ioc_ until it completes. `start` receives the callable
  // that its completion handler must call with the error code.
  template <class Start>
  void run(Start start) {
    // Empty until the handler runs, which tells a step that never finished from one that finished
    // without error.
    std::optional<error_code> result;
    start([&result](error_code ec) { result = ec; });
    ioc_.restart();
    // Returns as soon as no work is left; five seconds is only the upper bound.
    ioc_.run_for(5s);
    ASSERT_TRUE(result.has_value()) << "timed out";
    ASSERT_FALSE(*result) << result->message();
  }

  // Declared before socket_, which is built on it and must be destroyed first.
  net::io_context ioc_;
  tcp::socket socket_{ioc_};
  boost::beast::flat_buffer buffer_;
};

OriginOptions named(const char* name, bool echo = false) {
  OriginOptions o;
  o.name = name;
  o.echo = echo;
  return o;
}

// The order matters: each request can be answered properly only if the one before it was framed
// and consumed to its last byte, and the closing request has to come last.
TEST(Origin, ServesEveryRouteOnOneKeptAliveConnection) {
  Origin origin(named("alpha"));
  ASSERT_TRUE(origin.Start());
  Client c(origin.Endpoint());

  c.Send("GET /some/where?q=1 HTTP/1.1\r\nHost: site.test:8080\r\n\r\n");
  auto hello = c.ReadResponse();
  EXPECT_EQ(hello.body(), "hello from alpha: GET /some/where?q=1 host=site.test:8080\n");

  c.Send("GET /bytes/100000 HTTP/1.1\r\nHost: t\r\n\r\n");
  auto bytes = c.ReadResponse();
  EXPECT_EQ(bytes[http::field::content_length], "100000");
  EXPECT_TRUE(bytes.body() == PatternBytes(0, 100000));

  const std::string body(300000, 'u');
  c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n" + body);
  EXPECT_EQ(c.ReadResponse().body(), "300000\n");

  // Two chunks of 3 and 2 bytes: the count is 5, without the chunk framing.
  c.Send(
      "PUT /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body(), "5\n");

  c.Send("GET /echo-headers HTTP/1.1\r\nHost: t\r\nX-Probe: one\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body(),
            "GET /echo-headers HTTP/1.1\r\nHost: t\r\nX-Probe: one\r\n\r\n");

  // A count that is not a number gets an error response but keeps the connection, since the next
  // request uses it too.
  c.Send("GET /bytes/lots HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().result(), http::status::bad_request);

  c.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto last = c.ReadResponse();
  EXPECT_EQ(last.body(), "hello from alpha: GET / host=t\n");
  EXPECT_EQ(c.NextReadError(), net::error::eof);
}

TEST(Origin, EchoModeReturnsBytesUnchanged) {
  Origin origin(named("echo", true));
  ASSERT_TRUE(origin.Start());
  Client c(origin.Endpoint());
  std::string sent;
  // 7 shares no factor with 256, so every run of 256 steps produces each byte value once, zero and
  // line breaks included.
  for (int i = 0; i < 100000; ++i) sent.push_back(static_cast<char>(i * 7));
  c.Send(sent);
  EXPECT_TRUE(c.ReadBytes(sent.size()) == sent);
}

// Covers both spellings of an option, then a non-loopback address, a thread count of zero, a
// missing value and an unknown option.
TEST(OriginArgs, ParsesAndRefuses) {
  auto o =
      ParseOriginArgs({"--listen", "127.0.0.1:8081", "--name=one", "--echo", "--threads", "3"});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->listen.port(), 8081);
  EXPECT_EQ(o->name, "one");
  EXPECT_TRUE(o->echo);
  EXPECT_EQ(o->threads, 3);
  EXPECT_FALSE(ParseOriginArgs({"--listen", "0.0.0.0:80"}));
  EXPECT_FALSE(ParseOriginArgs({"--threads", "0"}));
  EXPECT_FALSE(ParseOriginArgs({"--name"}));
  EXPECT_FALSE(ParseOriginArgs({"--bogus"}));
}

}  // namespace
}  // namespace ostrel::testorigin
