#include "internal/proxies/conn_gateway_test_fixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::proxies {
namespace {

using namespace std::chrono_literals;

TEST_F(GatewayConnTest, DispatchOfWhatTheGatewaySends) {
  // After ticket "tk", the gateway sends `frames` in one write; the watcher
  // hears `events`, and the connection is `open` afterwards or not.
  const std::string auth = TestGatewayPeer::AuthReplyFrame();
  const std::string data = TestGatewayPeer::Frame(wire::MessageTypeData, "12345");
  const std::string close = TestGatewayPeer::Frame(wire::MessageTypeClose, "");
  const std::string error = TestGatewayPeer::ErrorFrame("no such origin");
  struct Case {
    const char* what;
    std::string frames;
    std::vector<std::string> events;
    bool closeOnError = false;
  } cases[] = {
      {"an auth reply that does not decode still authenticates",
       TestGatewayPeer::Frame(wire::MessageTypeAuth, "not the magic key's"),
       {"auth tk"}},
      {"codes only the proxy sends, and unknown ones, change nothing",
       TestGatewayPeer::Frame(wire::MessageTypeAppConnect, "x") +
           TestGatewayPeer::Frame(wire::MessageTypeAppReconnect, "x") +
           TestGatewayPeer::Frame(wire::MessageTypeAppDownloadUI, "") +
           TestGatewayPeer::Frame(wire::MessageTypeAppDownloadProxy, "x") +
           TestGatewayPeer::Frame(99, "x") + data,
       {"data 5"}},
      {"a close message ends the connection without a drop", close + data, {"close"}},
      {"an error is told, and the connection goes on",
       error + data,
       {"error no such origin", "data 5"}},
      {"nothing read with a message after which the owner closed is dispatched",
       error + data + auth,
       {"error no such origin"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = std::make_shared<Recorder>();
    rec->closeOnError = c.closeOnError;
    auto peer = open(rec);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->SendTicket("tk"));
    ASSERT_TRUE(peer->Read());  // the auth body
    ASSERT_TRUE(peer->SendRaw(c.frames));
    EXPECT_EQ(rec->WaitFor(c.events.size()), c.events);
    // Nothing more comes later; a connection left open is then closed by the
    // gateway, which is a drop.
    std::this_thread::sleep_for(200ms);
    peer->Close();
    auto all = rec->WaitFor(c.events.size() + 1, 1s);
    const bool ended = c.events.back() == "close" || c.closeOnError;
    auto expected = c.events;
    if (!ended) expected.push_back("disconnect");
    EXPECT_EQ(all, expected);
    conn_->Close();
  }
}

TEST_F(GatewayConnTest, WithoutAWatcherEveryMessageIsHandled) {
  auto peer = open(nullptr);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->SendTicket("tk"));
  ASSERT_TRUE(peer->Read());
  ASSERT_TRUE(peer->SendRaw(
      TestGatewayPeer::AuthReplyFrame() + TestGatewayPeer::Frame(wire::MessageTypeData, "12345") +
      TestGatewayPeer::ErrorFrame("e") + TestGatewayPeer::Frame(wire::MessageTypeClose, "")));
  // The close message closes the connection.
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(conn_->IsAuthenticated());
  EXPECT_TRUE(conn_->IsClosed());
}

}  // namespace
}  // namespace ostrel::proxies
