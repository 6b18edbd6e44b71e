#include "internal/proxies/buffer.h"

#include <algorithm>
#include <utility>

namespace ostrel::proxies {

namespace {

// The one error value: made when the process starts, so that every report
// hands out the same object.
const Error invalidStartError("buffer: invalid start");

}  // namespace

const Error& Buffer::InvalidStart() { return invalidStartError; }

Buffer::Buffer(OnMessage onMessage, OnError onError)
    : onMessage_(std::move(onMessage)), onError_(std::move(onError)) {}

void Buffer::Reset() {
  buf_.clear();
  msgLen_ = 0;
  msg_ = Message{};
  stalled_ = false;
}

void Buffer::Write(std::string_view chunk) {
  // After an over-long header the stream cannot be framed again: everything
  // that follows is dropped unread, so a peer cannot make us hold bytes.
  if (stalled_ || chunk.empty()) return;

  if (msgLen_ > 0) {
    collect(chunk);
    if (chunk.empty()) return;
  }

  if (!buf_.empty()) {
    // A header split across reads: complete it from the chunk. Its first byte
    // was checked when it arrived.
    const std::size_t take = std::min(kMessageHeaderSize - buf_.size(), chunk.size());
    buf_.append(chunk.data(), take);
    chunk.remove_prefix(take);
    if (buf_.size() < kMessageHeaderSize) return;
    char header[kMessageHeaderSize];
    std::copy(buf_.begin(), buf_.end(), header);
    buf_.clear();
    if (!startMessage(header)) return;
    if (msgLen_ > 0) collect(chunk);
  }

  parse(chunk);
}

void Buffer::parse(std::string_view bytes) {
  while (!bytes.empty()) {
    if (bytes.front() != 1) {
      invalidStart();
      return;
    }
    if (bytes.size() < kMessageHeaderSize) {
      buf_.assign(bytes.data(), bytes.size());
      return;
    }
    if (!startMessage(bytes.data())) return;
    bytes.remove_prefix(kMessageHeaderSize);
    if (msgLen_ > 0) collect(bytes);
  }
}

bool Buffer::startMessage(const char* header) {
  const MessageHeader h = MessageHeader::ReadFrom(header);
  const std::uint32_t length = h.Length;
  if (length > kMaxMessageLength) {
    // Checked before anything is allocated for the payload.
    Reset();
    stalled_ = true;
    return false;
  }
  Message m;
  m.Version = h.Version;
  m.Id = h.Id;
  m.Type = h.Type;
  m.Length = static_cast<std::int32_t>(length);
  msg_ = Message{};
  if (length == 0) {
    onMessage_(std::move(m));
    return true;
  }
  // The length is bounded, so the payload is allocated once, up front, and
  // the reads of a large message are appended without regrowing it.
  m.Data.reserve(length);
  msg_ = std::move(m);
  msgLen_ = length;
  return true;
}

void Buffer::collect(std::string_view& bytes) {
  const std::size_t take = std::min(static_cast<std::size_t>(msgLen_), bytes.size());
  msg_.Data.append(bytes.data(), take);
  bytes.remove_prefix(take);
  msgLen_ -= static_cast<std::int64_t>(take);
  if (msgLen_ == 0) {
    Message whole = std::move(msg_);
    msg_ = Message{};
    onMessage_(std::move(whole));
  }
}

void Buffer::invalidStart() {
  // Drops everything, the rest of this chunk included: the next chunk must
  // begin with a header.
  Reset();
  onError_(InvalidStart());
}

}  // namespace ostrel::proxies
