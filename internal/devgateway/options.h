// Command-line options of ostrel-gateway, and the address rules it applies:
// it listens on loopback only and, unless told otherwise, dials loopback only.
#pragma once

#include "ground/errors/error.h"
#include "internal/devtools/listener.h"
#include "support/core/net.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::devgateway {

/// The two updates a gateway hands out: the user-interface archive and the
/// proxy program.
enum class TransferKind : std::uint8_t { Archive = 0, Program = 1 };

/// A key text that replaces its user's current key some time after start.
struct KeyChange {
  std::chrono::seconds after{0};
  std::string path;
};

/// Misbehaviour of one kind of transfer, for tests of the receiving side.
struct TransferFaults {
  /// Announce a sum that is not the file's.
  bool wrongSum = false;
  /// Close the connection after this many data messages of the transfer.
  std::optional<int> stopAfterChunks;
  /// Stop sending after this many data messages and keep the connection open.
  std::optional<int> stallAfterChunks;
  /// After the file, keep sending data messages without end (the file's
  /// content again and again) and never send the end message.
  bool endless = false;
  /// After every this many data messages, start the transfer again (a new
  /// start message, the file's first bytes again), without end.
  std::optional<int> restartAfterChunks;
};

struct GatewayOptions {
  /// The tunnel port and the key updater's port; both speak the same protocol.
  std::optional<tcp::endpoint> listen;
  std::optional<tcp::endpoint> api;
  /// Files holding one key text each: the users this gateway serves.
  std::vector<std::string> keyFiles;
  /// Off: only loopback destinations may be dialed, so that a gateway left
  /// running is not an open relay for anyone who can reach it.
  bool allowAnyDestination = false;
  /// Key texts that become current later (--next-key SECONDS:PATH), in order.
  std::vector<KeyChange> nextKeys;
  /// Put the user's current key text into every auth reply, on either port.
  /// (Keys that differ only in their rules authenticate alike, so the gateway
  /// cannot tell which one a proxy holds; a proxy ignores a key it has.)
  bool keyInAuthReply = false;
  /// The updates served on request, read once at start; empty: none.
  std::string archiveFile;
  std::string programFile;
  std::string programVersion;  // announced as it is, even when malformed
  /// After every auth reply, on either port, the program is sent unasked
  /// once for each of these versions, in order (announced as they are).
  std::vector<std::string> pushProgramVersions;
  /// After every auth reply, on either port, the archive is sent unasked.
  bool pushArchive = false;
  /// After every auth reply, on either port: the start of an archive nobody
  /// asked for, then this many further auth replies, while the proxy's side
  /// is not read.
  int floodAuthReplies = 0;
  /// Largest data message of a transfer.
  std::size_t chunkSize = 64 * 1024;
  /// Pause before each data message of a transfer (a slow link).
  std::chrono::milliseconds chunkDelay{0};
  std::array<TransferFaults, 2> transferFaults;  // by TransferKind
  int threads = 1;                               // one io thread: see the proxy's runtime for why

  // Misbehaviour for tests of the proxy's recovery paths. They act on
  // connections of the tunnel port only; the key updater's port behaves.
  /// Close the first N authenticated connections right after the auth reply.
  int dropAfterAuth = 0;
  /// Answer a connect request with a close message instead of relaying.
  bool sendCloseAfterConnect = false;
  /// Send this error message right after the auth reply.
  std::optional<std::string> sendErrorAfterAuth;
  /// Wait this long before sending the ticket.
  std::chrono::milliseconds ticketDelay{0};
  /// Drop (close without a close message) an authenticated connection that
  /// has sent no connect request within this time, as gateways that drop
  /// idle connections do; 0: never.
  std::chrono::milliseconds dropIdle{0};
  /// Drop (close without a close message) each of the first `connections`
  /// relaying connections once it has sent `bytes` bytes of origin data.
  struct DropAfterBytes {
    std::uint64_t bytes = 0;
    int connections = 1;
  };
  std::optional<DropAfterBytes> dropAfterBytes;
  /// Break the framing of each of the first `connections` relaying
  /// connections at its `message`-th data message to the proxy: a stray 0x00
  /// byte goes out in the same write just before that message
  /// (--stray-byte), or a header announcing one byte more than a message may
  /// hold goes out in its place (--long-header).
  struct BadFrame {
    bool longHeader = false;
    int message = 1;
    int connections = 1;
  };
  std::optional<BadFrame> badFrame;
  /// Close every connection as soon as it is accepted.
  bool closeAtOnce = false;
  /// Never send a ticket: the proxy's handshake never completes.
  bool noTicket = false;
  /// Refuse every authentication, as for a revoked or unknown key.
  bool refuseTokens = false;

  bool help = false;
};

extern const std::string_view kGatewayUsage;

/// Parses the arguments after the program name ("--name value" or
/// "--name=value"). Errors name the offending option.
Result<GatewayOptions> ParseGatewayArgs(const std::vector<std::string>& args);

// The loopback rules of the gateway's addresses: it listens on loopback only
// and, unless told otherwise, dials loopback only (see internal/devtools/listener.h).
using devtools::EndpointText;
using devtools::IsLoopbackAddress;
using devtools::IsLoopbackDestination;
using devtools::ParseEndpoint;
using devtools::ParseLoopbackEndpoint;

}  // namespace ostrel::devgateway
