#include "internal/devgateway/session.h"

#include "internal/devgateway/frame_writer.h"
#include "internal/methods/magic_key.h"
#include "internal/methods/method_utils.h"
#include "internal/proxies/buffer.h"
#include "internal/proxies/message.h"
#include "platform/crypto.h"
#include "support/core/json.h"
#include "support/logs/escape.h"
#include "support/logs/logs.h"
#include "support/maps/map.h"
#include "support/types/types.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::devgateway {

namespace {

using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using proxies::Message;

// How long a dial of one origin address may take.
constexpr auto kDialLimit = 10s;
// After the gateway has said its last word it waits this long for the proxy
// to close its side, so that nothing it sent is lost to a reset.
constexpr auto kLingerLimit = 2s;
// Largest read from either side: an origin read fills at most one data
// message, as large as a message may be.
constexpr std::size_t kReadSize = proxies::kMaxMessageLength;

// Reads land here and are framed or parsed before the coroutine awaits
// anything, so one buffer per thread serves every connection: an idle tunnel
// holds no read buffer at all.
std::array<char, kReadSize>& scratch() {
  thread_local std::array<char, kReadSize> buffer;
  return buffer;
}

std::string frame(std::uint8_t type, std::string_view payload) {
  return proxies::MarshalMessage(type, payload);
}

Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (auto r = platform::RandomBytes(raw.data(), raw.size()); !r) return r.error();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return Ok(std::move(out));
}

const char* typeName(std::uint8_t type) {
  return type == proxies::MessageTypeAppReconnect ? "reconnect" : "connect";
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket proxy, std::shared_ptr<GatewayState> state, ListenerKind kind)
      : proxy_(std::move(proxy)),
        origin_(proxy_.get_executor()),
        writer_(proxy_),
        parser_([this](Message m) { pending_.push_back(std::move(m)); },
                [this](const Error& e) { log("bad stream: " + e.Text()); }),
        state_(std::move(state)),
        id_(state_->lastConnectionId.fetch_add(1) + 1),
        kind_(kind) {}

  awaitable<void> Serve();
  net::any_io_executor Executor() { return proxy_.get_executor(); }

 private:
  enum class Stage : std::uint8_t { Ticketed, Authenticated, Relaying, Closing };

  // Sends the ticket. False when the connection is already over.
  awaitable<bool> greet();
  awaitable<void> handle(Message& m);
  awaitable<void> handleAuth(const Message& m);
  awaitable<void> handleConnect(const Message& m);
  awaitable<void> handleData(Message& m);
  awaitable<void> handleKeySum(const Message& m);
  // Answers the proxy's request for the archive or the program.
  awaitable<void> serveTransfer(TransferKind kind, const Message& request);
  // Sends the archive or the program (announced as `version`): start, data
  // messages, end. False when the connection is over.
  awaitable<bool> sendTransfer(TransferKind kind, const std::string& version);
  awaitable<void> relayOrigin();
  awaitable<Result<void>> dial(const std::string& host, int port);

  awaitable<error_code> send(std::string f) { co_return co_await writer_.Send(std::move(f)); }
  awaitable<void> sendError(std::string text);
  // Sends an error message and closes: the answer to anything refused.
  awaitable<void> refuse(std::string text, const std::string& why);
  // The origin side is gone: tells the proxy with a close message, closes.
  awaitable<void> endTunnel(const std::string& why);
  // Ends the gateway's side: no more frames, the origin closed, the proxy's
  // side read and dropped until it closes or the linger limit passes.
  void beginClose();
  // Closes both sockets now.
  void closeAll();

  // The auth reply's object: with --key-in-auth-reply, the user's current
  // key in "key" (a proxy that has it already ignores it).
  std::string authReplyJSON() const;
  bool misbehaves() const { return kind_ == ListenerKind::Tunnel; }
  const GatewayOptions& options() const { return state_->options; }

  void log(const std::string& text) const {
    logs::Println("[GATEWAY]#" + std::to_string(id_) + " " + text);
  }

  tcp::socket proxy_;
  tcp::socket origin_;
  FrameWriter writer_;
  proxies::Buffer parser_;
  // Messages of the last read, handled one after another before the next.
  std::vector<Message> pending_;
  std::unique_ptr<net::steady_timer> linger_;
  std::shared_ptr<GatewayState> state_;
  std::string ticket_;
  ServedKeyPtr key_;           // the key the proxy authenticated with
  methods::MethodPtr method_;  // the ticket cipher
  std::uint64_t id_;
  ListenerKind kind_;
  Stage stage_ = Stage::Ticketed;
  bool closed_ = false;
  std::uint64_t dataSent_ = 0;                   // origin bytes sent to the proxy
  std::optional<std::uint64_t> dropAfterBytes_;  // --drop-after-bytes, when this one drops
  std::uint64_t dataMessagesSent_ = 0;           // data messages sent to the proxy
  // --stray-byte / --long-header, when this one breaks its framing.
  std::optional<GatewayOptions::BadFrame> badFrame_;
};

awaitable<bool> Session::greet() {
  error_code ec;
  const auto peer = proxy_.remote_endpoint(ec);
  log(std::string("connection from ") + (ec ? "?" : EndpointText(peer)) + " on the " +
      (kind_ == ListenerKind::Tunnel ? "tunnel" : "api") + " port");
  proxy_.non_blocking(true, ec);

  if (misbehaves() && options().closeAtOnce) {
    log("closing at once (--close-at-once)");
    co_return false;
  }
  if (misbehaves() && options().noTicket) {
    log("sending no ticket (--no-ticket)");
    co_return true;
  }
  if (misbehaves() && options().ticketDelay.count() > 0) {
    net::steady_timer delay(proxy_.get_executor(), options().ticketDelay);
    co_await delay.async_wait(use_nothrow);
  }
  auto ticket = randomHex(16);
  if (!ticket) {
    log("[ERROR]ticket: " + ticket.error().Text());
    co_return false;
  }
  ticket_ = *ticket;
  nlohmann::json ticketObject = {{"ticket", ticket_}};
  std::string f = frame(proxies::MessageTypeTicket,
                        methods::MagicKeyEncode(core::MarshalCompact(ticketObject)));
  if (auto wec = co_await send(std::move(f)); wec) {
    log("closed: " + wec.message());
    co_return false;
  }
  log("ticket " + ticket_);
  co_return true;
}

awaitable<void> Session::Serve() {
  auto self = shared_from_this();
  // The greeting runs in a coroutine of its own, so that its locals do not
  // stay in this frame for the connection's whole life.
  const bool greeted = co_await greet();
  if (!greeted) {
    closeAll();
    co_return;
  }
  std::string why = "closed by the proxy";
  for (;;) {
    auto [wec] = co_await proxy_.async_wait(tcp::socket::wait_read, use_nothrow);
    if (wec) {
      why = wec == net::error::operation_aborted ? "closed by the gateway"
                                                 : "closed: " + wec.message();
      break;
    }
    auto& buf = scratch();
    error_code rec;
    const std::size_t n = proxy_.read_some(net::buffer(buf), rec);
    if (rec == net::error::would_block || rec == net::error::try_again) continue;
    if (rec) {
      if (rec != net::error::eof) why = "closed: " + rec.message();
      break;
    }
    // Once closing, what the proxy still sends is dropped unparsed.
    if (stage_ == Stage::Closing) continue;
    parser_.Write(std::string_view(buf.data(), n));
    // Each message is done (data written to the origin) before the next one
    // is looked at, and the proxy is read again only after all of them.
    auto batch = std::exchange(pending_, {});
    for (auto& m : batch) {
      if (stage_ == Stage::Closing) break;
      co_await handle(m);
    }
  }
  closeAll();
  log(why);
}

awaitable<void> Session::handle(Message& m) {
  switch (m.Type) {
    case proxies::MessageTypeAuth:
      if (stage_ == Stage::Ticketed) {
        co_await handleAuth(m);
      } else {
        log("second auth message ignored");
      }
      break;
    case proxies::MessageTypeAppConnect:
    case proxies::MessageTypeAppReconnect:
      if (stage_ == Stage::Authenticated) {
        co_await handleConnect(m);
      } else {
        log(std::string(typeName(m.Type)) + " request ignored: " +
            (stage_ == Stage::Ticketed ? "not authenticated" : "already relaying"));
      }
      break;
    case proxies::MessageTypeData:
      if (stage_ == Stage::Relaying) {
        co_await handleData(m);
      } else {
        log("data message before any connect request dropped");
      }
      break;
    case proxies::MessageTypeKey:
      if (stage_ != Stage::Ticketed) {
        co_await handleKeySum(m);
      } else {
        log("key sum request ignored: not authenticated");
      }
      break;
    case proxies::MessageTypeAppDownloadUI:
    case proxies::MessageTypeAppDownloadProxy: {
      const auto kind = m.Type == proxies::MessageTypeAppDownloadUI ? TransferKind::Archive
                                                                    : TransferKind::Program;
      if (stage_ != Stage::Ticketed) {
        co_await serveTransfer(kind, m);
      } else {
        log("download request ignored: not authenticated");
      }
      break;
    }
    default:
      break;
  }
}

std::string Session::authReplyJSON() const {
  if (!options().keyInAuthReply) return "{}";
  auto current = state_->keys->Current(key_->UserId());
  if (!current) return "{}";
  log("auth reply carries the current key (sum " + current->Sum() + ")");
  return core::MarshalCompact(nlohmann::json{{"key", current->Text}});
}

awaitable<void> Session::handleAuth(const Message& m) {
  auto body = maps::ParseJSONObject(methods::MagicKeyDecode(m.Data));
  if (!body) {
    co_await refuse("authentication failed",
                    "auth refused: undecodable body: " + body.error().Text());
    co_return;
  }
  const std::int32_t userId = types::Int(body->Get("userId"));
  const std::string token = types::String(body->Get("token"));
  const std::string methodName = types::String(body->Get("method"));
  if (misbehaves() && options().refuseTokens) {
    co_await refuse("authentication failed",
                    "auth refused for user " + std::to_string(userId) + " (--refuse-tokens)");
    co_return;
  }
  auto key = state_->keys->Authenticate(userId, ticket_, token);
  if (!key) {
    const char* reason = state_->keys->Current(userId) ? ": wrong token" : ": unknown user";
    const std::string why = "auth refused for user " + std::to_string(userId) + reason;
    co_await refuse("authentication failed", why);
    co_return;
  }
  auto method = methods::NewMethodInstance(methodName, key->Record->Key, ticket_);
  if (!method) {
    co_await refuse(method.error().Text(), "auth refused for user " + std::to_string(userId) +
                                               ": " + method.error().Text());
    co_return;
  }
  key_ = std::move(key);
  method_ = std::move(*method);
  stage_ = Stage::Authenticated;
  if (auto ec =
          co_await send(frame(proxies::MessageTypeAuth, methods::MagicKeyEncode(authReplyJSON())));
      ec) {
    co_return;  // the reader sees the socket fail
  }
  // The client's device identity, for checking what a client reports.
  log("auth ok: user " + std::to_string(userId) + ", method " + methodName + ", uuid \"" +
      types::String(body->Get("uuid")) + "\", device " + types::String(body->Get("device")));
  for (const auto& version : options().pushProgramVersions) {
    log("pushing the program as version " + version + " (--push-program)");
    if (!co_await sendTransfer(TransferKind::Program, version)) co_return;
  }

  if (!misbehaves()) co_return;
  if (options().sendErrorAfterAuth) {
    log("sending error after auth (--send-error-after-auth)");
    co_await sendError(*options().sendErrorAfterAuth);
  }
  if (state_->TakeDrop()) {
    log("dropping the connection after auth (--drop-after-auth)");
    beginClose();
  }
  if (options().dropIdle.count() > 0) {
    auto idle = std::make_shared<net::steady_timer>(proxy_.get_executor(), options().dropIdle);
    idle->async_wait([self = shared_from_this(), idle](error_code ec) {
      if (ec || self->stage_ != Stage::Authenticated) return;
      self->log("dropping the idle connection (--drop-idle-ms)");
      self->closeAll();
    });
  }
}

awaitable<void> Session::handleConnect(const Message& m) {
  auto plain = method_->Decrypt(m.Data);
  if (!plain) {
    co_await refuse("bad connect request", "connect request: " + plain.error().Text());
    co_return;
  }
  auto body = maps::ParseJSONObject(*plain);
  if (!body) {
    co_await refuse("bad connect request", "connect request: " + body.error().Text());
    co_return;
  }
  const std::string originHost = types::String(body->Get("originHost"));
  const std::string host = types::String(body->Get("host"));
  const std::int32_t port = types::Int(body->Get("originPort"));
  const std::string target = originHost.empty() ? host : originHost;
  const std::string destination = target + ":" + std::to_string(port);
  log(std::string(typeName(m.Type)) + " " + destination +
      (!host.empty() && host != target ? " (host " + host + ")" : std::string()));

  if (misbehaves() && options().sendCloseAfterConnect) {
    log("sending close instead of relaying (--send-close-after-connect)");
    stage_ = Stage::Closing;
    co_await send(frame(proxies::MessageTypeClose, std::string_view()));
    beginClose();
    co_return;
  }
  if (target.empty() || port <= 0 || port > 65535) {
    co_await refuse("bad destination '" + destination + "'", "bad destination " + destination);
    co_return;
  }
  if (!options().allowAnyDestination && !IsLoopbackDestination(target)) {
    co_await refuse("destination not allowed: " + destination,
                    "destination refused: " + destination + " is not loopback");
    co_return;
  }
  auto dialed = co_await dial(target, port);
  if (stage_ == Stage::Closing) co_return;
  if (!dialed) {
    log("origin " + destination + " failed: " + dialed.error().Text());
    co_await sendError("dial " + destination + ": " + dialed.error().Text());
    co_await endTunnel("origin unreachable");
    co_return;
  }
  error_code ec;
  origin_.non_blocking(true, ec);
  stage_ = Stage::Relaying;
  log("origin " + destination + " connected");
  if (misbehaves() && options().dropAfterBytes && state_->TakeByteDrop()) {
    dropAfterBytes_ = options().dropAfterBytes->bytes;
  }
  if (misbehaves() && options().badFrame && state_->TakeBadFrame()) badFrame_ = options().badFrame;
  net::co_spawn(
      proxy_.get_executor(), [self = shared_from_this()] { return self->relayOrigin(); },
      ReportEscape);
}

awaitable<Result<void>> Session::dial(const std::string& host, int port) {
  auto ex = proxy_.get_executor();
  tcp::resolver resolver(ex);
  tcp::resolver::results_type results;
  error_code literal;
  const auto address = net::ip::make_address(host, literal);
  if (!literal) {
    // An address needs no resolver (whose work runs on a thread of its own).
    results = tcp::resolver::results_type::create(
        tcp::endpoint(address, static_cast<unsigned short>(port)), host, std::to_string(port));
  } else {
    auto [rec, resolved] = co_await resolver.async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service, use_nothrow);
    if (rec) co_return Error("resolve " + host + ": " + rec.message());
    results = std::move(resolved);
  }
  Error last("no address for " + host);
  for (const auto& entry : results) {
    const tcp::endpoint ep = entry.endpoint();
    // A name may resolve anywhere: the rule holds for the addresses dialed.
    if (!options().allowAnyDestination && !IsLoopbackAddress(ep.address())) {
      last = Error(host + " resolves to " + EndpointText(ep) + ", which is not loopback");
      continue;
    }
    net::steady_timer limit(ex, kDialLimit);
    auto r = co_await (origin_.async_connect(ep, use_nothrow) || limit.async_wait(use_nothrow));
    if (r.index() == 0) {
      auto [cec] = std::get<0>(r);
      if (!cec) {
        error_code ignored;
        origin_.set_option(tcp::no_delay(true), ignored);
        co_return Result<void>();
      }
      last = Error(EndpointText(ep) + ": " + cec.message());
    } else {
      last = Error(EndpointText(ep) + ": timed out");
    }
    error_code ignored;
    origin_.close(ignored);
    if (stage_ == Stage::Closing) break;
  }
  co_return last;
}

awaitable<void> Session::handleData(Message& m) {
  if (m.Data.empty()) co_return;
  if (auto r = method_->DecryptInto(m.Data, m.Data.data()); !r) {
    log("data message dropped: " + r.error().Text());
    co_return;
  }
  auto [ec, n] = co_await net::async_write(origin_, net::buffer(m.Data), use_nothrow);
  if (ec && stage_ == Stage::Relaying) co_await endTunnel("origin write failed: " + ec.message());
}

awaitable<void> Session::relayOrigin() {
  auto self = shared_from_this();
  for (;;) {
    auto [wec] = co_await origin_.async_wait(tcp::socket::wait_read, use_nothrow);
    if (stage_ == Stage::Closing) co_return;
    if (wec) {
      co_await endTunnel("origin failed: " + wec.message());
      co_return;
    }
    auto& buf = scratch();
    error_code rec;
    const std::size_t read = origin_.read_some(net::buffer(buf), rec);
    if (rec == net::error::would_block || rec == net::error::try_again) continue;
    if (rec) {
      // Built before the await: g++ 12 mishandles temporaries of a
      // conditional expression inside co_await.
      const std::string why =
          rec == net::error::eof ? std::string("origin closed") : "origin failed: " + rec.message();
      co_await endTunnel(why);
      co_return;
    }
    std::size_t n = read;
    if (dropAfterBytes_)
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *dropAfterBytes_ - dataSent_));
    // Framed and encrypted straight from the read: the frame is the only
    // copy, and it lives until it is written.
    std::string f(proxies::kMessageHeaderSize + n, '\0');
    proxies::PutMessageHeader(f.data(), proxies::MessageTypeData, static_cast<std::uint32_t>(n));
    if (auto r = method_->EncryptInto(std::string_view(buf.data(), n),
                                      f.data() + proxies::kMessageHeaderSize);
        !r) {
      co_await endTunnel("encrypt: " + r.error().Text());
      co_return;
    }
    if (n > 0 && badFrame_ &&
        ++dataMessagesSent_ == static_cast<std::uint64_t>(badFrame_->message)) {
      if (badFrame_->longHeader) {
        log("a header announcing " + std::to_string(proxies::kMaxMessageLength + 1) +
            " bytes in place of data message " + std::to_string(dataMessagesSent_) +
            " (--long-header)");
        f.resize(proxies::kMessageHeaderSize);
        proxies::PutMessageHeader(f.data(), proxies::MessageTypeData,
                                  static_cast<std::uint32_t>(proxies::kMaxMessageLength + 1));
      } else {
        log("a stray byte before data message " + std::to_string(dataMessagesSent_) +
            " (--stray-byte)");
        f.insert(f.begin(), '\0');
      }
    }
    // The origin is read again only once this frame is out.
    if (n > 0) {
      if (auto ec = co_await send(std::move(f)); ec) {
        if (stage_ != Stage::Closing) log("proxy write failed: " + ec.message());
        closeAll();
        co_return;
      }
    }
    dataSent_ += n;
    if (dropAfterBytes_ && dataSent_ >= *dropAfterBytes_) {
      log("dropping the connection after " + std::to_string(dataSent_) +
          " data bytes (--drop-after-bytes)");
      closeAll();
      co_return;
    }
  }
}

awaitable<void> Session::handleKeySum(const Message& m) {
  auto plain = method_->Decrypt(m.Data);
  if (!plain) {
    log("key sum request: " + plain.error().Text());
    co_return;
  }
  auto body = maps::ParseJSONObject(*plain);
  if (!body) {
    log("key sum request: " + body.error().Text());
    co_return;
  }
  const std::string sum = types::String(body->Get("sum"));
  auto current = state_->keys->Current(key_->UserId());
  if (!current) {
    log("key sum request: user " + std::to_string(key_->UserId()) + " is no longer served");
    co_return;
  }
  if (sum == current->Sum()) {
    log("key sum request: user " + std::to_string(key_->UserId()) + " has the current key");
    co_return;
  }
  nlohmann::json answer = {{"key", current->Text}};
  auto sealed = method_->Encrypt(core::MarshalCompact(answer));
  if (!sealed) {
    log("key sum answer: " + sealed.error().Text());
    co_return;
  }
  log("key sum request: user " + std::to_string(key_->UserId()) + " sent sum '" + sum +
      "', answering with the current key");
  co_await send(frame(proxies::MessageTypeKey, *sealed));
}

awaitable<void> Session::serveTransfer(TransferKind kind, const Message& request) {
  const bool archive = kind == TransferKind::Archive;
  const char* what = archive ? "archive" : "program";
  if (!archive) {
    auto body = maps::ParseJSONObject(methods::MagicKeyDecode(request.Data));
    const std::string platform = body ? types::String(body->Get("platform")) : std::string();
    if (platform != "windows") {
      log("program request for platform '" + platform + "' ignored");
      co_return;
    }
  }
  if (!(archive ? state_->archive : state_->program) ||
      (!archive && options().programVersion.empty())) {
    log(std::string(what) + " requested, none to serve");
    co_return;
  }
  co_await sendTransfer(kind, options().programVersion);
}

awaitable<bool> Session::sendTransfer(TransferKind kind, const std::string& version) {
  const bool archive = kind == TransferKind::Archive;
  const char* what = archive ? "archive" : "program";
  const auto file = archive ? state_->archive : state_->program;
  const TransferFaults& faults = options().transferFaults[static_cast<std::size_t>(kind)];
  // A wrong sum that still looks right: 32 hexadecimal digits, made from the
  // right one without touching the file again.
  const std::string sum = faults.wrongSum ? platform::Md5Hex(file->sum) : file->sum;
  nlohmann::json start = {{"sum", sum}};
  if (!archive) start["version"] = version;
  log("sending the " + std::string(what) + ": " + std::to_string(file->content.size()) +
      " bytes, sum " + sum + (archive ? std::string() : ", version " + version));
  const std::uint8_t base =
      archive ? proxies::MessageTypeAppDownloadUIStart : proxies::MessageTypeAppDownloadProxyStart;
  if (co_await send(frame(base, methods::MagicKeyEncode(core::MarshalCompact(start))))) {
    co_return false;
  }

  const std::string_view content = file->content;
  int chunks = 0;
  for (std::size_t off = 0; off < content.size(); off += options().chunkSize) {
    if (faults.stopAfterChunks && chunks == *faults.stopAfterChunks) {
      log("closing in the middle of the " + std::string(what) + " (--stop-transfer)");
      closeAll();
      co_return false;
    }
    if (faults.stallAfterChunks && chunks == *faults.stallAfterChunks) {
      log("stalling the " + std::string(what) + " after " + std::to_string(chunks) +
          " data messages (--stall-transfer)");
      co_return true;
    }
    if (options().chunkDelay.count() > 0) {
      net::steady_timer pause(proxy_.get_executor(), options().chunkDelay);
      co_await pause.async_wait(use_nothrow);
      if (closed_ || stage_ == Stage::Closing) co_return false;
    }
    // Each message waits for the one before it: the proxy's reading paces us.
    if (co_await send(
            frame(static_cast<std::uint8_t>(base + 1), content.substr(off, options().chunkSize))))
      co_return false;
    ++chunks;
  }
  if (co_await send(frame(static_cast<std::uint8_t>(base + 2), std::string_view()))) {
    co_return false;
  }
  log(std::string(what) + " sent in " + std::to_string(chunks) + " data messages");
  co_return true;
}

awaitable<void> Session::sendError(std::string text) {
  co_await send(frame(proxies::MessageTypeError, methods::MagicKeyEncode(text)));
}

awaitable<void> Session::refuse(std::string text, const std::string& why) {
  log(why);
  stage_ = Stage::Closing;
  co_await sendError(std::move(text));
  beginClose();
}

awaitable<void> Session::endTunnel(const std::string& why) {
  if (stage_ == Stage::Closing) co_return;
  stage_ = Stage::Closing;
  log(why + ": sending close");
  error_code ignored;
  origin_.close(ignored);
  co_await send(frame(proxies::MessageTypeClose, std::string_view()));
  beginClose();
}

void Session::beginClose() {
  stage_ = Stage::Closing;
  if (closed_ || linger_) return;
  error_code ignored;
  origin_.close(ignored);
  writer_.Close();
  proxy_.shutdown(tcp::socket::shutdown_send, ignored);
  linger_ = std::make_unique<net::steady_timer>(proxy_.get_executor(), kLingerLimit);
  linger_->async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->closeAll();
  });
}

void Session::closeAll() {
  stage_ = Stage::Closing;
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  writer_.Close();
  origin_.close(ignored);
  proxy_.close(ignored);
  if (linger_) linger_->cancel();
}

}  // namespace

namespace {

bool takeOne(std::atomic<int>& counter) {
  int left = counter.load();
  while (left > 0 && !counter.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

}  // namespace

bool GatewayState::TakeDrop() { return takeOne(dropsLeft); }

bool GatewayState::TakeByteDrop() { return takeOne(byteDropsLeft); }

bool GatewayState::TakeBadFrame() { return takeOne(badFramesLeft); }

void StartSession(tcp::socket socket, std::shared_ptr<GatewayState> state, ListenerKind kind) {
  auto session = std::make_shared<Session>(std::move(socket), std::move(state), kind);
  auto ex = session->Executor();
  net::co_spawn(
      ex, [session] { return session->Serve(); }, ReportEscape);
}

}  // namespace ostrel::devgateway
