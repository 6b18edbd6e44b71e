#include "internal/proxies/conn_app.h"

#include "internal/proxies/conn_pool.h"
#include "internal/proxies/current_key.h"
#include "internal/proxies/debug.h"
#include "internal/proxies/sdk.h"
#include "internal/proxies/warm_tunnels.h"
#include "internal/wire/message_body_auth.h"
#include "support/logs/escape.h"
#include "support/netio/scratch.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace ostrel::proxies {

namespace {

// Client reads land here; see relay().
struct ClientReads {};
std::array<char, AppConn::kReadSize>& relayScratch() {
  return netio::ThreadScratch<ClientReads, AppConn::kReadSize>();
}

}  // namespace

AppConn::AppConn(net::any_io_executor strand, tcp::socket client, TunnelRequest request)
    : strand_(std::move(strand)),
      client_(std::move(client)),
      clientAddr_(request.clientAddr.empty() ? RemoteAddressText(client_)
                                             : std::move(request.clientAddr)),
      rule_(std::move(request.rule)),
      methodName_(std::move(request.methodName)),
      initData_(std::move(request.initData)),
      replay_(std::move(request.earlyData)),
      plainRequest_(request.plainRequest),
      readySignal_(strand_),
      pause_(strand_),
      refusalGrace_(strand_) {
  if (plainRequest_) answer_.emplace(request.upgrade);
  readySignal_.expires_at(net::steady_timer::time_point::max());
}

void AppConn::enter(Phase next) {
  if (phase_ == Phase::Closed || phase_ == next) return;  // Closed is for good
  phase_ = next;
  switch (next) {
    case Phase::Connecting:
      // The relay holds what the client sends until the next connect request.
      break;
    case Phase::Relaying:
      // The relay sends from now on, what it held first.
      readySignal_.cancel();
      break;
    case Phase::Closed: {
      error_code ignored;
      client_.close(ignored);
      if (gateway_) gateway_->Close();
      readySignal_.cancel();
      pause_.cancel();
      refusalGrace_.cancel();
      break;
    }
  }
}

template <class... A>
void AppConn::log(const std::string& first, const A&... rest) {
  if (!traceLogging.load(std::memory_order_relaxed)) return;
  p("[" + clientAddr_ + "]" + first, rest...);
}

awaitable<void> RunTunnel(tcp::socket client, TunnelRequest request) {
  // A key that names no gateway leaves nothing to try: the client is told at once.
  if (!sharedConnPool.HasAddress()) {
    auto app =
        std::make_shared<AppConn>(client.get_executor(), std::move(client), std::move(request));
    app->log("[ERROR]no gateway available");
    app->Close();
    co_return;
  }
  if (auto ready = co_await sharedWarmTunnels.TakeOrWait()) {
    // The whole tunnel runs on the ready connection's strand; the client
    // socket's own strand is not used.
    auto app = std::make_shared<AppConn>(ready->Executor(), std::move(client), std::move(request));
    net::co_spawn(
        app->strand_, [app, ready] { return app->startOn(ready); }, ReportEscape);
    co_return;
  }
  auto app =
      std::make_shared<AppConn>(client.get_executor(), std::move(client), std::move(request));
  // On the tunnel's strand whatever the caller's executor: the connection's
  // reader and the tunnel's registration as its watcher must not race.
  co_await net::co_spawn(app->strand_, app->startDialled(), net::use_awaitable);
}

awaitable<void> AppConn::startDialled() {
  // The client is read from the start: when it goes away while a gateway is
  // being found or is still in its handshake, every attempt stops.
  net::co_spawn(strand_, relay(shared_from_this()), ReportEscape);
  co_await connect(false);
}

awaitable<void> AppConn::startOn(std::shared_ptr<GatewayConn> ready) {
  auto self = shared_from_this();
  net::co_spawn(strand_, relay(self), ReportEscape);
  log("connected");
  log("[POOL]ready conn '" + ready->RemoteAddr() + "'");
  gateway_ = ready;
  onReady_ = true;
  ready->SetWatcher(self);
  if (ready->IsClosed()) {
    // It ended between the hand-out and now: nothing was sent on it, so a
    // fresh connection follows at once and no attempt is counted.
    onReady_ = false;
    co_await connect(false);
    co_return;
  }
  if (!ready->HeardFromLately()) {
    // Its gateway has not answered the last probe: it may be dead (the
    // network under it went silent), and once the tunnel's bytes have gone
    // out on it they cannot be sent on another without perhaps reaching the
    // origin twice. Nothing was sent: a fresh connection carries the tunnel.
    log("[POOL]ready conn '" + ready->RemoteAddr() + "' heard nothing lately: dialing a fresh one");
    onReady_ = false;
    ready->Close();
    co_await connect(false);
    co_return;
  }
  // It carries a tunnel now: probed as any other connection.
  ready->ProbeAsReady(false);
  co_await OnAuth(*ready, ready->Ticket());
}

awaitable<void> AppConn::connect(bool afterFailure) {
  auto self = shared_from_this();
  log("connected");
  bool failed = afterFailure;
  for (;;) {
    if (closed()) co_return;
    if (failed) {
      // A client that has sent all it will is not kept waiting through
      // retries: it sees the failure now and may ask again.
      if (failures_ >= failTry || clientDone_) {
        log("[ERROR]" + lastError_);
        Close();
        co_return;
      }
      pause_.expires_after(backoff_.Next());
      co_await pause_.async_wait(use_nothrow);
      if (closed()) co_return;
    }
    auto conn = co_await sharedConnPool.Get(strand_);
    if (closed()) co_return;
    if (conn) {
      auto gateway = GatewayConn::Make(std::move(*conn));
      net::co_spawn(
          gateway->Executor(), [gateway] { return gateway->Start(); }, ReportEscape);
      log("[POOL]select conn '" + gateway->RemoteAddr() + "'");
      gateway_ = gateway;
      onReady_ = false;
      refusal_.reset();
      enter(Phase::Connecting);
      // Registration and the authentication test run on the strand that also
      // runs the reader's notification, so exactly one of the two calls OnAuth.
      gateway->SetWatcher(self);
      if (gateway->IsAuthenticated()) co_await OnAuth(*gateway, gateway->Ticket());
      co_return;
    }
    lastError_ = conn.error().Text();
    if (IsResourceShortage(conn.error().Code())) {
      // This machine has no descriptor or memory left for a dial: retrying
      // holds the client's own descriptor for nothing, closing it frees one.
      log("[ERROR]" + lastError_);
      Close();
      co_return;
    }
    ++failures_;
    failed = true;
  }
}

awaitable<void> AppConn::OnAuth(GatewayConn& from, std::string ticket) {
  auto self = shared_from_this();
  if (!isCurrent(from) || closed()) co_return;
  log("OnAuth");
  ticket_ = std::move(ticket);
  // The record the connection authenticated with: the connect request names
  // the same user, and the tunnel runs under the same key.
  const wire::UserKeyPtr key = from.AuthUserKey();
  auto method = methods::NewMethodInstance(methodName_, key ? key->Key : "", ticket_);
  if (!method) {
    // Nothing can be carried on this tunnel: its client hears so at once.
    log("[CONNECT]can not find method '" + methodName_ + "': " + method.error().Text());
    Close();
    co_return;
  }
  method_ = *method;

  wire::AuthMessageBody body =
      wire::IdentityBody(key.get(), ticket_, sharedDeviceUUID, sharedDeviceName, methodName_);
  body.LocalAddr = clientAddr_;
  body.OriginHost = rule_.OriginHost;
  body.OriginPort = rule_.OriginPort;
  body.Scheme = rule_.Scheme;
  body.Host = rule_.Host;
  body.Agent = rule_.Agent;
  auto request = method_->Encrypt(body.ToJSON());
  if (!request) {
    log("[ERROR]" + request.error().Text());
    Close();
    co_return;
  }
  std::uint8_t type = wire::MessageTypeAppReconnect;
  if (isNew_) {
    isNew_ = false;
    type = wire::MessageTypeAppConnect;
  }
  auto gateway = gateway_;
  const methods::MethodPtr cipher = method_;
  // The connect request, the initial data, a replay and what the client sent
  // meanwhile are framed into one buffer and leave in one write, in that
  // order: the gateway sees the first request byte after one wake-up instead
  // of one per message.
  std::string out = wire::MarshalMessage(type, *request);
  if (!initData_.empty() && !appendChunks(out, cipher, initData_)) co_return;
  // A new connection reaches a new origin connection: it gets every client
  // byte of the tunnel again, then what the client sent meanwhile.
  if (!replay_.Replay().empty()) {
    log("send again", static_cast<std::int64_t>(replay_.Replay().size()), "bytes");
    if (!appendChunks(out, cipher, replay_.Replay())) co_return;
  }
  for (;;) {
    if (!replay_.Held().empty()) {
      const std::string held = replay_.TakeHeld();
      keepForReplay(held);
      if (!appendChunks(out, cipher, held)) co_return;
    }
    if (out.empty()) break;
    if (auto ec = co_await gateway->Send(std::exchange(out, {}))) {
      // The connection broke: its reader reports the drop.
      log("[ERROR]write gateway error: " + ec.message());
      co_return;
    }
    if (closed() || gateway != gateway_) co_return;
  }
  if (closed() || gateway != gateway_) co_return;
  // A connection of its own that carries a tunnel: the gateways answer.
  if (!onReady_) sharedWarmTunnels.NoteTunnelThrough();
  enter(Phase::Relaying);
}

bool AppConn::appendChunks(std::string& out, const methods::MethodPtr& method,
                           std::string_view plain) {
  std::size_t at = out.size();
  const std::size_t messages = (plain.size() + kChunkSize - 1) / kChunkSize;
  out.resize(at + messages * wire::kMessageHeaderSize + plain.size());
  for (std::size_t off = 0; off < plain.size(); off += kChunkSize) {
    const std::string_view chunk = plain.substr(off, kChunkSize);
    if (auto r = method->EncryptInto(chunk, out.data() + at + wire::kMessageHeaderSize); !r) {
      log("[ERROR]encrypt data: " + r.error().Text());
      Close();
      return false;
    }
    wire::PutMessageHeader(out.data() + at, wire::MessageTypeData,
                           static_cast<std::uint32_t>(chunk.size()));
    at += wire::kMessageHeaderSize + chunk.size();
  }
  return true;
}

void AppConn::keepForReplay(std::string_view plain) {
  if (replay_.Keep(plain) == ReplayBuffer::Kept::LimitPassed) {
    log("more than", static_cast<std::int64_t>(ReplayBuffer::kLimit),
        "bytes sent: the tunnel can no longer start over");
  }
}

// The parameter keeps the connection alive while the relay runs.
awaitable<void> AppConn::relay(std::shared_ptr<AppConn> /*self*/) {
  error_code ignored;
  // Each switch is a system call: the proxy's own clients come switched.
  if (!client_.non_blocking()) client_.non_blocking(true, ignored);
  for (;;) {
    if (closed()) co_return;
    if (!relaying() && replay_.HoldFull()) {
      // Enough waits for a gateway connection: read on once it has gone.
      readySignal_.expires_at(net::steady_timer::time_point::max());
      co_await readySignal_.async_wait(use_nothrow);
      continue;
    }
    // Wait for bytes before taking a buffer, so an idle tunnel holds none;
    // the read lands in the thread's scratch buffer and is encrypted from
    // there straight into a frame of exactly the right size.
    char* scratch = nullptr;
    const auto take = [this, &scratch] {
      scratch = relayScratch().data();
      const std::size_t room = relaying() ? kReadSize : replay_.HoldRoom();
      return net::buffer(scratch, std::min(room, kReadSize));
    };
    const ReadResult got = co_await ReadWhenReadable(client_, take);
    if (closed()) co_return;
    const std::size_t n = got.n;
    const error_code rec = got.ec;
    std::string frames;
    if (n > 0) {
      if (answer_ && !answer_->ClientMayWrite()) {
        // After a declined upgrade the connection carries no second request.
        log("data after a declined upgrade");
        Close();
        co_return;
      }
      const std::string_view plain(scratch, n);
      if (!relaying()) {
        // No connection to send on (not yet, or a reconnection runs): the
        // bytes go after the next connect request.
        replay_.Hold(plain);
      } else {
        keepForReplay(plain);
        // Encrypted before any suspension: the scratch buffer belongs to this
        // thread only until the coroutine yields; method_ and gateway_
        // belong together while the tunnel is relaying.
        if (!appendChunks(frames, method_, plain)) co_return;
      }
    }
    if (!frames.empty()) {
      log("send", static_cast<std::int64_t>(n), "bytes");
      if (auto ec = co_await gateway_->Send(std::move(frames))) {
        log("[ERROR]write gateway error: " + ec.message());
        // The connection broke under us; its reader reports the drop. A
        // tunnel that can start over sends these bytes again from the
        // replay buffer; any other has lost them.
        if (!replay_.Replayable()) {
          Close();
          co_return;
        }
      }
    }
    if (rec == net::error::eof && plainRequest_ &&
        (!answer_->UpgradeAsked() || answer_->state() == AnswerGuard::State::Waiting)) {
      // The client has sent all it will; its answer is still to come. There
      // is no way to pass the end on through the tunnel, but the origin was
      // asked to close after answering (or, for an upgrade, its answer
      // decides), which ends the tunnel. Once a connection carries another
      // protocol, or a declined upgrade was answered, the client's end
      // closes the tunnel as for CONNECT.
      log("client done sending");
      clientDone_ = true;
      co_return;
    }
    if (rec) {
      log("closed: " + rec.message());
      Close();
      co_return;
    }
  }
}

awaitable<void> AppConn::OnReceive(GatewayConn& from, std::string data) {
  auto self = shared_from_this();
  // Data that arrives before the connection has a cipher is dropped.
  if (!isCurrent(from) || !method_ || closed()) co_return;
  if (auto r = method_->DecryptInto(data, data.data()); !r) {
    log(r.error().Text());
    co_return;
  }
  log("receive", static_cast<std::int64_t>(data.size()), "bytes");
  // Whatever the origin said may reach the client: from now on a drop ends
  // the tunnel instead of starting it over (a new origin connection would
  // answer again from the start).
  if (!data.empty()) {
    answered_ = true;
    replay_.Release();
    // An answer after an error: the gateway carries the tunnel after all.
    refusal_.reset();
    refusalGrace_.cancel();
  }
  std::string_view out = data;
  if (answer_ && answer_->state() == AnswerGuard::State::Waiting) {
    toClient_.clear();
    answer_->FromOrigin(data, toClient_);
    out = toClient_;
  }
  if (out.empty()) co_return;
  auto [ec, written] = co_await net::async_write(client_, net::buffer(out), use_nothrow);
  // The answer's head is through: the rest goes as it comes.
  if (answer_ && answer_->state() != AnswerGuard::State::Waiting && !toClient_.empty())
    toClient_ = std::string();
  // A client that has gone can take nothing more; the relay may no longer
  // be reading it to notice.
  if (ec) Close();
}

void AppConn::OnClose(GatewayConn& from) {
  if (!isCurrent(from)) return;
  log("[GATEWAY]close");
  Close();
}

void AppConn::retryAfterFailure(std::string why) {
  enter(Phase::Connecting);
  lastError_ = std::move(why);
  ++failures_;
  onReady_ = false;
  net::co_spawn(
      strand_, [self = shared_from_this()] { return self->connect(true); }, ReportEscape);
}

void AppConn::OnDisconnect(GatewayConn& from) {
  if (!isCurrent(from)) return;
  enter(Phase::Connecting);
  if (closed()) return;
  refusalGrace_.cancel();
  if (refusal_) {
    // The gateway said why, then let go before any answer: a refused
    // attempt. A few are tried (another gateway of the key may take it);
    // then the client hears of the failure instead of waiting through
    // retries that will be refused alike.
    std::string why = "gateway refused: " + *std::exchange(refusal_, std::nullopt);
    onReady_ = false;
    if (++refusals_ >= kMostRefusals || !replay_.Replayable()) {
      log("[ERROR]" + why);
      Close();
      return;
    }
    retryAfterFailure(std::move(why));
    return;
  }
  const bool authenticated = from.IsAuthenticated();
  if (!authenticated) {
    // Refused, closed at once, silent past the deadline or unparsable: a
    // failed attempt, followed by a pause.
    retryAfterFailure("gateway " + from.RemoteAddr() + " dropped before authentication");
    return;
  }
  if (!replay_.Replayable()) {
    // The client may have part of an answer: starting over would append a
    // second answer to it. It sees a failed request instead.
    log("[GATEWAY]dropped after the answer began: closing the client");
    Close();
    return;
  }
  if (std::exchange(onReady_, false)) {
    // A ready connection that was dead when taken (the gateway had dropped
    // it unnoticed): not an attempt of this tunnel; a fresh one follows.
    log("[POOL]ready conn dropped: dialing a fresh one");
  } else if (++reconnects_ > kImmediateReconnects) {
    // A gateway that keeps dropping the tunnel before it answers is not
    // dialled again and again at once.
    retryAfterFailure("gateway dropped " + std::to_string(reconnects_) +
                      " times before any answer");
    return;
  }
  net::co_spawn(
      strand_, [self = shared_from_this()] { return self->connect(false); }, ReportEscape);
}

void AppConn::OnError(GatewayConn& from, std::string text) {
  if (!isCurrent(from)) return;
  log("[GATEWAY]" + text);
  if (closed() || answered_) return;
  // Nothing has come back: the gateway may be refusing this attempt (a
  // destination it will not reach, a request it rejects). What it does next
  // decides: its close message ends the tunnel, a drop is a failed attempt,
  // an answer carries on. One that does none of these is not waited on for
  // ever.
  refusal_ = std::move(text);
  refusalGrace_.expires_after(kRefusalGrace);
  refusalGrace_.async_wait([self = shared_from_this(), gateway = gateway_](error_code ec) {
    if (ec || self->closed() || gateway != self->gateway_ || !self->refusal_) return;
    gateway->Close();
    self->OnDisconnect(*gateway);
  });
}

void AppConn::Close() { enter(Phase::Closed); }

}  // namespace ostrel::proxies
