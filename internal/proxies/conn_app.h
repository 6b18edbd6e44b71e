// An application connection: carries one client connection through a gateway,
// and through a new gateway connection when the current one drops before
// anything came back from the origin (a new connection reaches a new origin
// connection, and the protocol has no sequence numbers: a stream can be
// carried on only while the origin has said nothing yet).
//
// Everything of one AppConn (its client socket, its gateway connections and
// their coroutines) runs on one strand: the client connection's, or that of
// the ready gateway connection it took (see WarmTunnels).
#pragma once

#include "internal/methods/method_utils.h"
#include "internal/proxies/backoff.h"
#include "internal/proxies/conn_gateway.h"
#include "internal/proxies/replay_buffer.h"
#include "internal/proxies/upgrade.h"
#include "internal/proxies/warm_tunnels.h"
#include "internal/wire/user_key.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::proxies {

/// What one tunnel carries, fixed before it starts.
struct TunnelRequest {
  /// The client's address ("host:port"); empty: asked of the socket.
  std::string clientAddr;
  wire::UserDomainRule rule;
  std::string methodName;
  /// Sent after every authentication: the request of a plain request, empty
  /// for CONNECT.
  std::string initData;
  /// Client bytes read ahead of the request head, sent once before the relay
  /// reads the client.
  std::string earlyData;
  /// The tunnel carries one plain request (sent as `initData`): the end of
  /// the client's sending side does not end the tunnel, whose answer still
  /// reaches the client until the gateway ends it (the origin was asked to
  /// close after answering).
  bool plainRequest = false;
  /// The plain request asks for a protocol upgrade (see AnswerGuard).
  bool upgrade = false;
};

/// Carries `client` (bound to a strand) through a gateway. The tunnel's
/// strand is chosen first: a ready connection's from sharedWarmTunnels when
/// one waits (the tunnel then runs there, and the call returns at once), else
/// the client's, with a connection from the pool. A key that names no gateway
/// closes the client at once. A failed pool call and a connection that drops
/// before its authentication are failed attempts: after failTry of them, or
/// after one once a plain request's client has finished sending, the client
/// connection is closed.
awaitable<void> RunTunnel(tcp::socket client, TunnelRequest request);

class AppConn : public GatewayConnWatcher, public std::enable_shared_from_this<AppConn> {
 public:
  /// Bytes of client data per data message at most: what gateways take from
  /// this client. A busy client's bytes leave as several messages in one
  /// write.
  static constexpr std::size_t kChunkSize = 4096;
  /// The most client bytes read at once.
  static constexpr std::size_t kReadSize = wire::kMaxMessageLength;
  /// The pause before an attempt that follows a failed one: doubles with
  /// each failure, from the first to the longest (see Backoff).
  static constexpr std::chrono::milliseconds kFirstPause{100};
  static constexpr std::chrono::milliseconds kLongestPause{3200};
  /// How often a tunnel whose connection dropped after its authentication,
  /// before any answer, starts over at once; further drops count as failed
  /// attempts, each after its pause.
  static constexpr std::int32_t kImmediateReconnects = 3;
  /// Connections the gateway refused (its error message, then the
  /// connection dropped before any answer) one client request gets at most:
  /// a destination a gateway will not reach is not asked for again and again.
  static constexpr std::int32_t kMostRefusals = 3;
  /// A gateway that reported an error before any answer and neither closes
  /// the tunnel, nor drops the connection, nor answers within this long is
  /// left as if it had dropped it.
  static constexpr std::chrono::seconds kRefusalGrace{10};

  /// Every coroutine and timer of the tunnel runs on `strand` (see
  /// RunTunnel). Made by RunTunnel.
  AppConn(net::any_io_executor strand, tcp::socket client, TunnelRequest request);

  /// Closes the client connection and the current gateway connection. Idempotent.
  void Close();

  // Notifications of a connection the tunnel has left are ignored.
  awaitable<void> OnAuth(GatewayConn& from, std::string ticket) override;
  void OnClose(GatewayConn& from) override;
  void OnDisconnect(GatewayConn& from) override;
  /// Logged. Before any answer it marks the attempt refused: the gateway's
  /// close message that follows ends the tunnel (OnClose), a drop that
  /// follows is a failed attempt (at most kMostRefusals of them).
  void OnError(GatewayConn& from, std::string text) override;
  awaitable<void> OnReceive(GatewayConn& from, std::string data) override;

 private:
  friend awaitable<void> RunTunnel(tcp::socket client, TunnelRequest request);

  // The tunnel's phase. Connecting: getting a gateway connection through its
  // authentication and the connect request; client bytes are held (up to the
  // replay buffer's room). Relaying: the current connection carries the
  // tunnel and client bytes go out. Closed: for good. Every change goes
  // through enter().
  enum class Phase { Connecting, Relaying, Closed };
  void enter(Phase next);
  bool closed() const { return phase_ == Phase::Closed; }
  bool relaying() const { return phase_ == Phase::Relaying; }

  /// Start on a connection from the pool, on the client's strand.
  awaitable<void> startDialled();
  /// Attempts until a gateway connection is set up; `afterFailure`: the
  /// previous connection failed, so the first attempt waits its pause.
  awaitable<void> connect(bool afterFailure);
  /// Start on a ready connection, on its strand.
  awaitable<void> startOn(std::shared_ptr<GatewayConn> ready);
  awaitable<void> relay(std::shared_ptr<AppConn> self);
  /// Appends `plain` to `out` as data messages of at most kChunkSize bytes
  /// each under `method`; on an encryption failure closes the tunnel and
  /// returns false.
  bool appendChunks(std::string& out, const methods::MethodPtr& method, std::string_view plain);
  /// A failed attempt on the current connection: the next one follows after
  /// its pause (or the tunnel ends, see connect).
  void retryAfterFailure(std::string why);
  bool isCurrent(const GatewayConn& from) const { return gateway_.get() == &from; }
  /// Keeps client bytes sent on the current connection for a replay.
  void keepForReplay(std::string_view plain);
  template <class... A>
  void log(const std::string& first, const A&... rest);

  // Where every coroutine of the tunnel runs: the client socket's strand, or
  // the strand of the ready connection the tunnel took.
  net::any_io_executor strand_;
  tcp::socket client_;
  std::string clientAddr_;
  wire::UserDomainRule rule_;
  std::string methodName_;
  std::string initData_;
  // Client bytes read while no gateway connection was ready (at first the
  // bytes read ahead of the request head), sent after the next connect
  // request before the relay reads on; and every client byte sent into the
  // tunnel so far (after initData_), while it can start over.
  ReplayBuffer replay_;
  bool plainRequest_ = false;
  // The client of a plain request has ended its sending side.
  bool clientDone_ = false;
  // A plain request's answer, on its way to the client.
  std::optional<AnswerGuard> answer_;
  std::string toClient_;  // the guard's output for the write in progress
  Phase phase_ = Phase::Connecting;
  // No connect request has reached a gateway yet: the next one asks for a
  // new origin connection (AppConnect), later ones for the same (AppReconnect).
  bool isNew_ = true;
  // The relay waits on this timer while it holds client bytes and has no
  // room for more (Connecting); entering Relaying wakes it.
  net::steady_timer readySignal_;
  net::steady_timer pause_;         // between failed attempts
  net::steady_timer refusalGrace_;  // see kRefusalGrace
  std::int32_t failures_ = 0;
  Backoff backoff_{kFirstPause, kLongestPause};
  std::int32_t reconnects_ = 0;  // of a live tunnel, before any answer
  std::int32_t refusals_ = 0;
  // The current connection's gateway reported an error before any answer.
  std::optional<std::string> refusal_;
  bool answered_ = false;  // a byte came back from the origin
  std::string lastError_;
  std::shared_ptr<GatewayConn> gateway_;
  // gateway_ is a ready connection taken from the set and has not dropped.
  bool onReady_ = false;
  methods::MethodPtr method_;
  std::string ticket_;
};

}  // namespace ostrel::proxies
