#include "internal/proxies/conn_gateway.h"

#include "internal/methods/magic_key.h"
#include "internal/methods/method_utils.h"
#include "internal/proxies/current_key.h"
#include "internal/proxies/debug.h"
#include "internal/proxies/sdk.h"
#include "internal/proxies/stdout.h"
#include "internal/wire/buffer.h"
#include "internal/wire/message_body_auth.h"
#include "internal/wire/user_key.h"
#include "platform/netwatch.h"
#include "support/logs/escape.h"
#include "support/maps/map.h"
#include "support/netio/scratch.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel::proxies {

namespace {

// The remote address of the connection whose reader started most recently.
std::mutex latestMutex;
std::string latestAddress;

// Every connection whose reader runs, for DropThoseLeadingNowhere; pruned as
// it grows.
std::mutex liveMutex;
std::vector<std::weak_ptr<GatewayConn>> live;

void noteLive(const std::shared_ptr<GatewayConn>& conn) {
  std::lock_guard lock(liveMutex);
  if (live.size() >= 64 && live.size() == live.capacity()) {
    std::erase_if(live, [](const auto& w) { return w.expired(); });
  }
  live.push_back(conn);
}

// Reads land in one buffer per thread: a connection holds no read buffer of
// its own while it waits, so idle connections stay small. It holds more than
// a whole largest message, so a busy stream costs one read per message.
struct GatewayReads {};
std::array<char, 256 * 1024>& scratchBuffer() {
  return netio::ThreadScratch<GatewayReads, 256 * 1024>();
}

}  // namespace

std::string LatestGatewayAddress() {
  std::lock_guard lock(latestMutex);
  return latestAddress;
}

bool SameIdentity(const wire::UserKey* a, const wire::UserKey* b) {
  if (!a || !b) return a == b;
  return a->UserId == b->UserId && a->Key == b->Key;
}

std::shared_ptr<GatewayConn> GatewayConn::Make(tcp::socket raw) {
  auto conn = std::make_shared<GatewayConn>(MadeByMake{}, std::move(raw));
  UpdateTransfers::Link link;
  // The transfers may outlive the connection on the blocking pool: they send
  // only while it exists.
  link.send = [weak = std::weak_ptr<GatewayConn>(conn)](std::string frame) {
    if (auto c = weak.lock()) c->Post(std::move(frame));
  };
  link.executor = conn->Executor();
  link.directory = UpdateDirectory();
  link.stallLimit = std::chrono::seconds(updateStallSeconds);
  link.keyGap = std::chrono::seconds(keyGapSeconds);
  conn->updates_ = std::make_shared<UpdateTransfers>(std::move(link));
  error_code ec;
  platform::SetLiveness(conn->raw_, kLiveness, ec);
  if (ec) p("[GATEWAY]" + conn->remoteAddr_ + ": silence limits not set: " + ec.message());
  return conn;
}

std::vector<std::shared_ptr<GatewayConn>> GatewayConn::DropThoseLeadingNowhere(
    const net::any_io_executor& probe) {
  std::vector<std::shared_ptr<GatewayConn>> conns;
  {
    std::lock_guard lock(liveMutex);
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    for (const auto& w : live) {
      if (auto c = w.lock(); c && !c->IsClosed() && !c->DroppedForRoute()) {
        conns.push_back(std::move(c));
      }
    }
  }
  // One question to the system per gateway address and per local address.
  using Asked = std::vector<std::pair<net::ip::address, std::optional<std::uint32_t>>>;
  const auto once = [](Asked& asked, const net::ip::address& a, const auto& ask) {
    auto known =
        std::find_if(asked.begin(), asked.end(), [&](const auto& k) { return k.first == a; });
    if (known == asked.end()) known = asked.emplace(asked.end(), a, ask(a));
    return known->second;
  };
  Asked routes;
  Asked holders;
  const auto routeInterface = [&](const net::ip::address& gateway) {
    const auto source = SourceAddressFor(probe, gateway);
    return source ? platform::InterfaceHolding(*source) : std::nullopt;
  };
  std::vector<std::shared_ptr<GatewayConn>> dropped;
  for (auto& c : conns) {
    const auto held = once(holders, c->localEnd_.address(), platform::InterfaceHolding);
    const auto route = once(routes, c->remoteEnd_.address(), routeInterface);
    if (held && route && *held == *route) continue;
    // Counted once: a connection whose reader is still busy (a client that
    // reads nothing holds it) is not found again by the next change.
    if (c->routeDropped_.exchange(true)) continue;
    net::post(c->Executor(),
              [c, from = c->localEnd_.address().to_string()] { c->dropForRoute(from); });
    dropped.push_back(std::move(c));
  }
  return dropped;
}

bool GatewayConn::FromPreferredSource(const net::any_io_executor& probe) const {
  const auto source = SourceAddressFor(probe, remoteEnd_.address());
  return source && *source == localEnd_.address();
}

void GatewayConn::dropForRoute(std::string from) {
  if (isClosed_.load() || !raw_.is_open()) return;
  p("[GATEWAY]" + remoteAddr_ + ": the network no longer leads there from " + from +
    ": connection dropped");
  // Closed without isClosed: the owner sees the drop and starts over.
  closeNow();
}

void GatewayConn::ProbeAsReady(bool ready) {
  error_code ec;
  if (ready) {
    platform::SetKeepaliveTimes(raw_, kReadyProbe, kReadyProbe, ec);
  } else {
    platform::SetKeepaliveTimes(raw_, kLiveness.keepaliveIdle, kLiveness.keepaliveInterval, ec);
  }
  if (ec) p("[GATEWAY]" + remoteAddr_ + ": keepalive not set: " + ec.message());
}

bool GatewayConn::HeardFromLately() {
  const platform::TcpProgress now = Progress();
  if (!now.known || !now.sinceLastAck) return true;
  // A probe leaves kReadyProbe after the last word and its answer comes a
  // round trip later; a few round trips and a little more absorb the jitter.
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
      kReadyProbe + 3 * now.rtt + std::chrono::milliseconds(100));
  return *now.sinceLastAck <= bound;
}

void GatewayConn::watchSilence() {
  if (watchingSilence_ || isClosed_.load() || !isAuthenticated_.load()) return;
  watchingSilence_ = true;
  timer_.expires_after(kSilenceCheck);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    self->watchingSilence_ = false;
    if (!ec) self->checkSilence();
  });
}

void GatewayConn::checkSilence() {
  if (isClosed_.load() || !raw_.is_open()) return;
  const platform::TcpProgress now = Progress();
  // Nothing outstanding: nothing to watch until the next send. Where the
  // system does not tell the last acknowledgement, its own limit applies.
  if (!now.known || !now.sinceLastAck || !now.pending) return;
  if (!now.peerWindowShut && *now.sinceLastAck >= kLiveness.unacknowledged) {
    p("[GATEWAY]" + remoteAddr_ + ": nothing acknowledged for " +
      std::to_string(now.sinceLastAck->count()) + " ms: connection dropped");
    // Closed without isClosed: the owner sees the drop.
    closeNow();
    return;
  }
  watchSilence();
}

GatewayConn::GatewayConn(MadeByMake, tcp::socket raw)
    : raw_(std::move(raw)), queue_(raw_, kWriteQueueDepth), timer_(raw_.get_executor()) {
  error_code ec;
  localEnd_ = raw_.local_endpoint(ec);
  remoteEnd_ = raw_.remote_endpoint(ec);
  if (!ec) remoteAddr_ = EndpointText(remoteEnd_);
}

GatewayConn::~GatewayConn() = default;

void GatewayConn::SetWatcher(std::shared_ptr<GatewayConnWatcher> watcher) {
  watcher_ = std::move(watcher);
}

void GatewayConn::Close() {
  isClosed_.store(true);
  net::dispatch(raw_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void GatewayConn::closeNow() {
  timer_.cancel();
  queue_.Close();
  error_code ignored;
  raw_.close(ignored);
  updates_->ConnectionEnded();
}

awaitable<error_code> GatewayConn::Send(std::string frame) {
  const error_code ec = co_await queue_.Send(std::move(frame));
  if (!ec) watchSilence();
  co_return ec;
}

awaitable<error_code> GatewayConn::SendMessage(std::uint8_t type, std::string_view payload) {
  co_return co_await Send(wire::MarshalMessage(type, payload));
}

void GatewayConn::Post(std::string frame) {
  net::co_spawn(
      raw_.get_executor(),
      [self = shared_from_this(), f = std::move(frame)]() mutable -> awaitable<void> {
        co_await self->Send(std::move(f));
      },
      ReportEscape);
}

awaitable<void> GatewayConn::Start() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(latestMutex);
    latestAddress = remoteAddr_;
  }
  noteLive(self);
  // A broken connection: close it. The reader then fails and reports a drop
  // (unless the connection was closed by request), so the owner can start
  // over on a new connection.
  queue_.Bind(self, [this](error_code ec) {
    if (ec) closeNow();
  });
  timer_.expires_after(kHandshakeLimit);
  net::co_spawn(raw_.get_executor(), watchHandshake(self), ReportEscape);

  std::vector<wire::Message> ready;
  wire::Buffer parser;
  error_code ignored;
  if (!raw_.non_blocking()) raw_.non_blocking(true, ignored);
  for (;;) {
    const auto [rec, n] =
        co_await ReadWhenReadable(raw_, [] { return net::buffer(scratchBuffer()); });
    const error_code badStream =
        wire::ReadFrames(parser, std::string_view(scratchBuffer().data(), n), ready);
    if (badStream == wire::Errc::invalid_start) p("[ERROR]Buffer: " + badStream.message());
    // Once closed (by request, or by a handler), what was read with the
    // messages before is dropped: the owner has left this connection.
    for (auto& m : ready) {
      if (isClosed_.load()) break;
      co_await dispatch(std::move(m));
    }
    ready.clear();
    if (rec || isClosed_.load()) break;
    // A stream that cannot be framed (a bad start byte, a header announcing
    // an over-long message) has lost bytes or will deliver nothing more:
    // reading on after the parser's reset would hand the owner a stream with
    // a hole. The connection ends as dropped, before or after its
    // authentication, and the owner starts over or gives up as after any drop.
    if (badStream) {
      p("[ERROR]" + remoteAddr_ + ": stream cannot be framed: connection dropped");
      break;
    }
  }
  if (!isClosed_.load() && watcher_) watcher_->OnDisconnect(*this);
  isClosed_.store(true);
  closeNow();
  // The watcher may hold this connection: let go of it so both can be freed.
  watcher_.reset();
}

// The parameter keeps the connection alive until the deadline or its end.
awaitable<void> GatewayConn::watchHandshake(std::shared_ptr<GatewayConn> /*self*/) {
  auto [ec] = co_await timer_.async_wait(use_nothrow);
  if (ec || isAuthenticated_.load() || isClosed_.load()) co_return;
  // Closed without isClosed: the reader ends and reports a drop, so the owner
  // counts a failed attempt instead of waiting for good.
  p("[ERROR]" + remoteAddr_ + ": no authentication within " +
    std::to_string(kHandshakeLimit.count()) + " s");
  closeNow();
}

awaitable<void> GatewayConn::dispatch(wire::Message msg) {
  switch (msg.Type) {
    case wire::MessageTypeData:
      if (watcher_) co_await watcher_->OnReceive(*this, std::move(msg.Data));
      break;
    case wire::MessageTypeAuth:
      co_await handleAuthMessage(msg);
      break;
    case wire::MessageTypeTicket:
      co_await handleTicketMessage(msg);
      break;
    case wire::MessageTypeRules:
      p("receive rules");
      break;
    case wire::MessageTypeKey:
      handleKeyMessage(msg);
      break;
    case wire::MessageTypeClose:
      handleCloseMessage();
      break;
    case wire::MessageTypeError:
      handleErrorMessage(msg);
      break;
    case wire::MessageTypeAppDownloadUIStart:
    case wire::MessageTypeAppDownloadUIData:
    case wire::MessageTypeAppDownloadUIEnd:
    case wire::MessageTypeAppDownloadProxyStart:
    case wire::MessageTypeAppDownloadProxyData:
    case wire::MessageTypeAppDownloadProxyEnd:
      co_await updates_->OnMessage(std::move(msg));
      break;
    default:
      break;
  }
}

awaitable<void> GatewayConn::handleTicketMessage(const wire::Message& msg) {
  auto map = maps::ParseJSONObject(methods::MagicKeyDecode(msg.Data));
  if (!map) {
    p("[POOL]decode ticket failed: " + map.error().Text() + "; origin json: '" + msg.Data + "'");
    co_return;
  }
  ticket_ = types::String(map->Get("ticket"));
  map->Set("command", "ticket");
  auto record = maps::ToJSON(*map);
  StdoutWrite(record ? *record : std::string());

  // The identity this connection authenticates as: everything sent on it
  // later is made from the same record.
  authKey_ = CurrentUserKey();
  const wire::AuthMessageBody body = wire::IdentityBody(authKey_.get(), ticket_, sharedDeviceUUID,
                                                        sharedDeviceName, encryptMethod);
  co_await SendMessage(wire::MessageTypeAuth, methods::MagicKeyEncode(body.ToJSON()));
}

awaitable<void> GatewayConn::handleAuthMessage(const wire::Message& msg) {
  isAuthenticated_.store(true);
  timer_.cancel();
  auto map = maps::ParseJSONObject(methods::MagicKeyDecode(msg.Data));
  if (!map) {
    p("[ERROR]handleAuthMessage: unmarshal key failed: " + map.error().Text());
  } else {
    std::string keyText = types::String(map->Get("key"));
    if (!keyText.empty()) updates_->OnKey(std::move(keyText));
  }
  // One authentication per connection: a gateway that replies again (with a
  // refreshed key, say) does not start the owner's exchange a second time.
  // (An owner that attaches after the first reply calls OnAuth itself.)
  const bool first = !std::exchange(authNotified_, true);
  if (watcher_ && first) co_await watcher_->OnAuth(*this, ticket_);
}

void GatewayConn::handleKeyMessage(const wire::Message& msg) {
  const wire::UserKey* key = authKey_.get();
  auto method = methods::NewMethodInstance(encryptMethod, key ? key->Key : "", ticket_);
  if (!method) {
    p("[handleKeyMessage]init method: " + method.error().Text());
    return;
  }
  auto plain = (*method)->Decrypt(msg.Data);
  if (!plain) {
    p("[handleKeyMessage]decrypt: " + plain.error().Text());
    return;
  }
  auto map = maps::ParseJSONObject(*plain);
  if (!map) {
    p("[handleKeyMessage]decode json: " + map.error().Text());
    return;
  }
  std::string keyText = types::String(map->Get("key"));
  if (!keyText.empty()) updates_->OnKey(std::move(keyText));
}

void GatewayConn::handleErrorMessage(const wire::Message& msg) {
  std::string text = methods::MagicKeyDecode(msg.Data);
  p("[ERROR]" + text);
  if (watcher_) watcher_->OnError(*this, std::move(text));
}

void GatewayConn::handleCloseMessage() {
  isClosed_.store(true);
  closeNow();
  if (watcher_) watcher_->OnClose(*this);
}

}  // namespace ostrel::proxies
