#include "internal/proxies/conn_gateway_test_fixture.h"
#include "internal/proxies/sdk.h"
#include "internal/wire/message_body_auth.h"
#include "platform/output.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace ostrel::proxies {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Standard output, taken into a file while it lives.
class StdoutCapture {
 public:
  StdoutCapture() : path_(dir_.file("stdout")) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { restore(); }
  /// Everything written so far, once the writer has caught up.
  std::string Text() {
    platform::OutputQueue::Of(platform::StandardStream::Output).Flush(2s);
    restore();
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  testing::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

TEST_F(GatewayConnTest, TicketIsPrintedAndAnsweredWithTheAuthBody) {
  struct Case {
    const char* what;
    json ticket;
    std::string printed;  // the stdout line
    std::string ticketText;
  } cases[] = {
      {"a further numeric member",
       {{"ticket", "t1"}, {"n", 12}},
       R"({"command":"ticket","n":12,"ticket":"t1"})",
       "t1"},
      {"its own command",
       {{"ticket", "t2"}, {"command", "other"}},
       R"({"command":"ticket","ticket":"t2"})",
       "t2"},
      {"no ticket", {{"x", 1.5}}, R"({"command":"ticket","x":1.5})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StdoutCapture out;
    auto peer = open(nullptr);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->SendRaw(TestGatewayPeer::TicketFrame(c.ticket)));
    auto auth = peer->Read();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->Type, wire::MessageTypeAuth);
    EXPECT_EQ(out.Text(), c.printed + "\n");
    auto body = maps::ParseJSONObject(methods::MagicKeyDecode(auth->Data));
    ASSERT_TRUE(body);
    EXPECT_EQ(types::String(body->Get("ticket")), c.ticketText);
    EXPECT_EQ(types::Int(body->Get("userId")), 7);
    // "7@@the tunnel key" when the ticket is missing.
    EXPECT_EQ(types::String(body->Get("token")),
              wire::AuthToken(7, c.ticketText, "the tunnel key"));
    EXPECT_EQ(types::String(body->Get("method")), encryptMethod);
    for (const char* empty :
         {"localAddr", "originHost", "arg", "scheme", "remoteAddr", "host", "agent"}) {
      EXPECT_EQ(types::String(body->Get(empty)), "") << empty;
    }
    EXPECT_EQ(types::Int(body->Get("originPort")), 0);
    conn_->Close();
  }
}

}  // namespace
}  // namespace ostrel::proxies
