/*
 * Checks that the parser delivers the same messages however the stream is cut, and that each
 * framing error drops data and is reported once. Frames are built byte by byte; a Stream keeps
 * them together with the expected messages and their end offsets. feedAndCheck replays a Stream
 * through a Recorder and compares counts after every write and contents at the end. The error
 * tests feed malformed chunks to a fresh Recorder, then a good frame, to see whether parsing
 * resumes by itself or only after Reset.
 */
#include "internal/wire/buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace ostrel::wire {
namespace {

// Lays out 14 bytes: version at 0, id at 1 to 8, type at 9, length at 10 to 13. Numbers are
// big-endian, filled from their last byte backwards: a length of 300 becomes 0, 0, 1, 44. The
// length need not match any payload, which lets tests announce too much.
std::string header(std::uint8_t version, std::uint64_t id, std::uint8_t type,
                   std::uint32_t length) {
  std::string h(kMessageHeaderSize, '\0');
  h[0] = static_cast<char>(version);
  for (int i = 8; i >= 1; --i, id >>= 8) h[i] = static_cast<char>(id & 0xFF);
  h[9] = static_cast<char>(type);
  for (int i = 13; i >= 10; --i, length >>= 8) h[i] = static_cast<char>(length & 0xFF);
  return h;
}

std::string frame(std::uint8_t type, std::string_view payload, std::uint64_t id = 42) {
  return header(1, id, type, static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// A parser read through the reading loop, with what it gave.
struct Recorder {
  std::vector<Message> messages;
  std::vector<error_code> errors;
  Buffer buffer;

  // A success code converts to false, so only real errors are recorded. Messages from successive
  // writes pile up, because ReadFrames appends.
  void Write(std::string_view chunk) {
    if (auto ec = ReadFrames(buffer, chunk, messages)) errors.push_back(ec);
  }
};

// Several messages back to back, with the offset just past each one.
struct Stream {
  std::string wire;
  std::vector<Message> messages;
  // Strictly ascending, since even an empty payload adds a header; the binary search in
  // feedAndCheck depends on it.
  std::vector<std::size_t> ends;

  void Add(std::uint8_t type, std::string payload) {
    Message m;
    m.Version = 1;
    // The bytes of the base all differ, so a wrong byte order would show, and the index added to
    // the zero low byte makes each message's id distinct.
    m.Id = 0x1122334455667700u + messages.size();
    m.Type = type;
    m.Length = static_cast<std::int32_t>(payload.size());
    m.Data = std::move(payload);
    // Must come before m is moved into messages, which would leave its payload unspecified.
    wire += frame(m.Type, m.Data, m.Id);
    ends.push_back(wire.size());
    messages.push_back(std::move(m));
  }
};

// The first term alone would repeat every 256 bytes; the second shifts it every 251. Byte 0 is 0
// while byte 256 is 1, so a piece lost, doubled or misplaced by such a distance is noticed.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

// Feeds the stream cut at `cuts` (ascending offsets inside it). Each chunk is
// written from a scratch buffer that is overwritten right after, and followed
// by an empty write. After every write exactly the messages whose last byte
// has arrived must have been delivered.
void feedAndCheck(const Stream& s, const std::vector<std::size_t>& cuts, const std::string& what) {
  Recorder r;
  std::string scratch;
  std::size_t from = 0;
  auto feedTo = [&](std::size_t to) {
    scratch.assign(s.wire, from, to - from);
    r.Write(scratch);
    // The parser reads chunks in place. If it kept a view of this one instead of a copy, the
    // overwritten bytes would turn up in a later header or payload.
    std::fill(scratch.begin(), scratch.end(), '\x02');
    r.Write({});
    from = to;
    // Counts the end offsets that are not past `from`. With a first frame of 20 bytes, 19 bytes
    // fed give 0 and 20 give 1.
    const auto whole = static_cast<std::size_t>(
        std::upper_bound(s.ends.begin(), s.ends.end(), from) - s.ends.begin());
    ASSERT_EQ(r.messages.size(), whole) << what << " after " << from << " bytes";
  };
  for (std::size_t cut : cuts) {
    feedTo(cut);
    // ASSERT_EQ in the lambda leaves only the lambda, so the failure has to be looked for here.
    if (::testing::Test::HasFatalFailure()) return;
  }
  feedTo(s.wire.size());
  if (::testing::Test::HasFatalFailure()) return;

  EXPECT_TRUE(r.errors.empty()) << what;
  EXPECT_EQ(r.buffer.BufferedForTest(), 0u) << what;
  // Indexing r.messages is in range: the last feedTo has asserted that as many messages arrived as
  // the stream holds.
  for (std::size_t i = 0; i < s.messages.size(); ++i) {
    const Message& got = r.messages[i];
    const Message& want = s.messages[i];
    EXPECT_EQ(got.Version, want.Version) << what << " message " << i;
    EXPECT_EQ(got.Id, want.Id) << what << " message " << i;
    EXPECT_EQ(got.Type, want.Type) << what << " message " << i;
    EXPECT_EQ(got.Length, want.Length) << what << " message " << i;
    // Compared inside EXPECT_TRUE so that a failure does not print a very large payload.
    EXPECT_TRUE(got.Data == want.Data) << what << " message " << i << ": payload differs";
  }
}

// Leaves out `total` itself, because feedAndCheck always feeds the remainder: total 10 and n 4
// give 4 and 8. n must be at least 1, or the loop would not end.
std::vector<std::size_t> everyN(std::size_t total, std::size_t n) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = n; at < total; at += n) cuts.push_back(at);
  return cuts;
}

// Five headers and 10 payload bytes make 80 bytes, short enough to try every pair of cuts. The
// frames end at 20, 34, 48, 65 and 80.
Stream smallStream() {
  Stream s;
  s.Add(MessageTypeTicket, "ticket");
  s.Add(MessageTypeClose, "");
  s.Add(MessageTypeRules, "");
  s.Add(MessageTypeData, std::string("\x01\x00\x02", 3));  // looks like a header start
  s.Add(MessageTypeError, "e");
  return s;
}

TEST(BufferSplits, SmallStreamAtEveryOneAndTwoCuts) {
  const Stream s = smallStream();
  const std::size_t n = s.wire.size();
  for (std::size_t i = 0; i <= n; ++i) {
    // Starting j at i includes equal cuts, and both ends are allowed, so some of the three pieces
    // are empty.
    for (std::size_t j = i; j <= n; ++j) {
      feedAndCheck(s, {i, j}, "cuts " + std::to_string(i) + "," + std::to_string(j));
      if (HasFatalFailure()) return;
    }
  }
  for (std::size_t chunk = 1; chunk <= n; ++chunk) {
    feedAndCheck(s, everyN(n, chunk), "chunk " + std::to_string(chunk));
    if (HasFatalFailure()) return;
  }
}

Stream largeStream() {
  Stream s;
  s.Add(MessageTypeAuth, "hello");
  s.Add(MessageTypeAppDownloadUIEnd, "");
  s.Add(MessageTypeAppDownloadUIData, pattern(kMaxMessageLength));  // the largest accepted
  s.Add(MessageTypeData, "x");
  s.Add(MessageTypeData, pattern(4096));
  s.Add(MessageTypeClose, "");
  return s;
}

TEST(BufferSplits, LargeStreamInFixedChunks) {
  const Stream s = largeStream();
  // 13, 14 and 15 lie around the header size, and 4095 to 4097 around the size of the second large
  // payload.
  for (std::size_t chunk : {1, 2, 3, 7, 13, 14, 15, 4095, 4096, 4097, 204813, 204814, 204815}) {
    feedAndCheck(s, everyN(s.wire.size(), chunk), "chunk " + std::to_string(chunk));
    if (HasFatalFailure()) return;
  }
  feedAndCheck(s, {}, "whole");
}

TEST(BufferSplits, LargeStreamInRandomChunks) {
  const Stream s = largeStream();
  // A fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 60; ++round) {
    // Mostly reads of a socket's size, with runs of tiny ones.
    const std::size_t limit = round % 3 == 0 ? 20 : 8192;
    std::uniform_int_distribution<std::size_t> size(1, limit);
    std::vector<std::size_t> cuts;
    // Each step is at least 1, so the cuts ascend strictly and stay inside the stream.
    for (std::size_t at = size(rng); at < s.wire.size(); at += size(rng)) cuts.push_back(at);
    feedAndCheck(s, cuts, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

TEST(Buffer, PartialHeaderWaitsAndEmptyChunkChangesNothing) {
  Recorder r;
  r.Write({});
  EXPECT_EQ(r.buffer.BufferedForTest(), 0u);

  const std::string f = frame(MessageTypeClose, "");
  // One byte short of a whole header.
  r.Write(f.substr(0, 13));
  r.Write({});
  EXPECT_TRUE(r.messages.empty());
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.buffer.BufferedForTest(), 13u);

  r.Write(f.substr(13));
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].Type, MessageTypeClose);
  EXPECT_EQ(r.buffer.BufferedForTest(), 0u);
}

TEST(Buffer, ResetDropsAPartlyCollectedMessage) {
  Recorder r;
  const std::string dropped = frame(MessageTypeData, "0123456789");
  r.Write(dropped.substr(0, 18));
  // The header's 14 bytes have been consumed and are not counted; of the 18 written, 4 payload
  // bytes remain.
  EXPECT_EQ(r.buffer.BufferedForTest(), 4u);
  r.buffer.Reset();
  EXPECT_EQ(r.buffer.BufferedForTest(), 0u);

  // Would be swallowed as the missing 6 payload bytes if Reset had left the old message open.
  r.Write(frame(MessageTypeKey, "k"));
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].Type, MessageTypeKey);
  EXPECT_EQ(r.messages[0].Data, "k");
  EXPECT_TRUE(r.errors.empty());
}

struct InvalidCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> delivered;  // payloads, in order
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of its raw
// bytes.
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class BufferInvalidStart : public ::testing::TestWithParam<InvalidCase> {};

// A bad first byte drops what is held and the rest of its chunk, is reported
// once, and the next chunk is parsed afresh.
TEST_P(BufferInvalidStart, ReportsOnceDropsTheChunkAndRecovers) {
  const InvalidCase& c = GetParam();
  Recorder r;
  for (const std::string& chunk : c.chunks) r.Write(chunk);

  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], Errc::invalid_start);
  EXPECT_EQ(r.errors[0].message(), "buffer: invalid start");
  EXPECT_EQ(r.buffer.BufferedForTest(), 0u);
  std::vector<std::string> got;
  for (const Message& m : r.messages) got.push_back(m.Data);
  EXPECT_EQ(got, c.delivered);

  // Needs no Reset first: after invalid_start the parser expects a header at the start of the next
  // chunk.
  r.Write(frame(MessageTypeTicket, "after"));
  ASSERT_EQ(r.messages.size(), c.delivered.size() + 1);
  EXPECT_EQ(r.messages.back().Data, "after");
  EXPECT_EQ(r.errors.size(), 1u);
}

// 15 bytes, so substr(0, 14) in the cases below is exactly the header and the payload arrives with
// the next chunk.
const std::string kA = frame(MessageTypeData, "A");
const std::string kB = frame(MessageTypeData, "B");
const std::string kEmpty = frame(MessageTypeClose, "");

// A delivered list of {""} means one message with an empty payload, while {} means none. In the
// last case three bytes of a good header follow the bad one; were they kept, the next frame would
// be misread.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferInvalidStart,
    ::testing::Values(InvalidCase{"FirstByteTwo", {"\x02" + kA}, {}},
                      InvalidCase{"LoneZeroByte", {std::string(1, '\0')}, {}},
                      InvalidCase{
                          "AfterWholeMessageInSameChunk", {kA + std::string(1, '\0') + kB}, {"A"}},
                      InvalidCase{"AfterPayloadFinishedFromEarlierChunk",
                                  {kA.substr(0, 14), kA.substr(14) + "\xFF" + kB},
                                  {"A"}},
                      InvalidCase{"AfterHeaderFinishedFromEarlierChunk",
                                  {kEmpty.substr(0, 5), kEmpty.substr(5) + "\x02" + kB},
                                  {""}},
                      InvalidCase{"PartialHeaderDropped",
                                  {kA.substr(0, 3), kA.substr(3) + "\x09" + kA.substr(0, 3)},
                                  {"A"}}),
    [](const auto& tp) { return std::string(tp.param.name); });

struct OverlongCase {
  const char* name;
  std::uint32_t length;
  std::size_t split;  // the header arrives in two chunks cut here (0: whole)
};

void PrintTo(const OverlongCase& c, std::ostream* os) { *os << c.name; }

class BufferOverlong : public ::testing::TestWithParam<OverlongCase> {};

// A header that announces too much is reported once; after it nothing is
// delivered, reported or kept, however much follows; only Reset starts afresh.
TEST_P(BufferOverlong, DeliversAndKeepsNothingMore) {
  const OverlongCase& c = GetParam();
  Recorder r;
  // Only the header is sent, with no payload, so the error must come from the announced length
  // alone.
  const std::string bad = kA + header(1, 9, MessageTypeData, c.length);
  if (c.split == 0) {
    r.Write(bad);
  } else {
    r.Write(bad.substr(0, kA.size() + c.split));
    r.Write(bad.substr(kA.size() + c.split));
  }
  ASSERT_EQ(r.messages.size(), 1u);  // the message before it
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], Errc::message_too_long);
  EXPECT_EQ(r.buffer.BufferedForTest(), 0u);

  // 10 MiB of well-formed frames: none may come out, none may be kept.
  std::string chunk;
  while (chunk.size() + kA.size() <= 4096) chunk += kA;
  // The shift binds tighter than the comparison. A chunk holds 273 frames of 15 bytes, 4095 in
  // all, so the loop makes 2561 writes.
  for (std::size_t fed = 0; fed < 10u << 20; fed += chunk.size()) {
    r.Write(chunk);
    ASSERT_EQ(r.buffer.BufferedForTest(), 0u);
  }
  EXPECT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.errors.size(), 1u);

  r.buffer.Reset();
  r.Write(kB);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[1].Data, "B");
}

// The last two lengths would be negative as signed 32-bit numbers and slip under a signed limit
// check; the parser compares them unsigned. The splits at 11 and 13 cut inside the length field.
INSTANTIATE_TEST_SUITE_P(Cases, BufferOverlong,
                         ::testing::Values(OverlongCase{"OneAboveLimit", kMaxMessageLength + 1, 0},
                                           OverlongCase{"OneAboveLimitSplit", kMaxMessageLength + 1,
                                                        11},
                                           OverlongCase{"SignBitSet", 0x80000000u, 0},
                                           OverlongCase{"AllOnes", 0xFFFFFFFFu, 13}),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace ostrel::wire
