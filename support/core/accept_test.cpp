// The accept loop: a strand per connection, the end when the acceptor
// closes, and which failed accepts pause the loop instead of ending it.
#include "support/core/accept.h"

#include "ground/errors/error.h"
#include "support/logs/escape.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;

class AcceptLoopTest : public ::testing::TestWithParam<AcceptErrors> {
 protected:
  // Runs the loop on `acceptor` until it ends or `ioc_` stops.
  void run(tcp::acceptor& acceptor, std::function<void(tcp::socket, const tcp::endpoint&)> serve) {
    std::function<void(const error_code&)> onPause = [this](const error_code& ec) {
      pauses_.push_back(ec);
      if (pauses_.size() == 3) ioc_.stop();
    };
    net::co_spawn(ioc_, AcceptLoop(acceptor, std::move(serve), std::move(onPause), GetParam()),
                  [this](std::exception_ptr e) {
                    ReportEscape(e);
                    ended_ = true;
                  });
    ioc_.run_for(5s);
  }

  net::io_context ioc_;
  std::vector<error_code> pauses_;
  bool ended_ = false;
};

TEST_P(AcceptLoopTest, HandsEachConnectionAStrandAndItsPeerAndEndsWhenTheAcceptorCloses) {
  tcp::acceptor acceptor(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back(ioc_).connect(acceptor.local_endpoint());
  }
  std::vector<tcp::socket> served;
  std::vector<tcp::endpoint> peers;
  run(acceptor, [&](tcp::socket s, const tcp::endpoint& peer) {
    served.push_back(std::move(s));
    peers.push_back(peer);
    if (served.size() == 2) net::post(ioc_, [&] { acceptor.close(); });
  });
  EXPECT_TRUE(ended_);
  EXPECT_TRUE(pauses_.empty());
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(peers[0], clients[0].local_endpoint());
  EXPECT_EQ(peers[1], clients[1].local_endpoint());
  const auto* a = served[0].get_executor().target<Strand>();
  const auto* b = served[1].get_executor().target<Strand>();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*a == *b);
}

TEST_P(AcceptLoopTest, OtherErrorsPauseOnlyWhenEveryErrorDoes) {
  // Accepting on an acceptor that was never opened fails at once, on every
  // system, and is no shortage of descriptors or memory.
  tcp::acceptor acceptor(ioc_);
  const auto start = std::chrono::steady_clock::now();
  run(acceptor, [](tcp::socket, const tcp::endpoint&) { ADD_FAILURE() << "nothing to accept"; });
  if (GetParam() == AcceptErrors::PauseOnAny) {
    EXPECT_FALSE(ended_);
    ASSERT_EQ(pauses_.size(), 3u);
    EXPECT_TRUE(pauses_[0]);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kAcceptPause);
  } else {
    EXPECT_TRUE(ended_);
    EXPECT_TRUE(pauses_.empty());
  }
}

std::string modeName(const ::testing::TestParamInfo<AcceptErrors>& mode) {
  return mode.param == AcceptErrors::PauseOnAny ? "PauseOnAny" : "PauseOnShortage";
}

INSTANTIATE_TEST_SUITE_P(Modes, AcceptLoopTest,
                         ::testing::Values(AcceptErrors::PauseOnAny, AcceptErrors::PauseOnShortage),
                         modeName);

}  // namespace
}  // namespace ostrel::core
