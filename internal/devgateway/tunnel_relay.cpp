#include "internal/devgateway/tunnel_relay.h"

#include "ground/types/types.h"
#include "internal/devgateway/session.h"
#include "support/logs/escape.h"
#include "support/maps/map.h"
#include "support/netio/dial.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace ostrel::devgateway {

namespace {

using namespace std::chrono_literals;
using wire::Message;
using Stage = Session::Stage;

// How long a dial of an origin may take, the name lookup included.
constexpr auto kDialLimit = 10s;

// "host:port" as the dial takes it: an IPv6 literal in brackets.
std::string dialAddress(const std::string& host, int port) {
  const bool bareV6 = host.find(':') != std::string::npos && host.front() != '[';
  return (bareV6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

const char* ConnectTypeName(std::uint8_t type) {
  return type == wire::MessageTypeAppReconnect ? "reconnect" : "connect";
}

TunnelRelay::TunnelRelay(Session& session)
    : session_(session),
      origin_(session.Executor()),
      stopDial_(session.Executor(), net::steady_timer::time_point::max()) {}

awaitable<void> TunnelRelay::HandleConnect(const Message& m) {
  Session& s = session_;
  auto plain = s.Cipher().Decrypt(m.Data);
  if (!plain) {
    co_await s.Refuse("bad connect request", "connect request: " + plain.error().Text());
    co_return;
  }
  auto body = maps::ParseJSONObject(*plain);
  if (!body) {
    co_await s.Refuse("bad connect request", "connect request: " + body.error().Text());
    co_return;
  }
  const std::string originHost = types::String(body->Get("originHost"));
  const std::string host = types::String(body->Get("host"));
  const std::int32_t port = types::Int(body->Get("originPort"));
  const std::string target = originHost.empty() ? host : originHost;
  const std::string destination = target + ":" + std::to_string(port);
  s.Log(std::string(ConnectTypeName(m.Type)) + " " + destination +
        (!host.empty() && host != target ? " (host " + host + ")" : std::string()));

  if (s.Misbehaves() && s.Options().sendCloseAfterConnect) {
    s.Log("sending close instead of relaying (--send-close-after-connect)");
    s.SetStage(Stage::Closing);
    co_await s.Send(wire::MarshalMessage(wire::MessageTypeClose, std::string_view()));
    s.BeginClose();
    co_return;
  }
  if (target.empty() || port <= 0 || port > 65535) {
    co_await s.Refuse("bad destination '" + destination + "'", "bad destination " + destination);
    co_return;
  }
  if (!s.Options().allowAnyDestination && !IsLoopbackDestination(target)) {
    co_await s.Refuse("destination not allowed: " + destination,
                      "destination refused: " + destination + " is not loopback");
    co_return;
  }
  auto dialed = co_await dial(target, port);
  if (s.CurrentStage() == Stage::Closing) co_return;
  if (!dialed) {
    s.Log("origin " + destination + " failed: " + dialed.error().Text());
    co_await s.SendError("dial " + destination + ": " + dialed.error().Text());
    co_await endTunnel("origin unreachable");
    co_return;
  }
  error_code ec;
  origin_.non_blocking(true, ec);
  s.SetStage(Stage::Relaying);
  s.Log("origin " + destination + " connected");
  if (s.Misbehaves() && s.Options().dropAfterBytes && s.State().TakeByteDrop()) {
    dropAfterBytes_ = s.Options().dropAfterBytes->bytes;
  }
  if (s.Misbehaves() && s.Options().badFrame && s.State().TakeBadFrame()) {
    badFrame_ = s.Options().badFrame;
  }
  net::co_spawn(origin_.get_executor(), relayOrigin(s.shared_from_this()), ReportEscape);
}

awaitable<Result<void>> TunnelRelay::dial(const std::string& host, int port) {
  using namespace net::experimental::awaitable_operators;
  netio::DialFilter filter;
  if (!session_.Options().allowAnyDestination) {
    // A name may resolve anywhere: the rule holds for the addresses dialed.
    filter = [host](const tcp::endpoint& ep) -> Result<void> {
      if (IsLoopbackAddress(ep.address())) return {};
      return Error(host + " resolves to " + EndpointText(ep) + ", which is not loopback");
    };
  }
  auto r = co_await (netio::DialTimeout(origin_.get_executor(), dialAddress(host, port), kDialLimit,
                                        core::SharedHostLookup(), std::move(filter)) ||
                     stopDial_.async_wait(use_nothrow));
  // Closed while dialling: the session is over.
  if (r.index() == 1) co_return Error("dial " + host + ": cancelled");
  auto& sock = std::get<0>(r);
  if (!sock) co_return sock.error();
  origin_ = std::move(*sock);
  co_return Result<void>();
}

std::string TunnelRelay::DataSummary() const {
  if (dataMessagesReceived_ == 0) return std::string();
  return "proxy sent " + std::to_string(dataMessagesReceived_) + " data messages, the largest of " +
         std::to_string(largestReceived_) + " bytes";
}

awaitable<void> TunnelRelay::HandleData(std::span<Message> messages) {
  // Data messages that came together go to the origin in one write.
  std::vector<net::const_buffer> out;
  out.reserve(messages.size());
  for (Message& m : messages) {
    ++dataMessagesReceived_;
    largestReceived_ = std::max(largestReceived_, m.Data.size());
    if (m.Data.empty()) continue;
    if (auto r = session_.Cipher().DecryptInto(m.Data, m.Data.data()); !r) {
      session_.Log("data message dropped: " + r.error().Text());
      continue;
    }
    out.emplace_back(net::buffer(m.Data));
  }
  if (out.empty()) co_return;
  auto [ec, n] = co_await net::async_write(origin_, out, use_nothrow);
  if (ec && session_.CurrentStage() == Stage::Relaying) {
    co_await endTunnel("origin write failed: " + ec.message());
  }
}

// The parameter keeps the session, and with it this relay, alive.
awaitable<void> TunnelRelay::relayOrigin(std::shared_ptr<Session> /*keep*/) {
  Session& s = session_;
  for (;;) {
    const auto [rec, got] =
        co_await ReadWhenReadable(origin_, [] { return net::buffer(ReadScratch()); });
    // Once closing, what the origin still sends is dropped.
    if (s.CurrentStage() == Stage::Closing) co_return;
    if (rec) {
      // Built before the await: g++ 12 mishandles temporaries of a
      // conditional expression inside co_await.
      const std::string why =
          rec == net::error::eof ? std::string("origin closed") : "origin failed: " + rec.message();
      co_await endTunnel(why);
      co_return;
    }
    const auto& buf = ReadScratch();
    std::size_t n = got;
    if (dropAfterBytes_)
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *dropAfterBytes_ - dataSent_));
    // Framed and encrypted straight from the read: the frame is the only
    // copy, and it lives until it is written.
    std::string f(wire::kMessageHeaderSize + n, '\0');
    wire::PutMessageHeader(f.data(), wire::MessageTypeData, static_cast<std::uint32_t>(n));
    if (auto r = s.Cipher().EncryptInto(std::string_view(buf.data(), n),
                                        f.data() + wire::kMessageHeaderSize);
        !r) {
      co_await endTunnel("encrypt: " + r.error().Text());
      co_return;
    }
    if (n > 0 && badFrame_ &&
        ++dataMessagesSent_ == static_cast<std::uint64_t>(badFrame_->message)) {
      if (badFrame_->longHeader) {
        s.Log("a header announcing " + std::to_string(wire::kMaxMessageLength + 1) +
              " bytes in place of data message " + std::to_string(dataMessagesSent_) +
              " (--long-header)");
        f.resize(wire::kMessageHeaderSize);
        wire::PutMessageHeader(f.data(), wire::MessageTypeData,
                               static_cast<std::uint32_t>(wire::kMaxMessageLength + 1));
      } else {
        s.Log("a stray byte before data message " + std::to_string(dataMessagesSent_) +
              " (--stray-byte)");
        f.insert(f.begin(), '\0');
      }
    }
    // The origin is read again only once the writer has room for this frame.
    if (n > 0) {
      if (auto ec = co_await s.Send(std::move(f)); ec) {
        s.CloseAll();
        co_return;
      }
    }
    dataSent_ += n;
    if (dropAfterBytes_ && dataSent_ >= *dropAfterBytes_) {
      s.Log("dropping the connection after " + std::to_string(dataSent_) +
            " data bytes (--drop-after-bytes)");
      s.CloseWhenSent();
      co_return;
    }
  }
}

awaitable<void> TunnelRelay::endTunnel(const std::string& why) {
  if (session_.CurrentStage() == Stage::Closing) co_return;
  session_.SetStage(Stage::Closing);
  session_.Log(why + ": sending close");
  CloseOrigin();
  co_await session_.Send(wire::MarshalMessage(wire::MessageTypeClose, std::string_view()));
  session_.BeginClose();
}

void TunnelRelay::CloseOrigin() {
  error_code ignored;
  origin_.close(ignored);
  stopDial_.cancel();
}

}  // namespace ostrel::devgateway
