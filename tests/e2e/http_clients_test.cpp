// What real HTTP clients send through ostrel-win, on both paths: straight to
// the host (no rule covers it) and through a tunnel (a rule does). Real
// processes on loopback: the proxy, the development gateway and the origin.
#include "tests/e2e/system.h"

#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

enum class Path { Direct, Tunnel };

const char* name(Path p) { return p == Path::Direct ? "direct" : "tunnel"; }

// The origin's authority as a client names it on the given path.
std::string originAt(const System& sys, Path p) {
  return p == Path::Direct ? "127.0.0.1:" + std::to_string(sys.originPort)
                           : Covered(sys.originPort);
}

// The response of one request sent whole; the request asks for no more.
std::string request(const System& sys, Path p, const std::string& method, const std::string& path,
                    const std::string& extraHead = "", const std::string& body = "",
                    const std::string& version = "HTTP/1.1") {
  const std::string host = originAt(sys, p);
  Client c(sys.proxyPort, 60s);
  std::thread writer([&] {
    c.SendAll(method + " http://" + host + path + " " + version + "\r\nHost: " + host + "\r\n" +
              extraHead + "\r\n" + body);
  });
  std::string response = c.ReadToEnd();
  writer.join();
  return response;
}

std::string bodyOf(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

class HttpClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sys_ = new System(); }
  static void TearDownTestSuite() {
    delete sys_;
    sys_ = nullptr;
  }
  static System* sys_;
};
System* HttpClients::sys_ = nullptr;

TEST_F(HttpClients, LargeAndChunkedBodiesArriveByteForByte) {
  const std::string big = RandomBytes(64 * 1024 * 1024, 7);
  const std::string bigSum = std::to_string(big.size()) + " " + platform::Md5Hex(big) + "\n";
  // 8 MiB in chunks of varying size, with a trailer, behind Expect: 100-continue.
  const std::string small = RandomBytes(8 * 1024 * 1024, 8);
  std::string chunked;
  for (std::size_t off = 0, n = 1; off < small.size(); off += n, n = n * 3 % 70001 + 1) {
    n = std::min(n, small.size() - off);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked.append(size).append(small, off, n).append("\r\n");
  }
  chunked += "0\r\nX-Checksum: done\r\n\r\n";
  const std::string smallSum = std::to_string(small.size()) + " " + platform::Md5Hex(small) + "\n";

  for (Path p : {Path::Direct, Path::Tunnel}) {
    EXPECT_EQ(bodyOf(request(*sys_, p, "PUT", "/md5",
                             "Content-Length: " + std::to_string(big.size()) + "\r\n", big)),
              bigSum)
        << name(p);
    EXPECT_EQ(bodyOf(request(*sys_, p, "PUT", "/md5",
                             "Transfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n"
                             "Expect: 100-continue\r\n",
                             chunked)),
              smallSum)
        << name(p);
  }
}

TEST_F(HttpClients, BrowserStyleTargetsReachTheOriginByteForByte) {
  const std::string targets[] = {
      "/css?family=Roboto|Open+Sans&a[]=1&j={%22k%22:1}&c=^x",
      "/a\\b`c?d=\\`",
      "/\xc3\xa9t\xc3\xa9/\xe2\x82\xac?q=\xf0\x9f\x98\x80",
      "/100%?x=%zz&y=%",
  };
  for (Path p : {Path::Direct, Path::Tunnel}) {
    for (const auto& t : targets) {
      // The origin answers with the target it received.
      const std::string response = request(*sys_, p, "GET", t);
      EXPECT_NE(response.find("hello from origin: GET " + t + " host="), std::string::npos)
          << name(p) << " " << t << "\n"
          << response;
    }
  }
}

TEST_F(HttpClients, DeclinedUpgradeCarriesNoSecondRequest) {
  // First host on one path, second on the other, both ways round.
  for (Path first : {Path::Direct, Path::Tunnel}) {
    const Path second = first == Path::Direct ? Path::Tunnel : Path::Direct;
    Client c(sys_->proxyPort);
    const std::string a = originAt(*sys_, first);
    ASSERT_TRUE(c.SendAll("GET http://" + a + "/one HTTP/1.1\r\nHost: " + a +
                          "\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                          "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n"));
    const auto head = c.ReadHead();
    ASSERT_TRUE(head) << name(first);
    EXPECT_NE(head->find("HTTP/1.1 200 OK\r\n"), std::string::npos) << *head;
    // The origin kept the connection; the client is told to close it.
    EXPECT_NE(head->find("\r\nConnection: close\r\n"), std::string::npos) << *head;
    EXPECT_EQ(head->find("keep-alive"), std::string::npos) << *head;
    const auto lengthAt = head->find("Content-Length: ");
    ASSERT_NE(lengthAt, std::string::npos) << *head;
    const std::string body = c.ReadExactly(std::stoul(head->substr(lengthAt + 16)));
    EXPECT_NE(body.find("GET /one host=" + a), std::string::npos) << body;

    // A client that sends its next request on it anyway reaches nobody.
    const std::string b = originAt(*sys_, second);
    c.SendAll("GET http://" + b + "/two HTTP/1.1\r\nHost: " + b + "\r\n\r\n");
    EXPECT_EQ(c.ReadToEnd(), "") << name(first);
  }
}

TEST_F(HttpClients, APlainRequestsClientIsToldTheConnectionEnds) {
  // The proxy carries one request per client connection; an origin that
  // closes without saying so must not leave the client believing it may
  // send its next request on this connection.
  for (Path p : {Path::Direct, Path::Tunnel}) {
    Client c(sys_->proxyPort);
    const std::string a = originAt(*sys_, p);
    ASSERT_TRUE(c.SendAll("GET http://" + a + "/silent-close HTTP/1.1\r\nHost: " + a +
                          "\r\nProxy-Connection: keep-alive\r\n\r\n"));
    const auto head = c.ReadHead();
    ASSERT_TRUE(head) << name(p);
    EXPECT_NE(head->find("\r\nConnection: close\r\n"), std::string::npos) << name(p) << *head;
    EXPECT_EQ(c.ReadToEnd(), "closing\n") << name(p);
  }
}

TEST_F(HttpClients, AcceptedUpgradeRelaysBothWays) {
  for (Path p : {Path::Direct, Path::Tunnel}) {
    Client c(sys_->proxyPort);
    const std::string a = originAt(*sys_, p);
    ASSERT_TRUE(c.SendAll("GET http://" + a + "/upgrade-echo HTTP/1.1\r\nHost: " + a +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
    const auto head = c.ReadHead();
    ASSERT_TRUE(head) << name(p);
    EXPECT_EQ(head->rfind("HTTP/1.1 101 ", 0), 0u) << *head;
    for (const std::string& msg : {std::string("frame one"), std::string(300000, 'x') + "end"}) {
      std::thread writer([&] { c.SendAll(msg); });
      EXPECT_EQ(c.ReadExactly(msg.size()), msg) << name(p);
      writer.join();
    }
  }
}

TEST_F(HttpClients, HalfClosedClientGetsItsWholeResponse) {
  for (Path p : {Path::Direct, Path::Tunnel}) {
    const std::string a = originAt(*sys_, p);
    {
      Client c(sys_->proxyPort);
      ASSERT_TRUE(
          c.SendAll("GET http://" + a + "/bytes/300000 HTTP/1.1\r\nHost: " + a + "\r\n\r\n"));
      c.ShutdownWrite();
      EXPECT_EQ(bodyOf(c.ReadToEnd()).size(), 300000u) << name(p);
    }
    {
      Client c(sys_->proxyPort);
      ASSERT_TRUE(c.SendAll("POST http://" + a + "/md5 HTTP/1.1\r\nHost: " + a +
                            "\r\nContent-Length: 5\r\n\r\nhello"));
      c.ShutdownWrite();
      EXPECT_EQ(bodyOf(c.ReadToEnd()), "5 " + platform::Md5Hex("hello") + "\n") << name(p);
    }
  }
}

TEST_F(HttpClients, Http10RequestsStayHttp10) {
  for (Path p : {Path::Direct, Path::Tunnel}) {
    const std::string response = request(*sys_, p, "GET", "/echo-headers", "", "", "HTTP/1.0");
    EXPECT_EQ(response.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("GET /echo-headers HTTP/1.0\r\n"), std::string::npos) << response;
  }
}

}  // namespace
}  // namespace ostrel::testing
