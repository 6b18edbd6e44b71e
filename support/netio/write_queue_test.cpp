#include "support/netio/write_queue.h"

#include "support/logs/escape.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include <string>
#include <vector>

namespace ostrel::netio {
namespace {

// A connected pair of sockets on one context.
struct Pair {
  Pair() : writer(ioc), reader(ioc) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
  }
  // Everything the writer's side sent, up to its shutdown or close.
  std::string drain() {
    std::string got;
    error_code ec;
    net::read(reader, net::dynamic_buffer(got), ec);
    return got;
  }
  net::io_context ioc;
  tcp::socket writer;
  tcp::socket reader;
};

// Frames beyond the bound wait for room. Finish writes every frame queued
// before it and then tells the owner; Close drops them and tells nothing; a
// failed write tells its error once. Sends fail after each.
TEST(WriteQueue, FinishWritesWhatIsQueuedCloseDropsItAndAFailedWriteIsToldOnce) {
  enum class End { Finish, Close, BrokenSocket };
  for (const End how : {End::Finish, End::Close, End::BrokenSocket}) {
    SCOPED_TRACE(static_cast<int>(how));
    Pair p;
    if (how == End::BrokenSocket) p.writer.shutdown(tcp::socket::shutdown_send);
    auto owner = std::make_shared<int>(0);
    WriteQueue queue(p.writer, 2);
    std::vector<error_code> ends;
    queue.Bind(owner, [&](error_code ec) { ends.push_back(ec); });
    std::vector<error_code> sent;
    error_code late;
    // The first frame goes to the socket at once; the next two fill the
    // queue; the fourth waits for room, which the first coroutine's end
    // takes before the writer's completion can give it.
    net::co_spawn(
        p.ioc,
        [&]() -> awaitable<void> {
          for (int i = 0; i < 4; ++i) {
            sent.push_back(co_await queue.Send(std::to_string(i)));
            if (sent.back()) break;
          }
        },
        ReportEscape);
    net::co_spawn(
        p.ioc,
        [&]() -> awaitable<void> {
          if (how == End::Finish) queue.Finish();
          if (how == End::Close) queue.Close();
          co_return;
        },
        ReportEscape);
    p.ioc.run();
    net::co_spawn(
        p.ioc, [&]() -> awaitable<void> { late = co_await queue.Send("late"); }, ReportEscape);
    p.ioc.restart();
    p.ioc.run();
    EXPECT_TRUE(late);
    ASSERT_EQ(sent.size(), 4u);  // the waiting sender failed
    EXPECT_FALSE(sent[0]);
    EXPECT_FALSE(sent[1]);
    EXPECT_FALSE(sent[2]);
    EXPECT_TRUE(sent[3]);
    switch (how) {
      case End::Finish:
        EXPECT_EQ(ends, std::vector<error_code>{error_code{}});
        p.writer.close();
        EXPECT_EQ(p.drain(), "012");
        break;
      case End::Close:
        EXPECT_TRUE(ends.empty());
        p.writer.close();
        EXPECT_EQ(p.drain(), "0");
        break;
      case End::BrokenSocket:
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_TRUE(ends[0]);
        break;
    }
  }
}

// With nothing queued, Finish tells the owner at once (never from inside the
// call), and the owner's release while idle leaves nothing running.
TEST(WriteQueue, FinishWhileIdleTellsTheOwnerOnTheStrand) {
  Pair p;
  auto owner = std::make_shared<int>(0);
  WriteQueue queue(p.writer);
  int ends = 0;
  queue.Bind(owner, [&](error_code ec) {
    EXPECT_FALSE(ec);
    ++ends;
  });
  queue.Finish();
  EXPECT_EQ(ends, 0);
  p.ioc.run();
  EXPECT_EQ(ends, 1);
}

}  // namespace
}  // namespace ostrel::netio
