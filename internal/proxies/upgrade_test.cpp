// The answer to a plain request, with and without an upgrade asked: what
// reaches the client and whether the client may send on, whatever way the
// origin's bytes are split.
#include "internal/proxies/upgrade.h"

#include <gtest/gtest.h>

namespace ostrel::proxies {
namespace {

struct Fed {
  std::string out;
  AnswerGuard::State state;
};

// Feeds `answer` in pieces of `piece` bytes.
Fed feed(const std::string& answer, std::size_t piece, bool upgradeAsked) {
  AnswerGuard g(upgradeAsked);
  Fed f;
  for (std::size_t i = 0; i < answer.size(); i += piece) {
    g.FromOrigin(std::string_view(answer).substr(i, piece), f.out);
  }
  f.state = g.state();
  return f;
}

TEST(AnswerGuard, AnswersInAnySplit) {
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
    bool upgradeAsked;
    std::string answer, out;
    AnswerGuard::State state;
  };
  const Case cases[] = {
      {"101 passes unchanged", true, switched, switched, AnswerGuard::State::Upgraded},
      {"declined is marked close", true, declined, declinedOut, AnswerGuard::State::Answered},
      {"interim answers pass before the final one", true, interim + interim + switched,
       interim + interim + switched, AnswerGuard::State::Upgraded},
      {"interim then declined", true, interim + declined, interim + declinedOut,
       AnswerGuard::State::Answered},
      {"not http passes unchanged, declined", true, "SSH-2.0\r\n\r\nxyz", "SSH-2.0\r\n\r\nxyz",
       AnswerGuard::State::Answered},
      {"no upgrade asked: the answer is marked close", false, interim + declined + "more",
       interim + declinedOut + "more", AnswerGuard::State::Answered},
      {"no upgrade asked: an answer that says close passes unchanged", false,
       "HTTP/1.1 200 OK\r\nconnection:  Close \r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nconnection:  Close \r\nContent-Length: 2\r\n\r\nok",
       AnswerGuard::State::Answered},
      {"no upgrade asked: a 101 is an answer like any other", false,
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\nx",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: close\r\n\r\nx",
       AnswerGuard::State::Answered},
  };
  for (const auto& c : cases) {
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.answer.size()}) {
      const Fed f = feed(c.answer, piece, c.upgradeAsked);
      EXPECT_EQ(f.out, c.out) << c.name << " piece " << piece;
      EXPECT_EQ(f.state, c.state) << c.name << " piece " << piece;
    }
  }
}

TEST(AnswerGuard, OnlyAnUpgradeRequestsClientStopsAtTheAnswer) {
  // Without an upgrade the client may still be sending a body the origin
  // answered early.
  AnswerGuard plain(false);
  std::string out;
  plain.FromOrigin("HTTP/1.1 413 Payload Too Large\r\n\r\n", out);
  EXPECT_EQ(plain.state(), AnswerGuard::State::Answered);
  EXPECT_TRUE(plain.ClientMayWrite());
}

TEST(AnswerGuard, AnUpgradeRequestsClientMayWriteUntilDeclined) {
  AnswerGuard g(true);
  std::string out;
  EXPECT_TRUE(g.ClientMayWrite());
  g.FromOrigin("HTTP/1.1 200 OK\r\n", out);
  EXPECT_TRUE(out.empty());  // an incomplete head is held back
  EXPECT_TRUE(g.ClientMayWrite());
  g.FromOrigin("\r\n", out);
  EXPECT_FALSE(g.ClientMayWrite());
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
}

TEST(AnswerGuard, AnOverlongHeadIsPassedOnAndDeclined) {
  AnswerGuard g(true);
  std::string out;
  const std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(AnswerGuard::kHeadLimit, 'a');
  g.FromOrigin(big, out);
  EXPECT_EQ(out, big);
  EXPECT_EQ(g.state(), AnswerGuard::State::Answered);
}

}  // namespace
}  // namespace ostrel::proxies
