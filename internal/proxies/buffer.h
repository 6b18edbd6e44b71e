// The incremental parser of a gateway byte stream: bytes in, whole messages
// out, in stream order. Sans I/O; owned by one connection's reader.
#pragma once

#include "internal/proxies/message.h"
#include "support/errors/error.h"

#include <functional>
#include <string>
#include <string_view>

namespace ostrel::proxies {

class Buffer {
 public:
  using OnMessage = std::function<void(Message)>;
  using OnError = std::function<void(const Error&)>;

  Buffer(OnMessage onMessage, OnError onError);

  /// Feeds the next received bytes (any number, none included). Whole messages
  /// are delivered through onMessage before Write returns. A byte other than 1
  /// where a header must begin drops everything held and reports
  /// InvalidStart() through onError. After a header that announces more than
  /// kMaxMessageLength bytes nothing more is delivered and nothing more is
  /// kept, until Reset.
  void Write(std::string_view chunk);

  /// Discards everything held, a partly collected message included.
  void Reset();

  /// The one error value reported for a bad stream: "buffer: invalid start".
  static const Error& InvalidStart();

  /// True after a header that announced an over-long message: the stream
  /// cannot be framed again until Reset.
  bool Stalled() const noexcept { return stalled_; }

  /// Bytes held for later: a partial header and the collected part of a
  /// partial payload. Lets tests see that nothing is kept without bound.
  std::size_t BufferedForTest() const { return buf_.size() + msg_.Data.size(); }

 private:
  // Moves bytes from the front of `bytes` into the payload being collected;
  // delivers the message once it is whole.
  void collect(std::string_view& bytes);
  // Parses headers and payloads from `bytes`, which start at a message
  // boundary; keeps a trailing partial header in buf_.
  void parse(std::string_view bytes);
  // Starts the message of a complete header. False when the parser stalled
  // on an over-long length.
  bool startMessage(const char* header);
  void invalidStart();

  OnMessage onMessage_;
  OnError onError_;
  // A partial header only (fewer than kMessageHeaderSize bytes, first byte 1):
  // whole headers and payloads are taken straight from the caller's chunk.
  std::string buf_;
  std::int64_t msgLen_ = 0;
  Message msg_;
  bool stalled_ = false;
};

}  // namespace ostrel::proxies
