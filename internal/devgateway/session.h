// One accepted connection of the gateway: the ticket, the authentication,
// the dispatch of the proxy's messages and the close. The tunnel to an origin
// (tunnel_relay.h) and the key sums and update transfers (update_service.h)
// act through it.
#pragma once

#include "internal/devgateway/key_store.h"
#include "internal/devgateway/options.h"
#include "internal/devgateway/tunnel_relay.h"
#include "internal/methods/method_utils.h"
#include "internal/wire/buffer.h"
#include "internal/wire/message.h"
#include "support/core/net.h"
#include "support/netio/write_queue.h"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::devgateway {

/// Which port a connection came in on. Both speak the same protocol; the
/// misbehaviour switches act on the tunnel port only.
enum class ListenerKind { Tunnel, Api };

/// An update served on request: read once at start.
struct ServedFile {
  std::string content;
  std::string sum;  // MD5, 32 lowercase hexadecimal digits
};

/// What every connection of one gateway shares.
struct GatewayState {
  GatewayState(GatewayOptions o, std::shared_ptr<KeyStore> k)
      : options(std::move(o)),
        keys(std::move(k)),
        dropsLeft(options.dropAfterAuth),
        byteDropsLeft(options.dropAfterBytes ? options.dropAfterBytes->connections : 0),
        badFramesLeft(options.badFrame ? options.badFrame->connections : 0) {}

  const GatewayOptions options;
  const std::shared_ptr<KeyStore> keys;
  /// Authenticated tunnel connections still to be dropped (--drop-after-auth).
  std::atomic<int> dropsLeft;
  /// Relaying connections still to be dropped (--drop-after-bytes).
  std::atomic<int> byteDropsLeft;
  /// Relaying connections whose framing is still to be broken (--stray-byte,
  /// --long-header).
  std::atomic<int> badFramesLeft;
  std::atomic<std::uint64_t> lastConnectionId{0};
  /// Set before the first connection is accepted; null when not served.
  std::shared_ptr<const ServedFile> archive, program;

  /// Takes one drop if any is left.
  bool TakeDrop();
  bool TakeByteDrop();
  bool TakeBadFrame();
};

/// Largest read from either side: an origin read fills at most one data
/// message, as large as a message may be.
inline constexpr std::size_t kReadSize = wire::kMaxMessageLength;

/// Reads from either side land here and are framed or parsed before the
/// coroutine awaits anything, so one buffer per thread serves every
/// connection: an idle tunnel holds no read buffer at all.
std::array<char, kReadSize>& ReadScratch();

/// One connection of the gateway. Everything runs on the socket's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Stage : std::uint8_t { Ticketed, Authenticated, Relaying, Closing };

  Session(tcp::socket proxy, std::shared_ptr<GatewayState> state, ListenerKind kind);

  /// Greets the proxy, then reads and handles its messages until either side
  /// ends. Also binds the writer.
  awaitable<void> Serve();
  net::any_io_executor Executor() { return proxy_.get_executor(); }

  // For the tunnel relay and the update service.

  /// Queues one whole frame for the proxy; waits while the queue is full.
  awaitable<error_code> Send(std::string frame);
  awaitable<void> SendError(std::string text);
  /// Sends an error message and closes: the answer to anything refused.
  awaitable<void> Refuse(std::string text, const std::string& why);
  /// Ends the gateway's side: no more frames (those queued still go out),
  /// the origin closed, the proxy's side read and dropped until it closes or
  /// the linger limit passes.
  void BeginClose();
  /// Closes both sockets once the frames already queued are out (within the
  /// linger limit): a drop that the proxy sees after everything sent before.
  void CloseWhenSent();
  /// Closes both sockets now; queued frames are dropped.
  void CloseAll();

  Stage CurrentStage() const { return stage_; }
  void SetStage(Stage stage) { stage_ = stage; }
  bool Closed() const { return closed_; }
  /// The misbehaviour switches act on the tunnel port only.
  bool Misbehaves() const { return kind_ == ListenerKind::Tunnel; }
  const GatewayOptions& Options() const { return state_->options; }
  GatewayState& State() { return *state_; }
  /// The key the proxy authenticated with, and the ticket cipher made from it.
  const ServedKeyPtr& Key() const { return key_; }
  const methods::MethodInterface& Cipher() const { return *method_; }

  void Log(const std::string& text) const;

 private:
  // Sends the ticket. False when the connection is already over.
  awaitable<bool> greet();
  void writerEnded(error_code ec);
  awaitable<void> handle(wire::Message& m);
  awaitable<void> handleAuth(const wire::Message& m);
  // The auth reply's object: with --key-in-auth-reply, the user's current
  // key in "key" (a proxy that has it already ignores it).
  std::string authReplyJSON() const;

  tcp::socket proxy_;
  netio::WriteQueue writer_;
  TunnelRelay relay_;
  wire::Buffer parser_;
  // Messages of the last read, handled one after another before the next.
  std::vector<wire::Message> pending_;
  std::unique_ptr<net::steady_timer> linger_;
  std::shared_ptr<GatewayState> state_;
  std::string ticket_;
  ServedKeyPtr key_;           // the key the proxy authenticated with
  methods::MethodPtr method_;  // the ticket cipher
  std::uint64_t id_;
  ListenerKind kind_;
  Stage stage_ = Stage::Ticketed;
  bool closed_ = false;
  bool closeWhenSent_ = false;
};

/// Serves `socket` (made on a strand of its own) until either side ends.
void StartSession(tcp::socket socket, std::shared_ptr<GatewayState> state, ListenerKind kind);

}  // namespace ostrel::devgateway
