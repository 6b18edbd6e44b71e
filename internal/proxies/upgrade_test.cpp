// The answer to an upgrade request: what reaches the client and whether the
// client may send on, whatever way the origin's bytes are split.
#include "internal/proxies/upgrade.h"

#include <gtest/gtest.h>

namespace ostrel::proxies {
namespace {

struct Fed {
  std::string out;
  UpgradeGuard::State state;
};

// Feeds `answer` in pieces of `piece` bytes.
Fed feed(const std::string& answer, std::size_t piece) {
  UpgradeGuard g;
  Fed f;
  for (std::size_t i = 0; i < answer.size(); i += piece) {
    g.FromOrigin(std::string_view(answer).substr(i, piece), f.out);
  }
  f.state = g.state();
  return f;
}

TEST(UpgradeGuard, AnswersInAnySplit) {
  const std::string switched =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
      "frames";
  const std::string declined =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nconnection: keep-alive\r\n"
      "Keep-Alive: timeout=5\r\n\r\nok";
  const std::string declinedOut =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer, out;
    UpgradeGuard::State state;
  };
  const Case cases[] = {
      {"101 passes unchanged", switched, switched, UpgradeGuard::State::Upgraded},
      {"declined is marked close", declined, declinedOut, UpgradeGuard::State::Declined},
      {"interim answers pass before the final one", interim + interim + switched,
       interim + interim + switched, UpgradeGuard::State::Upgraded},
      {"interim then declined", interim + declined, interim + declinedOut,
       UpgradeGuard::State::Declined},
      {"not http passes unchanged, declined", "SSH-2.0\r\n\r\nxyz", "SSH-2.0\r\n\r\nxyz",
       UpgradeGuard::State::Declined},
  };
  for (const auto& c : cases) {
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.answer.size()}) {
      const Fed f = feed(c.answer, piece);
      EXPECT_EQ(f.out, c.out) << c.name << " piece " << piece;
      EXPECT_EQ(f.state, c.state) << c.name << " piece " << piece;
    }
  }
}

TEST(UpgradeGuard, ClientMayWriteUntilDeclined) {
  UpgradeGuard g;
  std::string out;
  EXPECT_TRUE(g.ClientMayWrite());
  g.FromOrigin("HTTP/1.1 200 OK\r\n", out);
  EXPECT_TRUE(out.empty());  // an incomplete head is held back
  EXPECT_TRUE(g.ClientMayWrite());
  g.FromOrigin("\r\n", out);
  EXPECT_FALSE(g.ClientMayWrite());
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
}

TEST(UpgradeGuard, AnOverlongHeadIsPassedOnAndDeclined) {
  UpgradeGuard g;
  std::string out;
  const std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(UpgradeGuard::kHeadLimit, 'a');
  g.FromOrigin(big, out);
  EXPECT_EQ(out, big);
  EXPECT_EQ(g.state(), UpgradeGuard::State::Declined);
}

}  // namespace
}  // namespace ostrel::proxies
