#include "internal/devgateway/session.h"

#include "ground/types/types.h"
#include "ground/utils/string.h"
#include "internal/devgateway/update_service.h"
#include "internal/methods/magic_key.h"
#include "platform/crypto.h"
#include "support/core/json.h"
#include "support/logs/escape.h"
#include "support/logs/logs.h"
#include "support/maps/map.h"
#include "support/netio/scratch.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::devgateway {

namespace {

using namespace std::chrono_literals;
using wire::Message;

// After the gateway has said its last word it waits this long for the proxy
// to close its side, so that nothing it sent is lost to a reset.
constexpr auto kLingerLimit = 2s;

std::string frame(std::uint8_t type, std::string_view payload) {
  return wire::MarshalMessage(type, payload);
}

Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (auto r = platform::RandomBytes(raw.data(), raw.size()); !r) return r.error();
  return Ok(utils::HexLower(std::string_view(reinterpret_cast<const char*>(raw.data()), bytes)));
}

}  // namespace

std::array<char, kReadSize>& ReadScratch() {
  struct GatewayReads {};
  return netio::ThreadScratch<GatewayReads, kReadSize>();
}

Session::Session(tcp::socket proxy, std::shared_ptr<GatewayState> state, ListenerKind kind)
    : proxy_(std::move(proxy)),
      writer_(proxy_),
      relay_(*this),
      state_(std::move(state)),
      id_(state_->lastConnectionId.fetch_add(1) + 1),
      kind_(kind) {}

void Session::Log(const std::string& text) const {
  logs::Println("[GATEWAY]#" + std::to_string(id_) + " " + text);
}

awaitable<error_code> Session::Send(std::string f) {
  co_return co_await writer_.Send(std::move(f));
}

awaitable<bool> Session::greet() {
  error_code ec;
  const auto peer = proxy_.remote_endpoint(ec);
  Log(std::string("connection from ") + (ec ? "?" : EndpointText(peer)) + " on the " +
      (kind_ == ListenerKind::Tunnel ? "tunnel" : "api") + " port");
  proxy_.non_blocking(true, ec);

  if (Misbehaves() && Options().closeAtOnce) {
    Log("closing at once (--close-at-once)");
    co_return false;
  }
  if (Misbehaves() && Options().noTicket) {
    Log("sending no ticket (--no-ticket)");
    co_return true;
  }
  if (Misbehaves() && Options().ticketDelay.count() > 0) {
    net::steady_timer delay(proxy_.get_executor(), Options().ticketDelay);
    co_await delay.async_wait(use_nothrow);
  }
  auto ticket = randomHex(16);
  if (!ticket) {
    Log("[ERROR]ticket: " + ticket.error().Text());
    co_return false;
  }
  ticket_ = *ticket;
  nlohmann::json ticketObject = {{"ticket", ticket_}};
  std::string f =
      frame(wire::MessageTypeTicket, methods::MagicKeyEncode(core::MarshalCompact(ticketObject)));
  if (auto wec = co_await Send(std::move(f)); wec) {
    Log("closed: " + wec.message());
    co_return false;
  }
  Log("ticket " + ticket_);
  co_return true;
}

awaitable<void> Session::Serve() {
  auto self = shared_from_this();
  writer_.Bind(self, [this](error_code ec) { writerEnded(ec); });
  // The greeting runs in a coroutine of its own, so that its locals do not
  // stay in this frame for the connection's whole life.
  const bool greeted = co_await greet();
  if (!greeted) {
    CloseAll();
    co_return;
  }
  std::string why = "closed by the proxy";
  for (;;) {
    const auto [rec, n] =
        co_await ReadWhenReadable(proxy_, [] { return net::buffer(ReadScratch()); });
    if (rec) {
      if (rec == net::error::operation_aborted) {
        why = "closed by the gateway";
      } else if (rec != net::error::eof) {
        why = "closed: " + rec.message();
      }
      break;
    }
    // Once closing, what the proxy still sends is dropped unparsed.
    if (stage_ == Stage::Closing) continue;
    // A stream that cannot be framed is logged; what follows an invalid
    // start is framed afresh, what follows an over-long header is dropped.
    if (const error_code bad =
            wire::ReadFrames(parser_, std::string_view(ReadScratch().data(), n), pending_)) {
      Log("bad stream: " + bad.message());
    }
    // Each message is done (data written to the origin) before the next one
    // is looked at, and the proxy is read again only after all of them.
    auto batch = std::exchange(pending_, {});
    for (std::size_t i = 0; i < batch.size() && stage_ != Stage::Closing;) {
      if (batch[i].Type == wire::MessageTypeData && stage_ == Stage::Relaying) {
        // A run of data messages reaches the origin in one write.
        std::size_t end = i;
        while (end < batch.size() && batch[end].Type == wire::MessageTypeData) ++end;
        co_await relay_.HandleData(std::span(batch).subspan(i, end - i));
        i = end;
        continue;
      }
      co_await handle(batch[i]);
      ++i;
    }
  }
  CloseAll();
  if (const std::string data = relay_.DataSummary(); !data.empty()) Log(data);
  Log(why);
}

// The writer of the proxy's side failed, or finished after BeginClose.
void Session::writerEnded(error_code ec) {
  if (ec) {
    if (stage_ != Stage::Closing) Log("proxy write failed: " + ec.message());
    CloseAll();
    return;
  }
  if (closed_) return;
  // Finished: everything queued before the close is out.
  if (closeWhenSent_) {
    CloseAll();
    return;
  }
  error_code ignored;
  proxy_.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> Session::handle(Message& m) {
  switch (m.Type) {
    case wire::MessageTypeAuth:
      if (stage_ == Stage::Ticketed) {
        co_await handleAuth(m);
      } else {
        Log("second auth message ignored");
      }
      break;
    case wire::MessageTypeAppConnect:
    case wire::MessageTypeAppReconnect:
      if (stage_ == Stage::Authenticated) {
        co_await relay_.HandleConnect(m);
      } else {
        Log(std::string(ConnectTypeName(m.Type)) + " request ignored: " +
            (stage_ == Stage::Ticketed ? "not authenticated" : "already relaying"));
      }
      break;
    case wire::MessageTypeData:
      if (stage_ == Stage::Relaying) {
        co_await relay_.HandleData(std::span(&m, 1));
      } else {
        Log("data message before any connect request dropped");
      }
      break;
    case wire::MessageTypeKey:
      if (stage_ != Stage::Ticketed) {
        co_await HandleKeySum(*this, m);
      } else {
        Log("key sum request ignored: not authenticated");
      }
      break;
    case wire::MessageTypeAppDownloadUI:
    case wire::MessageTypeAppDownloadProxy: {
      const auto kind =
          m.Type == wire::MessageTypeAppDownloadUI ? TransferKind::Archive : TransferKind::Program;
      if (stage_ != Stage::Ticketed) {
        co_await ServeTransfer(*this, kind, m);
      } else {
        Log("download request ignored: not authenticated");
      }
      break;
    }
    default:
      break;
  }
}

std::string Session::authReplyJSON() const {
  if (!Options().keyInAuthReply) return "{}";
  auto current = state_->keys->Current(key_->UserId());
  if (!current) return "{}";
  Log("auth reply carries the current key (sum " + current->Sum() + ")");
  return core::MarshalCompact(nlohmann::json{{"key", current->Text}});
}

awaitable<void> Session::handleAuth(const Message& m) {
  auto body = maps::ParseJSONObject(methods::MagicKeyDecode(m.Data));
  if (!body) {
    co_await Refuse("authentication failed",
                    "auth refused: undecodable body: " + body.error().Text());
    co_return;
  }
  const std::int32_t userId = types::Int(body->Get("userId"));
  const std::string token = types::String(body->Get("token"));
  const std::string methodName = types::String(body->Get("method"));
  if (Misbehaves() && Options().refuseTokens) {
    co_await Refuse("authentication failed",
                    "auth refused for user " + std::to_string(userId) + " (--refuse-tokens)");
    co_return;
  }
  auto key = state_->keys->Authenticate(userId, ticket_, token);
  if (!key) {
    const char* reason = state_->keys->Current(userId) ? ": wrong token" : ": unknown user";
    const std::string why = "auth refused for user " + std::to_string(userId) + reason;
    co_await Refuse("authentication failed", why);
    co_return;
  }
  auto method = methods::NewMethodInstance(methodName, key->Record->Key, ticket_);
  if (!method) {
    co_await Refuse(method.error().Text(), "auth refused for user " + std::to_string(userId) +
                                               ": " + method.error().Text());
    co_return;
  }
  key_ = std::move(key);
  method_ = std::move(*method);
  stage_ = Stage::Authenticated;
  if (auto ec =
          co_await Send(frame(wire::MessageTypeAuth, methods::MagicKeyEncode(authReplyJSON())));
      ec) {
    co_return;  // the reader sees the socket fail
  }
  // The client's device identity, for checking what a client reports.
  Log("auth ok: user " + std::to_string(userId) + ", method " + methodName + ", uuid \"" +
      types::String(body->Get("uuid")) + "\", device " + types::String(body->Get("device")));
  for (const auto& version : Options().pushProgramVersions) {
    Log("pushing the program as version " + version + " (--push-program)");
    if (!co_await SendTransfer(*this, TransferKind::Program, version)) co_return;
  }
  if (Options().pushArchive) {
    Log("pushing the archive (--push-archive)");
    if (!co_await SendTransfer(*this, TransferKind::Archive, std::string())) co_return;
  }
  if (Options().floodAuthReplies > 0) {
    // Sent from the reader's own handler: nothing of the proxy is read
    // until the flood is over.
    Log("an archive nobody asked for, then " + std::to_string(Options().floodAuthReplies) +
        " auth replies (--flood-auth)");
    nlohmann::json start = {{"sum", state_->archive->sum}};
    if (co_await Send(frame(wire::MessageTypeAppDownloadUIStart,
                            methods::MagicKeyEncode(core::MarshalCompact(start)))))
      co_return;
    const std::string reply = frame(wire::MessageTypeAuth, methods::MagicKeyEncode("{}"));
    for (int i = 0; i < Options().floodAuthReplies; ++i) {
      if (co_await Send(reply)) {
        Log("flood ended after " + std::to_string(i) + " auth replies");
        co_return;
      }
    }
    Log("flood sent");
  }

  if (!Misbehaves()) co_return;
  if (Options().sendErrorAfterAuth) {
    Log("sending error after auth (--send-error-after-auth)");
    co_await SendError(*Options().sendErrorAfterAuth);
  }
  if (state_->TakeDrop()) {
    Log("dropping the connection after auth (--drop-after-auth)");
    BeginClose();
  }
  if (Options().dropIdle.count() > 0) {
    auto idle = std::make_shared<net::steady_timer>(proxy_.get_executor(), Options().dropIdle);
    idle->async_wait([self = shared_from_this(), idle](error_code ec) {
      if (ec || self->stage_ != Stage::Authenticated) return;
      self->Log("dropping the idle connection (--drop-idle-ms)");
      self->CloseWhenSent();
    });
  }
}

awaitable<void> Session::SendError(std::string text) {
  co_await Send(frame(wire::MessageTypeError, methods::MagicKeyEncode(text)));
}

awaitable<void> Session::Refuse(std::string text, const std::string& why) {
  Log(why);
  stage_ = Stage::Closing;
  co_await SendError(std::move(text));
  BeginClose();
}

void Session::BeginClose() {
  stage_ = Stage::Closing;
  if (closed_ || linger_) return;
  relay_.CloseOrigin();
  writer_.Finish();
  linger_ = std::make_unique<net::steady_timer>(proxy_.get_executor(), kLingerLimit);
  linger_->async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->CloseAll();
  });
}

void Session::CloseWhenSent() {
  closeWhenSent_ = true;
  BeginClose();
}

void Session::CloseAll() {
  stage_ = Stage::Closing;
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  writer_.Close();
  relay_.CloseOrigin();
  proxy_.close(ignored);
  if (linger_) linger_->cancel();
}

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
