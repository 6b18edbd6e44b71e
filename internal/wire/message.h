// One gateway frame: a 14-byte header (version, id, type, length; big-endian)
// followed by the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::wire {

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

/// The header, field by field. This is the one description of its layout:
/// the senders write it and the parser reads it through here.
struct MessageHeader {
  std::uint8_t Version = 1;
  std::uint64_t Id = 0;
  std::uint8_t Type = 0;
  std::uint32_t Length = 0;

  /// Writes the header into `out`, which must hold kMessageHeaderSize bytes.
  void WriteTo(char* out) const noexcept {
    out[kVersionAt] = static_cast<char>(Version);
    putBigEndian(out + kIdAt, Id);
    out[kTypeAt] = static_cast<char>(Type);
    putBigEndian(out + kLengthAt, Length);
  }

  /// Reads the header at `in`, which must hold kMessageHeaderSize bytes.
  static MessageHeader ReadFrom(const char* in) noexcept {
    MessageHeader h;
    h.Version = static_cast<std::uint8_t>(in[kVersionAt]);
    h.Id = getBigEndian<std::uint64_t>(in + kIdAt);
    h.Type = static_cast<std::uint8_t>(in[kTypeAt]);
    h.Length = getBigEndian<std::uint32_t>(in + kLengthAt);
    return h;
  }

 private:
  static constexpr std::size_t kVersionAt = 0;
  static constexpr std::size_t kIdAt = 1;
  static constexpr std::size_t kTypeAt = 9;
  static constexpr std::size_t kLengthAt = 10;
  static_assert(kLengthAt + sizeof(Length) == kMessageHeaderSize);

  template <class T>
  static void putBigEndian(char* out, T v) noexcept {
    for (std::size_t i = sizeof(T); i-- > 0;) {
      out[i] = static_cast<char>(v & 0xFF);
      v >>= 8;
    }
  }
  template <class T>
  static T getBigEndian(const char* in) noexcept {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
    return v;
  }
};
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

/// A whole frame of `type` with `payload`, with a fresh id.
std::string MarshalMessage(std::uint8_t type, std::string_view payload);

}  // namespace ostrel::wire
