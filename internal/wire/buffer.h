// The incremental parser of a gateway byte stream: bytes in, whole messages
// out, in stream order. Sans I/O; owned by one connection's reader, which
// pulls: Feed the bytes of a read, then Next until it needs more.
#pragma once

#include "ground/errors/error.h"
#include "internal/wire/errors.h"
#include "internal/wire/message.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::wire {

class Buffer {
 public:
  /// The next bytes of the stream (any number, none included). They are
  /// read in place: they must stay as they are until Next has used them up
  /// (returned nothing or an error).
  void Feed(std::string_view chunk) { in_ = chunk; }

  /// The next whole message; nothing when the bytes fed so far hold no more
  /// (a partial header or payload is kept for the next Feed); or the error
  /// that ends the framing, reported once:
  /// - Errc::invalid_start: a byte other than 1 where a header must begin.
  ///   Everything held and the rest of the fed bytes are dropped; the next
  ///   Feed must begin with a header.
  /// - Errc::message_too_long: a header announcing more than
  ///   kMaxMessageLength bytes. Nothing more is delivered and nothing more is
  ///   kept, however much is fed, until Reset.
  Result<std::optional<Message>> Next();

  /// Discards everything held, a partly collected message included.
  void Reset();

  /// Bytes held for later: a partial header and the collected part of a
  /// partial payload. Lets tests see that nothing is kept without bound.
  std::size_t BufferedForTest() const { return buf_.size() + msg_.Data.size(); }

 private:
  // Starts the message of a complete header: the message at once when it has
  // no payload, or an error when the length is over the limit.
  Result<std::optional<Message>> startMessage(const char* header);

  std::string_view in_;
  // A partial header only (fewer than kMessageHeaderSize bytes, first byte 1):
  // whole headers and payloads are taken straight from the fed bytes.
  std::string buf_;
  std::int64_t msgLen_ = 0;
  Message msg_;
  bool stalled_ = false;
};

/// The reading loop of both ends of a connection: feeds `chunk` and appends
/// every whole message in it to `out`, in stream order. Returns the error
/// that ends the framing, if the chunk held one (the messages before it are
/// in `out`); success when the chunk is used up.
error_code ReadFrames(Buffer& buffer, std::string_view chunk, std::vector<Message>& out);

}  // namespace ostrel::wire
