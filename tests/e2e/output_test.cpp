// The proxy's standard output and error belong to whoever started it: a
// reader that stops reading or goes away may cost records and log lines, but
// never traffic.
#include "tests/e2e/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Reading = Child::Reading;

// Opens `count` echo tunnels, `parallel` at a time, each carrying a byte
// both ways (so its ticket has been handled); the number that failed.
int openTunnels(const System& sys, int count, int parallel) {
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      while (next.fetch_add(1) < count) {
        try {
          auto c = ConnectThrough(sys.proxyPort, Covered(sys.echoPort));
          if (!c->SendAll("x") || c->ReadExactly(1) != "x") ++failed;
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  return failed.load();
}

std::string directGet(const System& sys) {
  const std::string authority = "127.0.0.1:" + std::to_string(sys.originPort);
  return RequestThrough(sys.proxyPort, "GET http://" + authority + "/ HTTP/1.1\r\nHost: " +
                                           authority + "\r\nConnection: close\r\n\r\n");
}

// The tickets the gateway issued, in its order: its lines "#N ticket HEX".
std::vector<std::string> issuedTickets(Child& gateway) {
  const std::string log = gateway.Stderr();
  std::vector<std::string> out;
  for (std::size_t at = 0; (at = log.find(" ticket ", at)) != std::string::npos; ++at) {
    const std::size_t begin = at + 8;
    if (log.compare(begin + 32, 1, "\n") == 0) out.push_back(log.substr(begin, 32));
  }
  return out;
}

// The ticket of a whole ticket record, or empty for anything else.
std::string ticketOf(const std::string& record) {
  auto j = nlohmann::json::parse(record, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("command", "") != "ticket") return "";
  return j.value("ticket", "");
}

TEST(Output, UnreadStreamsHoldNoTrafficAndTheRecordsFollowWholeOnceRead) {
  // The key updater is kept away and no connection is kept ready, so every
  // ticket record is a tunnel's.
  System sys({.windowsArgs = " --warm-tunnels=0", .updaterOff = true});
  EXPECT_EQ(sys.announcement, "{\"command\":\"proxyInfo\",\"proxyAddr\":\"127.0.0.1:" +
                                  std::to_string(sys.proxyPort) + "\",\"version\":\"1.0.0\"}");
  // Nothing reads either stream any more: both pipes fill up.
  sys.proxy->SetStdoutReading(Reading::Paused);
  sys.proxy->SetStderrReading(Reading::Paused);
  constexpr int kTunnels = 3000;
  EXPECT_EQ(openTunnels(sys, kTunnels, 4), 0);
  EXPECT_NE(directGet(sys).find("hello from origin"), std::string::npos);

  // A slow reader comes back: every record arrives whole, none lost (the
  // queue holds them all), then the records of new tunnels in their order.
  sys.proxy->SetStderrReading(Reading::Normal);
  sys.proxy->SetStdoutReading(Reading::Slow);
  std::set<std::string> seen;
  for (int i = 0; i < kTunnels; ++i) {
    auto record = sys.proxy->ReadLine(20s);
    ASSERT_TRUE(record) << "record " << i << " did not arrive";
    const std::string ticket = ticketOf(*record);
    ASSERT_EQ(ticket.size(), 32u) << "record " << i << ": " << *record;
    seen.insert(ticket);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTunnels));
  EXPECT_EQ(openTunnels(sys, 20, 1), 0);
  std::vector<std::string> lastRecords;
  for (int i = 0; i < 20; ++i) {
    auto record = sys.proxy->ReadLine(10s);
    ASSERT_TRUE(record) << "record " << i << " after the reader came back did not arrive";
    lastRecords.push_back(ticketOf(*record));
  }
  const auto issued = issuedTickets(*sys.gateway);
  ASSERT_EQ(issued.size(), static_cast<std::size_t>(kTunnels + 20));
  EXPECT_EQ(lastRecords, std::vector<std::string>(issued.end() - 20, issued.end()));
  EXPECT_EQ(std::set<std::string>(issued.begin(), issued.end() - 20), seen);
}

TEST(Output, ClosedStreamsDoNotEndTheProxy) {
  System sys;
  sys.proxy->SetStdoutReading(Reading::Closed);
  sys.proxy->SetStderrReading(Reading::Closed);
  std::this_thread::sleep_for(300ms);  // the reading ends are closed within 200 ms
  // Each tunnel writes a ticket record and trace lines; each request with a
  // target it cannot read logs a line.
  EXPECT_EQ(openTunnels(sys, 50, 2), 0);
  for (int i = 0; i < 50; ++i) {
    RequestThrough(sys.proxyPort, "CONNECT no-port-here HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  EXPECT_TRUE(sys.proxy->Running());
  EXPECT_NE(directGet(sys).find("hello from origin"), std::string::npos);
  EXPECT_EQ(openTunnels(sys, 5, 1), 0);
  EXPECT_TRUE(sys.proxy->Running());
}

}  // namespace
}  // namespace ostrel::testing
