// One gateway frame: a 14-byte header (version, id, type, length; big-endian)
// followed by the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::proxies {

enum MessageType : std::uint8_t {
  MessageTypeData = 1,
  MessageTypeAuth = 2,
  MessageTypeAppConnect = 3,
  MessageTypeTicket = 4,
  MessageTypeRules = 6,
  MessageTypeKey = 7,
  MessageTypeAppReconnect = 8,
  MessageTypeAppDownloadUI = 13,
  MessageTypeAppDownloadUIStart = 14,
  MessageTypeAppDownloadUIData = 15,
  MessageTypeAppDownloadUIEnd = 16,
  MessageTypeAppDownloadProxy = 17,
  MessageTypeAppDownloadProxyStart = 18,
  MessageTypeAppDownloadProxyData = 19,
  MessageTypeAppDownloadProxyEnd = 20,
  MessageTypeClose = 254,
  MessageTypeError = 255,
};

inline constexpr std::size_t kMessageHeaderSize = 14;
/// The largest payload the parser accepts.
inline constexpr std::uint32_t kMaxMessageLength = 204800;

struct Message {
  std::uint8_t Version = 0;
  std::uint64_t Id = 0;
  std::uint8_t Type = 0;
  std::int32_t Length = 0;
  std::string Data;

  /// Serialises the message. An Id of 0 takes the next process-wide id, a
  /// Version of 0 becomes 1, Length is set from Data; the message keeps them.
  std::string Marshal();
};

/// Next value of the process-wide message id counter (first is 1).
std::uint64_t NextMessageId();

/// Writes a header for a new message (version 1, fresh id) into `out`, which
/// must hold kMessageHeaderSize bytes: lets a sender build a frame in place.
void PutMessageHeader(char* out, std::uint8_t type, std::uint32_t length);

/// Tunes the C library's allocator for message-sized buffers: a payload of up
/// to kMaxMessageLength bytes comes from the heap rather than a mapping of its
/// own, and the heap keeps a few megabytes free at its top instead of giving
/// them back after every message, so that a bulk transfer does not fault its
/// buffers' pages in afresh for each message. Call once, first thing in main.
void KeepMessageMemory();

/// A whole frame of `type` with `payload`, with a fresh id.
std::string MarshalMessage(std::uint8_t type, std::string_view payload);

}  // namespace ostrel::proxies
