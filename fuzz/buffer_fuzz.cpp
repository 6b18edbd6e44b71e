// Feeds the input to a Buffer through the reading loop in chunks whose sizes
// also come from the input, and checks every step against a plain reference
// parser that re-reads the whole pending stream each time.
#include "internal/wire/buffer.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using ostrel::wire::Buffer;
using ostrel::wire::Errc;
using ostrel::wire::kMaxMessageLength;
using ostrel::wire::kMessageHeaderSize;
using ostrel::wire::Message;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "buffer_fuzz: %s\n", what);
  std::abort();
}

std::uint32_t readUint32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::uint64_t readUint64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The frame rules applied to everything received so far, with no state but the
// pending bytes. A bad start byte is always in the chunk just written (earlier
// chunks were checked up to their last message boundary), so clearing the
// pending bytes drops exactly the rest of that chunk.
struct Reference {
  std::string pending;
  bool stalled = false;
  std::vector<Message> messages;
  std::size_t errors = 0;

  void Write(std::string_view chunk) {
    if (stalled) return;
    pending.append(chunk);
    std::size_t pos = 0;
    while (pos < pending.size()) {
      if (pending[pos] != 1) {
        pending.clear();
        ++errors;
        return;
      }
      if (pending.size() - pos < kMessageHeaderSize) break;
      const std::uint32_t length = readUint32(pending.data() + pos + 10);
      if (length > kMaxMessageLength) {
        pending.clear();
        stalled = true;
        ++errors;  // reported once
        return;
      }
      if (pending.size() - pos < kMessageHeaderSize + length) break;
      Message m;
      m.Version = static_cast<std::uint8_t>(pending[pos]);
      m.Id = readUint64(pending.data() + pos + 1);
      m.Type = static_cast<std::uint8_t>(pending[pos + 9]);
      m.Length = static_cast<std::int32_t>(length);
      m.Data = pending.substr(pos + kMessageHeaderSize, length);
      messages.push_back(std::move(m));
      pos += kMessageHeaderSize + length;
    }
    pending.erase(0, pos);
  }

  void Reset() {
    pending.clear();
    stalled = false;
  }
};

bool same(const Message& a, const Message& b) {
  return a.Version == b.Version && a.Id == b.Id && a.Type == b.Type && a.Length == b.Length &&
         a.Data == b.Data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Reference ref;
  std::vector<Message> got;
  std::size_t errors = 0;
  std::size_t fed = 0;
  std::size_t framed = 0;  // header and payload bytes of the delivered messages

  Buffer buffer;
  std::vector<Message> batch;
  while (in.remaining_bytes() > 0) {
    // Chunk sizes from the end of the input, contents from the front: 254
    // resets the parser, 255 writes all that is left.
    const std::uint8_t op = in.ConsumeIntegral<std::uint8_t>();
    if (op == 254) {
      buffer.Reset();
      ref.Reset();
      check(buffer.BufferedForTest() == 0, "Reset kept bytes");
      continue;
    }
    const std::size_t n = op == 255 ? in.remaining_bytes() : op;
    const std::string chunk = in.ConsumeBytesAsString(n);
    batch.clear();
    if (const auto ec = ReadFrames(buffer, chunk, batch)) {
      check(ec == Errc::invalid_start || ec == Errc::message_too_long,
            "reported an error of another kind");
      ++errors;
    }
    for (auto& m : batch) {
      check(m.Version == 1, "delivered a message whose version is not 1");
      check(m.Length >= 0 && static_cast<std::uint32_t>(m.Length) <= kMaxMessageLength,
            "delivered length out of range");
      check(m.Data.size() == static_cast<std::size_t>(m.Length), "payload size != Length");
      framed += kMessageHeaderSize + m.Data.size();
      got.push_back(std::move(m));
    }
    ref.Write(chunk);
    fed += chunk.size();

    check(framed <= fed, "delivered more bytes than were fed");
    check(buffer.BufferedForTest() <= kMessageHeaderSize + kMaxMessageLength,
          "holds more than one message");
    check(buffer.BufferedForTest() <= ref.pending.size(), "holds bytes the stream no longer needs");
    check(errors == ref.errors, "error count differs from the reference");
    check(got.size() == ref.messages.size(), "message count differs from the reference");
    for (std::size_t i = 0; i < got.size(); ++i) {
      check(same(got[i], ref.messages[i]), "message differs from the reference");
    }
  }
  return 0;
}
