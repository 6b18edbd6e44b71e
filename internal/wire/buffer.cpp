#include "internal/wire/buffer.h"

#include <algorithm>
#include <utility>

namespace ostrel::wire {

void Buffer::Reset() {
  in_ = {};
  buf_.clear();
  msgLen_ = 0;
  msg_ = Message{};
  stalled_ = false;
}

Result<std::optional<Message>> Buffer::Next() {
  // After an over-long header the stream cannot be framed again: everything
  // that follows is dropped unread, so a peer cannot make us hold bytes.
  if (stalled_) {
    in_ = {};
    return std::optional<Message>();
  }
  for (;;) {
    if (msgLen_ > 0) {
      const std::size_t take = std::min(static_cast<std::size_t>(msgLen_), in_.size());
      msg_.Data.append(in_.data(), take);
      in_.remove_prefix(take);
      msgLen_ -= static_cast<std::int64_t>(take);
      if (msgLen_ > 0) return std::optional<Message>();
      return std::optional<Message>(std::exchange(msg_, Message{}));
    }
    if (in_.empty()) return std::optional<Message>();
    Result<std::optional<Message>> started = std::optional<Message>();
    if (!buf_.empty()) {
      // A header split across reads: complete it. Its first byte was checked
      // when it arrived.
      const std::size_t take = std::min(kMessageHeaderSize - buf_.size(), in_.size());
      buf_.append(in_.data(), take);
      in_.remove_prefix(take);
      if (buf_.size() < kMessageHeaderSize) return std::optional<Message>();
      char header[kMessageHeaderSize];
      std::copy(buf_.begin(), buf_.end(), header);
      buf_.clear();
      started = startMessage(header);
    } else if (in_.front() != 1) {
      // Drops everything, the rest of these bytes included: the next chunk
      // must begin with a header.
      Reset();
      return Error(make_error_code(Errc::invalid_start));
    } else if (in_.size() < kMessageHeaderSize) {
      buf_.assign(in_.data(), in_.size());
      in_ = {};
      return std::optional<Message>();
    } else {
      const char* header = in_.data();
      in_.remove_prefix(kMessageHeaderSize);
      started = startMessage(header);
    }
    if (!started || *started) return started;
  }
}

Result<std::optional<Message>> Buffer::startMessage(const char* header) {
  const MessageHeader h = MessageHeader::ReadFrom(header);
  const std::uint32_t length = h.Length;
  if (length > kMaxMessageLength) {
    // Checked before anything is allocated for the payload.
    Reset();
    stalled_ = true;
    return Error(make_error_code(Errc::message_too_long));
  }
  Message m;
  m.Version = h.Version;
  m.Id = h.Id;
  m.Type = h.Type;
  m.Length = static_cast<std::int32_t>(length);
  if (length == 0) return std::optional<Message>(std::move(m));
  // The length is bounded, so the payload is allocated once, up front, and
  // the reads of a large message are appended without regrowing it.
  m.Data.reserve(length);
  msg_ = std::move(m);
  msgLen_ = length;
  return std::optional<Message>();
}

error_code ReadFrames(Buffer& buffer, std::string_view chunk, std::vector<Message>& out) {
  buffer.Feed(chunk);
  for (;;) {
    auto next = buffer.Next();
    if (!next) return next.error().Code();
    if (!*next) return {};
    out.push_back(std::move(**next));
  }
}

}  // namespace ostrel::wire
