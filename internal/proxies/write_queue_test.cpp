#include "internal/proxies/write_queue.h"

#include "support/logs/escape.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include <string>
#include <vector>

namespace ostrel::proxies {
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

// Frames queued beyond the bound wait for room; Finish lets every frame that
// was queued out before the writer ends, Close drops them; sends fail after
// either.
TEST(WriteQueue, FinishWritesWhatIsQueuedAndCloseDropsIt) {
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finish" : "close");
    Pair p;
    WriteQueue queue(p.writer, 2);
    std::vector<error_code> sent;
    error_code ran = net::error::in_progress;
    error_code late;
    net::co_spawn(
        p.ioc,
        [&]() -> awaitable<void> {
          for (int i = 0; i < 4; ++i) {
            sent.push_back(co_await queue.Send(std::to_string(i)));
            if (sent.back()) break;
          }
        },
        ReportEscape);
    // Only the senders have run: two frames are queued, the third sender waits.
    p.ioc.poll();
    ASSERT_EQ(sent.size(), 2u);
    if (finish) {
      queue.Finish();
    } else {
      queue.Close();
    }
    net::co_spawn(
        p.ioc,
        [&]() -> awaitable<void> {
          ran = co_await queue.Run();
          late = co_await queue.Send("late");
        },
        ReportEscape);
    p.ioc.run();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(late);
    ASSERT_EQ(sent.size(), 3u);  // the waiting sender failed; the fourth never ran
    EXPECT_FALSE(sent[0]);
    EXPECT_FALSE(sent[1]);
    EXPECT_TRUE(sent[2]);
    p.writer.close();
    EXPECT_EQ(p.drain(), finish ? "01" : "");
  }
}

}  // namespace
}  // namespace ostrel::proxies
