// The local proxy server's client connections over loopback, in front of a
// scripted origin, and the start-lock watcher.
#include "internal/proxies/proxy.h"

#include "internal/proxies/conn_pool.h"
#include "internal/proxies/test_fixtures.h"
#include "support/logs/escape.h"
#include "support/logs/logs.h"
#include "support/netio/runtime.h"
#include "tests/support/net_client.h"
#include "tests/support/test_helpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::proxies {
namespace {

namespace http = boost::beast::http;
using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Loopback: the real accept loop in front of a scripted origin.

// A blocking origin server on 127.0.0.1 with a time-out on every wait.
class Origin {
 public:
  // The port is left at zero for the bind, so the system picks a free one, and getsockname reads
  // it back. The socket listens before the constructor returns, so a connection made before Accept
  // waits in the backlog.
  Origin() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Origin() {
    Close();
    ::close(listen_);
  }
  std::uint16_t Port() const { return port_; }

  // Gives up with false after 5 s, so a request that the proxy doesn't pass on fails the test
  // instead of hanging it. The accepted socket gets a 5 s receive time-out, which bounds Read.
  // conn_ is overwritten, so close an earlier connection first.
  bool Accept() {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    timeval tv{5, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return conn_ >= 0;
  }
  // Exactly n bytes, fewer on end of stream or time-out.
  std::string Read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // The cap leaves bytes beyond n in the socket for the next Read: asking for 5 yields "early"
      // even if "ping" has already arrived.
      const ssize_t got = ::recv(conn_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
  // whole test program.
  void Send(const std::string& bytes) { ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void Close() {
    if (conn_ >= 0) ::close(conn_);
    // Keeps the destructor's own Close from closing the same descriptor number twice; by then the
    // number could belong to a socket the proxy opened in this process.
    conn_ = -1;
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
};

class ProxyLoopback : public WithKey {
 protected:
  void SetUp() override {
    WithKey::SetUp();
    savedAddrs_ = sharedConnPool.Addrs();
    sharedConnPool.SetAddrs({});
    useRules({rule("origin.test", {"covered.test"})});
    // The proxy may log from its own threads while the test reads the list, hence the lock. The
    // line is only a view, so its text is copied.
    logs::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logged_.emplace_back(line);
    });
    runtime_ = std::make_unique<netio::Runtime>(2);
    tcp::acceptor acceptor(runtime_->Context(),
                           tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    // Read before the acceptor is moved into the coroutine below. The acceptor is already
    // listening, so a client can connect even before the loop first runs.
    port_ = acceptor.local_endpoint().port();
    net::co_spawn(runtime_->Context(), Proxy::listen(std::move(acceptor)), ReportEscape);
    runtime_->RunInBackground();
  }
  void TearDown() override {
    // Every thread of the proxy is gone before the log sink is.
    runtime_.reset();
    logs::SetSinkForTest({});
    // The pool is shared by the whole process, so later tests would otherwise find it empty.
    sharedConnPool.SetAddrs(savedAddrs_);
    WithKey::TearDown();
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(mu_);
    return logged_;
  }

  // Declared ahead of mu_ and logged_, so implicit destruction would come after theirs, while the
  // sink still uses them. TearDown therefore resets it explicitly.
  std::unique_ptr<netio::Runtime> runtime_;
  std::uint16_t port_ = 0;

 private:
  ConnPool::Groups savedAddrs_;
  std::mutex mu_;
  std::vector<std::string> logged_;
};

TEST_F(ProxyLoopback, ConnectRelaysBothWaysWithEarlyBytesFirst) {
  Origin origin;
  testing::Client client(port_);
  const std::string target = "127.0.0.1:" + std::to_string(origin.Port());
  // Head and "early" go out in one write, so the proxy may read them together; the bytes behind
  // the head must still reach the origin, and before "ping".
  ASSERT_TRUE(client.SendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                             "\r\nProxy-Connection: keep-alive\r\n\r\nearly"));
  ASSERT_TRUE(origin.Accept());
  EXPECT_EQ(client.ReadHead(), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(origin.Read(5), "early");
  client.SendAll("ping");
  EXPECT_EQ(origin.Read(4), "ping");
  origin.Send("pong");
  EXPECT_EQ(client.ReadExactly(4), "pong");
  // The origin's end closes the client's too.
  origin.Close();
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(ProxyLoopback, PlainRequestGoesInOriginFormWithItsBody) {
  Origin origin;
  testing::Client client(port_);
  const std::string authority = "127.0.0.1:" + std::to_string(origin.Port());
  // Only 5 of the 10 announced body bytes go with the head. The other 5 follow once the origin has
  // the first part, which shows that the proxy relays the body as it comes and does not wait for
  // all of it.
  ASSERT_TRUE(client.SendAll("POST http://" + authority +
                             "/a?b=1 HTTP/1.0\r\n"
                             "Host: other.test\r\n"
                             "Proxy-Connection: keep-alive\r\n"
                             "Connection: keep-alive\r\n"
                             "Content-Length: 10\r\n"
                             "\r\n"
                             "hello"));
  ASSERT_TRUE(origin.Accept());
  // The Host is the URL's authority, not other.test, and the version stays 1.0. Both keep-alive
  // headers are gone, with "Connection: close" at the end.
  const std::string head =
      "POST /a?b=1 HTTP/1.0\r\n"
      "Host: " +
      authority +
      "\r\n"
      "Content-Length: 10\r\n"
      "Connection: close\r\n"
      "\r\n";
  EXPECT_EQ(origin.Read(head.size() + 5), head + "hello");
  client.SendAll("world");
  EXPECT_EQ(origin.Read(5), "world");
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  origin.Send(response);
  origin.Close();
  EXPECT_EQ(client.ReadToEnd(), response);
}

TEST_F(ProxyLoopback, CoveredConnectIsAnsweredBeforeAnyGateway) {
  testing::Client client(port_);
  ASSERT_TRUE(client.SendAll("CONNECT covered.test:443 HTTP/1.1\r\n\r\n"));
  // The pool has no gateways, so the tunnel gives up and closes the client.
  EXPECT_EQ(client.ReadToEnd(), "HTTP/1.1 200 OK\r\n\r\n");
}

TEST_F(ProxyLoopback, RefusedRequestsAreClosedWithoutReply) {
  const std::string closedPort = std::to_string(testing::FreePort());
  struct Case {
    const char* name;
    std::string request;
    std::string log;  // expected log text, or empty for none
  };
  // "[::1]" already holds a ":", so requestTarget adds no default port and the address cannot be
  // split into host and port. Such a request gets a log line, while a failed connection to the
  // closed port is expected to leave none.
  const Case cases[] = {
      {"not http", "HELLO\r\n\r\n", ""},
      {"ipv6 without port", "CONNECT [::1] HTTP/1.1\r\n\r\n", "[handleConnect]invalid addr: [::1]"},
      {"absolute ipv6 without port", "GET http://[::1]/ HTTP/1.1\r\n\r\n",
       "[handleConnect]invalid addr: [::1]"},
      {"nobody listening", "CONNECT 127.0.0.1:" + closedPort + " HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    const std::size_t before = logged().size();
    testing::Client client(port_);
    ASSERT_TRUE(client.SendAll(c.request)) << c.name;
    EXPECT_EQ(client.ReadToEnd(), "") << c.name;
    // Taken after the client has seen the end of its connection, so the proxy has to log a refusal
    // before it closes.
    const auto lines = logged();
    if (c.log.empty()) {
      EXPECT_EQ(lines.size(), before) << c.name;
    } else {
      ASSERT_EQ(lines.size(), before + 1) << c.name;
      EXPECT_NE(lines.back().find(" " + c.log), std::string::npos) << lines.back();
    }
  }
}

TEST(Watch, EndsTheProcessOnceTheLockIsReleased) {
  supporttest::TempDir dir;
  const std::string path = dir.WriteFile("start.lock");
  // The block runs in a child process, since watch ends the process it runs in. Status 0 can come
  // only from the watcher: 2 means the lock was not obtained, 3 that the file went while it was
  // held, 4 that the watcher did not act within 3 s of the release.
  EXPECT_EXIT(
      {
        const int holder = ::open(path.c_str(), O_RDONLY);
        if (holder < 0 || ::flock(holder, LOCK_EX) != 0) std::_Exit(2);
        net::io_context ioc;
        Proxy::watch(ioc.get_executor(), path);
        ioc.run_for(std::chrono::milliseconds(2500));
        // Still running after two ticks: the held file must still be there.
        if (!std::filesystem::exists(path)) std::_Exit(3);
        ::close(holder);
        ioc.run_for(std::chrono::seconds(3));
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace ostrel::proxies
