// One TCP connection to a gateway, seen as a stream of messages: its reader
// answers the ticket, marks the connection authenticated, dispatches every
// message and tells its owner (the watcher) what happens.
//
// Threading: the socket is bound to a strand. The reader, the writer and every
// watcher notification run on that strand; the owner's coroutines share it.
// Close() may be called from any thread.
#pragma once

#include "ground/errors/error.h"
#include "internal/proxies/current_key.h"
#include "internal/proxies/update_transfers.h"
#include "internal/wire/message.h"
#include "platform/sockets.h"
#include "support/core/net.h"
#include "support/netio/write_queue.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::proxies {

class GatewayConn;

/// The owner of a gateway connection. All calls come on the connection's
/// strand, and each names the connection it comes from: an owner that has
/// moved on to another connection ignores the one it left. A connection that
/// was closed notifies nothing more.
class GatewayConnWatcher {
 public:
  virtual ~GatewayConnWatcher() = default;
  /// After the first authentication reply, with the connection's ticket
  /// (later replies may refresh the key; they notify nothing).
  virtual awaitable<void> OnAuth(GatewayConn& from, std::string ticket) = 0;
  /// After the gateway's close message.
  virtual void OnClose(GatewayConn& from) = 0;
  /// When the reader ends and the connection was not closed by request.
  virtual void OnDisconnect(GatewayConn& from) = 0;
  /// After each error message, with the gateway's text.
  virtual void OnError(GatewayConn& from, std::string text) = 0;
  /// The payload of a data message, still under the ticket cipher. The reader
  /// reads on only once this returns, so a slow client slows the gateway.
  virtual awaitable<void> OnReceive(GatewayConn& from, std::string data) = 0;
};

/// True when two key records authenticate as the same user with the same
/// tunnel key (both absent counts as the same).
bool SameIdentity(const wire::UserKey* a, const wire::UserKey* b);

class GatewayConn : public std::enable_shared_from_this<GatewayConn> {
 public:
  /// Frames queued for the writer at most; senders wait beyond that.
  static constexpr std::size_t kWriteQueueDepth = netio::WriteQueue::kDefaultDepth;
  /// How long the ticket and the authentication reply may take together. A
  /// connection not authenticated by then is closed as dropped (OnDisconnect),
  /// as is, at any time, one whose stream cannot be framed.
  static constexpr std::chrono::seconds kHandshakeLimit{10};
  /// How long a gateway that has gone silent keeps a connection: sent data
  /// unacknowledged for 15 s ends it (see watchSilence; a gateway that keeps
  /// its window shut but answers is alive however long it takes nothing),
  /// and a connection that received nothing for 10 s is probed every 2 s
  /// until three probes went unanswered. Either way the owner sees a drop
  /// within 20 s of the silence, where the system alone would wait a quarter
  /// of an hour.
  static constexpr platform::Liveness kLiveness{std::chrono::seconds(15), std::chrono::seconds(10),
                                                std::chrono::seconds(2), 3};
  /// How often a connection with sent data outstanding looks at its
  /// acknowledgements.
  static constexpr std::chrono::seconds kSilenceCheck{2};
  /// A connection kept ready for a tunnel is probed after this long without
  /// a word from the gateway, and again every this long while unanswered,
  /// so that a ready connection that still hears from its gateway is known
  /// to be alive (see HeardFromLately).
  static constexpr std::chrono::seconds kReadyProbe{1};

  /// A connection over `raw`, which must be connected and bound to a strand.
  static std::shared_ptr<GatewayConn> Make(tcp::socket raw);

 private:
  struct MadeByMake {};

 public:
  GatewayConn(MadeByMake, tcp::socket raw);
  ~GatewayConn();

  /// The reader loop; returns when the connection has ended. Spawn it on
  /// Executor(). Also binds the writer and starts the handshake deadline.
  awaitable<void> Start();

  /// Marks the connection closed by request and closes the socket: the reader
  /// then ends without OnDisconnect. Idempotent; any thread.
  void Close();

  /// Queues one whole frame for the connection's single writer, so frames
  /// from several coroutines never interleave. Waits while the queue is full;
  /// fails once the connection is closed. On the strand.
  awaitable<error_code> Send(std::string frame);
  /// Send of a message of `type` with `payload` (fresh id, version 1).
  awaitable<error_code> SendMessage(std::uint8_t type, std::string_view payload);
  /// Sends from any thread without waiting for room (used outside the strand).
  void Post(std::string frame);

  /// Attaches the owner (on the strand). Attaching after the reader started is
  /// allowed: the owner then checks IsAuthenticated() itself.
  void SetWatcher(std::shared_ptr<GatewayConnWatcher> watcher);

  /// A transfer that has gone this long without a message counts as stalled.
  static constexpr std::chrono::seconds kTransferStallLimit = UpdateTransfers::kStallLimit;

  /// True while an update transfer on this connection (asked for by a key
  /// refresh, or started by the gateway) has not ended, the connection is
  /// open and the transfer's last message came within kTransferStallLimit.
  /// Any thread.
  bool TransferInProgress() const noexcept { return updates_->InProgress(); }

  /// Ready connections are probed every kReadyProbe while idle; a tunnel
  /// that takes one puts its probes back to kLiveness's. On the strand.
  void ProbeAsReady(bool ready);
  /// The gateway's system acknowledged something within a ready probe's
  /// period and a few round trips: the connection was alive that recently.
  /// True where the system does not tell (its keepalive then ends a dead
  /// ready connection within a few probes). On the strand.
  bool HeardFromLately();

  /// The connection was closed because the network no longer leads to its
  /// gateway from its address (a drop its owner did not cause).
  bool DroppedForRoute() const noexcept { return routeDropped_.load(); }

  bool IsAuthenticated() const noexcept { return isAuthenticated_.load(); }
  bool IsClosed() const noexcept { return isClosed_.load(); }
  /// The ticket from the last ticket message (on the strand).
  const std::string& Ticket() const noexcept { return ticket_; }
  /// The key record the last authentication body was made from (on the
  /// strand): the identity and tunnel key the gateway knows this connection
  /// by. Everything sent on the connection is made from it.
  const wire::UserKeyPtr& AuthUserKey() const noexcept { return authKey_; }
  /// The gateway's address, "host:port", as the socket reported it.
  const std::string& RemoteAddr() const noexcept { return remoteAddr_; }
  net::any_io_executor Executor() { return raw_.get_executor(); }
  /// What the system knows of the connection's sending side (on the strand).
  platform::TcpProgress Progress() { return platform::QueryTcpProgress(raw_); }

  /// The network changed: closes, as dropped, every open connection whose
  /// local address no interface holds any more, or whose gateway the system
  /// now reaches through another interface than the one holding it, so that
  /// its owner starts over at once instead of waiting on a dead path. A
  /// connection whose address is still assigned on the interface its route
  /// takes stays, even where new connections now leave from another address
  /// (a new preferred address, a temporary IPv6 address rotated). Each
  /// connection is dropped once. `probe`: where the routes are asked.
  /// Returns the connections dropped. Any thread.
  static std::vector<std::shared_ptr<GatewayConn>> DropThoseLeadingNowhere(
      const net::any_io_executor& probe);
  /// The local address new connections to this one's gateway would leave
  /// from now is this one's own. Any thread.
  bool FromPreferredSource(const net::any_io_executor& probe) const;
  /// Both ends as connected. Any thread.
  const tcp::endpoint& LocalEnd() const noexcept { return localEnd_; }
  const tcp::endpoint& RemoteEnd() const noexcept { return remoteEnd_; }

  /// Runs one received message through the dispatch, as the reader would
  /// (fuzzing and tests).
  awaitable<void> DispatchForTest(wire::Message msg) { return dispatch(std::move(msg)); }

 private:
  awaitable<void> dispatch(wire::Message msg);
  awaitable<void> handleTicketMessage(const wire::Message& msg);
  awaitable<void> handleAuthMessage(const wire::Message& msg);
  void handleKeyMessage(const wire::Message& msg);
  void handleErrorMessage(const wire::Message& msg);
  void handleCloseMessage();
  void closeNow();
  awaitable<void> watchHandshake(std::shared_ptr<GatewayConn> self);
  /// Closes the connection as dropped when the route moved (on its strand).
  void dropForRoute(std::string from);
  /// While sent data is outstanding, looks every kSilenceCheck at how long
  /// the gateway has acknowledged nothing, and ends the connection as
  /// dropped past kLiveness.unacknowledged unless its window is shut. On the
  /// strand; runs only where the system tells the time of the last
  /// acknowledgement (elsewhere the system's own limit applies).
  void watchSilence();
  void checkSilence();

  tcp::socket raw_;
  std::string remoteAddr_;
  // Both ends as connected, for route checks from any thread.
  tcp::endpoint localEnd_;
  tcp::endpoint remoteEnd_;
  std::string ticket_;
  wire::UserKeyPtr authKey_;
  std::atomic<bool> isClosed_{false};
  std::atomic<bool> isAuthenticated_{false};
  std::atomic<bool> routeDropped_{false};
  // The owner was told of an authentication: later replies tell it nothing.
  bool authNotified_ = false;
  bool watchingSilence_ = false;
  std::shared_ptr<GatewayConnWatcher> watcher_;
  netio::WriteQueue queue_;
  // The handshake's deadline, then the silence watch's checks.
  net::steady_timer timer_;

  // Key replacements and update downloads that arrive on this connection.
  std::shared_ptr<UpdateTransfers> updates_;
};

/// The gateway address ("host:port") of the connection whose reader started
/// most recently; empty before the first. Only the address is kept: a
/// connection must not outlive its network runtime.
std::string LatestGatewayAddress();

}  // namespace ostrel::proxies
