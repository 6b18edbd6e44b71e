/*
 * Checks the frame bytes that the senders produce and the process-wide id counter behind them.
 * Expected frames are spelled out byte by byte, while ids are read back from the frame or the
 * message because they depend on what ran earlier in the process. Only the test that starts a new
 * process can expect fixed first ids.
 */
#include "internal/wire/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace ostrel::wire {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Reads the big-endian id from frame bytes 1 to 8. The cast to unsigned char matters: a byte of
// 0x80 or more could otherwise be sign-extended and overwrite the higher bits.
std::uint64_t idOf(const std::string& frame) {
  std::uint64_t id = 0;
  for (int i = 1; i <= 8; ++i) id = (id << 8) | static_cast<unsigned char>(frame[i]);
  return id;
}

TEST(MessageMarshal, EmptyMessageIsTheBareHeaderWithAFreshId) {
  Message m;
  m.Type = MessageTypeAppDownloadUI;
  const std::string wire = m.Marshal();

  ASSERT_EQ(wire.size(), 14u);
  EXPECT_NE(m.Id, 0u);
  EXPECT_EQ(m.Version, 1);
  EXPECT_EQ(m.Length, 0);
  std::string want = bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 13, 0, 0, 0, 0});
  // Replaces the zeros of the id: byte 8 takes the lowest eight bits (shift 0), byte 1 the highest
  // (shift 56).
  for (int i = 8; i >= 1; --i) want[i] = static_cast<char>((m.Id >> (8 * (8 - i))) & 0xFF);
  EXPECT_EQ(wire, want);
}

TEST(MessageMarshal, KeepsGivenIdAndVersionAndIsRepeatable) {
  Message m;
  m.Version = 7;
  m.Id = 0x0102030405060708;
  m.Type = MessageTypeError;
  m.Data = "abc";
  m.Length = 99;  // overwritten from Data

  const std::string first = m.Marshal();
  EXPECT_EQ(first, bytes({7, 1, 2, 3, 4, 5, 6, 7, 8, 255, 0, 0, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(m.Length, 3);
  EXPECT_EQ(m.Id, 0x0102030405060708u);

  Message fresh;
  fresh.Data = std::string(70000, 'x');  // length needs three bytes
  const std::string once = fresh.Marshal();
  const std::uint64_t id = fresh.Id;
  EXPECT_EQ(fresh.Marshal(), once);  // the id it took is kept
  EXPECT_EQ(fresh.Id, id);
  // 70000 is 0x011170, which gives the length bytes 0, 1, 0x11 and 0x70.
  EXPECT_EQ(once.substr(10, 4), bytes({0, 1, 0x11, 0x70}));
}

TEST(MessageIds, ConsecutiveMessagesTakeConsecutiveIds) {
  Message a, b;
  a.Marshal();
  b.Marshal();
  // Exact successors can be expected because no other thread takes ids while this test runs.
  EXPECT_EQ(b.Id, a.Id + 1);

  const std::uint64_t next = NextMessageId();
  EXPECT_EQ(next, b.Id + 1);

  const std::string frame = MarshalMessage(MessageTypeKey, "{}");
  EXPECT_EQ(idOf(frame), next + 1);
  EXPECT_EQ(frame[0], 1);
  EXPECT_EQ(frame.substr(9), bytes({7, 0, 0, 0, 2, '{', '}'}));

  char header[kMessageHeaderSize];
  PutMessageHeader(header, MessageTypeData, 0x01020304);
  const std::string h(header, sizeof header);
  EXPECT_EQ(idOf(h), next + 2);
  EXPECT_EQ(h[0], 1);
  EXPECT_EQ(h.substr(9), bytes({1, 1, 2, 3, 4}));
}

// The ids exist only in the child process, so the exit code carries the verdict back to the
// parent.
[[noreturn]] void exitWithFirstTwoIds() {
  Message first;
  Message second;
  first.Marshal();
  second.Marshal();
  std::exit(first.Id == 1 && second.Id == 2 ? 0 : 1);
}

// The counter starts with the process, so this runs in a fresh one (a forked
// child would inherit the ids this process already handed out).
TEST(MessageIds, FirstIdOfAProcessIsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWithFirstTwoIds(), ::testing::ExitedWithCode(0), "");
}

TEST(MessageIds, DistinctAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // The outer vector has its full size before the threads start and a thread appends only to its
  // own inner vector, so no lock is needed.
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Message m;
        m.Marshal();
        got[t].push_back(m.Id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  // The set drops duplicates, so a size of 4 * 2000 = 8000 proves that no id was handed out twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(all.count(0), 0u);
}

}  // namespace
}  // namespace ostrel::wire
