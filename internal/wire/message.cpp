#include "internal/wire/message.h"

#include <atomic>
#include <cstring>

namespace ostrel::wire {

namespace {

// Shared by every connection and thread; only grows, so ids never repeat
// within a process.
std::atomic<std::uint64_t> lastMessageId{0};

}  // namespace

std::uint64_t NextMessageId() { return lastMessageId.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string Message::Marshal() {
  if (Id == 0) Id = NextMessageId();
  if (Version == 0) Version = 1;
  // The sender does not cap the length: the payloads this system sends are
  // bounded by their producers (one client read, one control record).
  Length = static_cast<std::int32_t>(Data.size());
  std::string out(kMessageHeaderSize + Data.size(), '\0');
  MessageHeader{Version, Id, Type, static_cast<std::uint32_t>(Data.size())}.WriteTo(out.data());
  if (!Data.empty()) std::memcpy(out.data() + kMessageHeaderSize, Data.data(), Data.size());
  return out;
}

void PutMessageHeader(char* out, std::uint8_t type, std::uint32_t length) {
  MessageHeader{1, NextMessageId(), type, length}.WriteTo(out);
}

std::string MarshalMessage(std::uint8_t type, std::string_view payload) {
  std::string out(kMessageHeaderSize + payload.size(), '\0');
  PutMessageHeader(out.data(), type, static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) {
    std::memcpy(out.data() + kMessageHeaderSize, payload.data(), payload.size());
  }
  return out;
}

}  // namespace ostrel::wire
