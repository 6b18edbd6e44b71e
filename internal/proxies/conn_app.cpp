#include "internal/proxies/conn_app.h"

#include "internal/proxies/conn_pool.h"
#include "internal/proxies/debug.h"
#include "internal/proxies/message_body_auth.h"
#include "internal/proxies/sdk.h"

#include <boost/asio/write.hpp>

#include <array>

namespace ostrel::proxies {

namespace {

// Client reads land here; see relay().
std::array<char, AppConn::kChunkSize>& relayScratch() {
  thread_local std::array<char, AppConn::kChunkSize> buf;
  return buf;
}

}  // namespace

AppConn::AppConn(tcp::socket client, UserDomainRule rule, std::string methodName,
                 std::string initData, std::string earlyData)
    : client_(std::move(client)),
      clientAddr_(RemoteAddressText(client_)),
      rule_(std::move(rule)),
      methodName_(std::move(methodName)),
      initData_(std::move(initData)),
      earlyData_(std::move(earlyData)),
      readySignal_(client_.get_executor()) {
  readySignal_.expires_at(net::steady_timer::time_point::max());
}

void AppConn::ServeRequest(bool upgrade) {
  plainRequest_ = true;
  if (upgrade) upgrade_.emplace();
}

template <class... A>
void AppConn::log(const std::string& first, const A&... rest) {
  if (!traceLogging.load(std::memory_order_relaxed)) return;
  p("[" + clientAddr_ + "]" + first, rest...);
}

awaitable<void> AppConn::Start() {
  auto self = shared_from_this();
  log("connected");
  Result<tcp::socket> conn = Error("no gateway available");
  for (std::int32_t attempt = 0; attempt < failTry && !closed_; ++attempt) {
    conn = co_await sharedConnPool.Get(client_.get_executor());
    if (conn) break;
  }
  if (closed_) co_return;
  if (!conn) {
    log("[ERROR]" + conn.error().Text());
    // Nobody would ever read this client connection: let the client see the failure.
    Close();
    co_return;
  }
  auto gateway = std::make_shared<GatewayConn>(std::move(*conn));
  net::co_spawn(
      gateway->Executor(), [gateway] { return gateway->Start(); }, ReportEscape);
  log("[POOL]select conn '" + gateway->RemoteAddr() + "'");
  gateway_ = gateway;
  ready_ = false;
  // Registration and the authentication test run on the strand that also runs
  // the reader's notification, so exactly one of the two calls OnAuth.
  gateway->SetWatcher(self);
  if (gateway->IsAuthenticated()) co_await OnAuth(gateway->Ticket());
}

awaitable<void> AppConn::OnAuth(std::string ticket) {
  auto self = shared_from_this();
  log("OnAuth");
  ticket_ = std::move(ticket);
  const UserKeyPtr key = CurrentUserKey();
  auto method = methods::NewMethodInstance(methodName_, key ? key->Key : "", ticket_);
  if (!method) {
    log("[CONNECT]can not find method '" + methodName_ + "': " + method.error().Text());
    co_return;
  }
  method_ = *method;

  AuthMessageBody body;
  body.Ticket = ticket_;
  body.UserId = key ? key->UserId : 0;
  body.LocalAddr = clientAddr_;
  body.Token = AuthToken(body.UserId, ticket_, key ? key->Key : "");
  body.OriginHost = rule_.OriginHost;
  body.OriginPort = rule_.OriginPort;
  body.UUID = sharedDeviceUUID;
  body.Device = sharedDeviceName;
  body.Method = methodName_;
  body.Scheme = rule_.Scheme;
  body.Host = rule_.Host;
  body.Agent = rule_.Agent;
  auto request = method_->Encrypt(body.ToJSON());
  if (!request) {
    log("[ERROR]" + request.error().Text());
    co_return;
  }
  std::uint8_t type = MessageTypeAppReconnect;
  if (isNew_) {
    isNew_ = false;
    type = MessageTypeAppConnect;
  }
  auto gateway = gateway_;
  if (!gateway) co_return;
  co_await gateway->SendMessage(type, *request);
  if (!initData_.empty()) {
    auto data = method_->Encrypt(initData_);
    if (!data) {
      log("[ERROR]encrypt data: " + data.error().Text());
      Close();
      co_return;
    }
    if (auto ec = co_await gateway->SendMessage(MessageTypeData, *data)) {
      log("[ERROR]" + ec.message());
      co_return;
    }
  }
  ready_ = true;
  wakeRelay();
  if (!isStarted_) {
    isStarted_ = true;
    net::co_spawn(client_.get_executor(), relay(self), ReportEscape);
  }
}

void AppConn::wakeRelay() { readySignal_.cancel(); }

awaitable<error_code> AppConn::sendData(std::string_view plain) {
  std::string frame(kMessageHeaderSize + plain.size(), '\0');
  if (auto r = method_->EncryptInto(plain, frame.data() + kMessageHeaderSize); !r) {
    log("[ERROR]encrypt data: " + r.error().Text());
    co_return make_error_code(net::error::operation_aborted);
  }
  PutMessageHeader(frame.data(), MessageTypeData, static_cast<std::uint32_t>(plain.size()));
  co_return co_await gateway_->Send(std::move(frame));
}

// The parameter keeps the connection alive while the relay runs.
awaitable<void> AppConn::relay(std::shared_ptr<AppConn> /*self*/) {
  auto waitReady = [this]() -> awaitable<void> {
    while (!ready_ && !closed_) {
      readySignal_.expires_at(net::steady_timer::time_point::max());
      co_await readySignal_.async_wait(use_nothrow);
    }
  };
  // Bytes the client sent right behind its request head belong to the tunnel.
  for (std::size_t off = 0; off < earlyData_.size(); off += kChunkSize) {
    co_await waitReady();
    if (closed_) co_return;
    const auto chunk = std::string_view(earlyData_).substr(off, kChunkSize);
    if (auto ec = co_await sendData(chunk)) {
      log("[ERROR]write gateway error: " + ec.message());
      Close();
      co_return;
    }
  }
  earlyData_.clear();
  earlyData_.shrink_to_fit();

  error_code ignored;
  client_.non_blocking(true, ignored);
  for (;;) {
    co_await waitReady();
    if (closed_) co_return;
    // Wait for bytes before taking a buffer, so an idle tunnel holds none;
    // the read lands in the thread's scratch buffer and is encrypted from
    // there straight into a frame of exactly the right size.
    auto [wec] = co_await client_.async_wait(tcp::socket::wait_read, use_nothrow);
    std::size_t n = 0;
    error_code rec = wec;
    std::string frame;
    if (!wec) {
      auto& scratch = relayScratch();
      n = client_.read_some(net::buffer(scratch.data(), kChunkSize), rec);
      if (rec == net::error::would_block || rec == net::error::try_again) continue;
      if (n > 0) {
        frame.resize(kMessageHeaderSize + n);
        // Encrypt before any suspension: the scratch buffer belongs to this
        // thread only until the coroutine yields.
        if (auto r = method_->EncryptInto(std::string_view(scratch.data(), n),
                                          frame.data() + kMessageHeaderSize);
            !r) {
          log("[ERROR]encrypt data: " + r.error().Text());
          Close();
          co_return;
        }
        PutMessageHeader(frame.data(), MessageTypeData, static_cast<std::uint32_t>(n));
      }
    }
    if (n > 0 && upgrade_ && !upgrade_->ClientMayWrite()) {
      // After a declined upgrade the connection carries no second request.
      log("[" + clientAddr_ + "]data after a declined upgrade");
      Close();
      co_return;
    }
    if (n > 0) {
      // A reconnection may have begun while we waited: the bytes were
      // encrypted for the connection they were read for; hold them back until
      // the new connection's connect request has gone out, then re-encrypt.
      if (!ready_) {
        auto frameMethod = method_;
        co_await waitReady();
        if (closed_) co_return;
        if (method_ != frameMethod) {
          char* payload = frame.data() + kMessageHeaderSize;
          if (!frameMethod->DecryptInto(std::string_view(payload, n), payload) ||
              !method_->EncryptInto(std::string_view(payload, n), payload)) {
            Close();
            co_return;
          }
        }
      }
      log("[" + clientAddr_ + "]send", static_cast<std::int64_t>(n), "bytes");
      if (auto ec = co_await gateway_->Send(std::move(frame))) {
        log("[ERROR]write gateway error: " + ec.message());
        Close();
        co_return;
      }
    }
    if (rec == net::error::eof && plainRequest_ &&
        (!upgrade_ || upgrade_->state() == UpgradeGuard::State::Waiting)) {
      // The client has sent all it will; its answer is still to come. There
      // is no way to pass the end on through the tunnel, but the origin was
      // asked to close after answering (or, for an upgrade, its answer
      // decides), which ends the tunnel. Once a connection carries another
      // protocol, or a declined upgrade was answered, the client's end
      // closes the tunnel as for CONNECT.
      log("[" + clientAddr_ + "]client done sending");
      co_return;
    }
    if (rec) {
      log("[" + clientAddr_ + "]closed: " + rec.message());
      Close();
      co_return;
    }
  }
}

awaitable<void> AppConn::OnReceive(std::string data) {
  auto self = shared_from_this();
  // Data that arrives before the connection has a cipher is dropped.
  if (!method_ || closed_) co_return;
  if (auto r = method_->DecryptInto(data, data.data()); !r) {
    log("[" + clientAddr_ + "]" + r.error().Text());
    co_return;
  }
  log("[" + clientAddr_ + "]receive", static_cast<std::int64_t>(data.size()), "bytes");
  std::string_view out = data;
  if (upgrade_) {
    toClient_.clear();
    upgrade_->FromOrigin(data, toClient_);
    out = toClient_;
  }
  if (out.empty()) co_return;
  auto [ec, written] = co_await net::async_write(client_, net::buffer(out), use_nothrow);
  // A client that has gone can take nothing more; the relay may no longer
  // be reading it to notice.
  if (ec) Close();
}

void AppConn::OnClose() {
  log("[GATEWAY]close");
  Close();
}

void AppConn::OnDisconnect() {
  ready_ = false;
  if (closed_) return;
  net::co_spawn(
      client_.get_executor(), [self = shared_from_this()] { return self->Start(); }, ReportEscape);
}

void AppConn::OnError(std::string text) { log("[GATEWAY]" + text); }

void AppConn::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  client_.close(ignored);
  if (gateway_) gateway_->Close();
  readySignal_.cancel();
}

}  // namespace ostrel::proxies
