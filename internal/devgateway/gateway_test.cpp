// The gateway's side of the protocol, driven by the test client over
// loopback, with origins from the test origin library.
#include "internal/devgateway/gateway.h"

#include "ground/types/types.h"
#include "internal/testorigin/origin.h"
#include "internal/wire/message.h"
#include "internal/wire/user_key.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace ostrel::devgateway {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;
using wire::MessageTypeClose;
using wire::MessageTypeData;
using wire::MessageTypeError;
using wire::MessageTypeKey;

constexpr std::int32_t kUser = 7;
constexpr const char* kTunnelKey = "tunnel-key-of-user-7";

// A key text for `userId`; the payload key's character makes its sum.
std::string issue(std::int32_t userId, const std::string& key, char payloadKeyChar) {
  nlohmann::json record = {{"isEnabled", true}, {"userId", userId}, {"key", key}};
  auto text = wire::MarshalKeyText(record.dump(), std::string(32, payloadKeyChar), '!');
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : std::string();
}

testorigin::OriginOptions originOptions(bool echo) {
  testorigin::OriginOptions o;
  o.echo = echo;
  o.name = "test-origin";
  o.threads = 1;
  return o;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyText = issue(kUser, kTunnelKey, 'a');
    ASSERT_TRUE(keys->Put(keyText));
    ASSERT_TRUE(echo.Start());
    ASSERT_TRUE(http.Start());
  }

  void start(GatewayOptions o = {}) {
    o.listen = tcp::endpoint(net::ip::address_v4::loopback(), 0);
    o.api = tcp::endpoint(net::ip::address_v4::loopback(), 0);
    gateway = std::make_unique<Gateway>(o, keys);
    auto started = gateway->Start();
    ASSERT_TRUE(started) << started.error().Text();
  }

  // A client through ticket and auth on the tunnel port (or the api port).
  std::unique_ptr<TestClient> authenticated(bool api = false) {
    auto c = std::make_unique<TestClient>();
    auto ep = api ? gateway->ApiEndpoint() : gateway->TunnelEndpoint();
    EXPECT_TRUE(c->Connect(*ep));
    auto reply = c->Handshake(kUser, kTunnelKey);
    EXPECT_TRUE(reply) << reply.error().Text();
    if (reply) {
      EXPECT_EQ(reply->Len(), 0u);
    }
    return c;
  }

  std::uint16_t echoPort() const { return echo.Endpoint().port(); }

  std::string keyText;
  std::shared_ptr<KeyStore> keys = std::make_shared<KeyStore>();
  testorigin::Origin echo{originOptions(true)};
  testorigin::Origin http{originOptions(false)};
  std::unique_ptr<Gateway> gateway;
};

TEST_F(GatewayTest, RelaysBytesBothWaysByteForByte) {
  start();
  auto c = authenticated();
  ASSERT_EQ(c->Ticket().size(), 32u);
  ASSERT_TRUE(c->SendConnect("127.0.0.1", echoPort(), "tunnel.example"));

  std::string every;
  for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
  // Larger than one origin read: comes back as several data messages.
  const std::string big = testorigin::PatternBytes(3, 70000);
  std::string sent;
  for (const std::string& chunk : {every, std::string("x"), big, every}) {
    ASSERT_TRUE(c->SendData(chunk));
    sent += chunk;
  }
  auto got = c->ReadDataBytes(sent.size());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, sent);
}

TEST_F(GatewayTest, DialsOriginHostElseHost) {
  struct Case {
    const char* originHost;
    const char* host;
  };
  start();
  for (const Case& k : {Case{"", "127.0.0.1"}, Case{"localhost", "not-dialed.example"}}) {
    SCOPED_TRACE(std::string(k.originHost) + "|" + k.host);
    auto c = authenticated();
    ASSERT_TRUE(c->SendConnect(k.originHost, echoPort(), k.host));
    ASSERT_TRUE(c->SendData("ping"));
    auto got = c->ReadDataBytes(4);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "ping");
  }
}

TEST_F(GatewayTest, StreamsTheOriginsAnswerThenSendsCloseWhenTheOriginCloses) {
  start();
  auto c = authenticated();
  ASSERT_TRUE(c->SendConnect("127.0.0.1", http.Endpoint().port()));
  ASSERT_TRUE(c->SendData("GET /bytes/1000000 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  auto got = c->ReadDataUntilClose();
  ASSERT_TRUE(got) << got.error().Text();
  const auto bodyAt = got->find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  EXPECT_NE(got->find("Content-Length: 1000000"), std::string::npos);
  EXPECT_TRUE(got->substr(bodyAt + 4) == testorigin::PatternBytes(0, 1000000));
  EXPECT_TRUE(c->WaitForClose());
}

TEST_F(GatewayTest, RefusesBadAuthenticationWithAnErrorThenCloses) {
  struct Case {
    const char* name;
    std::function<Result<void>(TestClient&)> send;
    const char* error;
  };
  const Case cases[] = {
      {"wrong token",
       [](TestClient& c) {
         auto body = c.AuthBody(kUser, "not-the-key");
         return c.SendAuthBody(body);
       },
       "authentication failed"},
      {"unknown user", [](TestClient& c) { return c.SendAuth(kUser + 1, kTunnelKey); },
       "authentication failed"},
      {"not a json body",
       [](TestClient& c) { return c.SendRaw(wire::MessageTypeAuth, "not magic-key encoded"); },
       "authentication failed"},
      {"unknown method",
       [](TestClient& c) { return c.SendAuthBody(c.AuthBody(kUser, kTunnelKey, "rot13")); },
       "method 'rot13' not found"},
  };
  start();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestClient c;
    ASSERT_TRUE(c.Connect(*gateway->TunnelEndpoint()));
    ASSERT_TRUE(c.ReadTicket());
    ASSERT_TRUE(k.send(c));
    auto reply = c.ReadAuthReply();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Text(), std::string("gateway error: ") + k.error);
    EXPECT_TRUE(c.WaitForClose());
  }
}

TEST_F(GatewayTest, RefusesDestinationsOutsideLoopback) {
  start();
  for (const char* host : {"10.1.2.3", "example.com", "localhost.example.com"}) {
    SCOPED_TRACE(host);
    auto c = authenticated();
    ASSERT_TRUE(c->SendConnect(host, 80));
    auto m = c->ReadMessage();
    ASSERT_TRUE(m) << m.error().Text();
    ASSERT_EQ(m->Type, MessageTypeError);
    EXPECT_EQ(TestClient::ErrorText(*m), "destination not allowed: " + std::string(host) + ":80");
    EXPECT_TRUE(c->WaitForClose());
  }
}

TEST_F(GatewayTest, AnswersAKeySumOnlyWhenItDiffers) {
  start();
  auto c = authenticated();
  auto answerFor = [&](const std::string& sum) -> std::string {
    EXPECT_TRUE(c->SendKeySum(sum));
    auto m = c->Expect(MessageTypeKey);
    if (!m) return "error: " + m.error().Text();
    auto plain = c->Open(*m);
    auto object = maps::ParseJSONObject(plain ? *plain : std::string());
    return object ? types::String(object->Get("key")) : "undecodable";
  };
  // The current sum gets no answer: the next message is the answer to the
  // stale sum that follows it.
  ASSERT_TRUE(c->SendKeySum(keyText.substr(0, 32)));
  EXPECT_EQ(answerFor("stale-sum"), keyText);

  // A key replaced while the gateway runs is what later answers carry.
  const std::string next = issue(kUser, "next-tunnel-key", 'b');
  ASSERT_TRUE(keys->Put(next));
  EXPECT_EQ(answerFor(keyText.substr(0, 32)), next);
  ASSERT_TRUE(c->SendKeySum(next.substr(0, 32)));
  EXPECT_EQ(answerFor("stale-sum"), next);
}

TEST_F(GatewayTest, DropAfterAuthDropsOnlyTheFirstTunnelConnections) {
  GatewayOptions o;
  o.dropAfterAuth = 1;
  start(o);
  auto api = authenticated(/*api=*/true);  // the api port is never dropped
  auto first = authenticated();
  EXPECT_TRUE(first->WaitForClose());

  auto second = authenticated();
  ASSERT_TRUE(second->SendConnect("127.0.0.1", echoPort()));
  ASSERT_TRUE(second->SendData("still here"));
  auto got = second->ReadDataBytes(10);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "still here");
  ASSERT_TRUE(api->SendKeySum("stale-sum"));
  EXPECT_TRUE(api->Expect(MessageTypeKey));
}

TEST_F(GatewayTest, MisbehavesOnRequest) {
  GatewayOptions o;
  o.sendErrorAfterAuth = "going down";
  o.sendCloseAfterConnect = true;
  o.ticketDelay = 300ms;
  start(o);
  const auto before = std::chrono::steady_clock::now();
  auto c = authenticated();
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  auto error = c->Expect(MessageTypeError);
  ASSERT_TRUE(error) << error.error().Text();
  EXPECT_EQ(TestClient::ErrorText(*error), "going down");
  ASSERT_TRUE(c->SendConnect("127.0.0.1", echoPort()));
  EXPECT_TRUE(c->Expect(MessageTypeClose));
  EXPECT_TRUE(c->WaitForClose());
}

}  // namespace
}  // namespace ostrel::devgateway
