// The gateway's end of the wire for this area's tests (included by *_test.cpp
// only): a loopback listener whose connections a test drives message by
// message, to send what a broken or hostile gateway sends. Synchronous; every
// step is bounded in time, so a proxy that stays silent fails the test
// instead of hanging it.
#pragma once

#include "ground/types/types.h"
#include "internal/methods/magic_key.h"
#include "internal/methods/method_utils.h"
#include "internal/wire/buffer.h"
#include "internal/wire/message.h"
#include "support/core/json.h"
#include "support/core/net.h"
#include "support/maps/map.h"

#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::proxies {

/// One accepted connection, seen from the gateway.
class TestGatewayPeer {
 public:
  explicit TestGatewayPeer(std::unique_ptr<net::io_context> ioc, tcp::socket socket)
      : ioc_(std::move(ioc)), socket_(std::move(socket)) {}

  /// Sends bytes as they are (several frames in one write, broken frames).
  bool SendRaw(const std::string& bytes) {
    error_code ec;
    net::write(socket_, net::buffer(bytes), ec);
    return !ec;
  }
  static std::string Frame(std::uint8_t type, std::string_view payload) {
    return wire::MarshalMessage(type, payload);
  }
  /// A ticket message carrying `object` (magic-key encoded); the ticket
  /// cipher of the later steps uses its "ticket".
  static std::string TicketFrame(const nlohmann::json& object) {
    return Frame(wire::MessageTypeTicket, methods::MagicKeyEncode(core::MarshalCompact(object)));
  }
  static std::string AuthReplyFrame(const nlohmann::json& object = nlohmann::json::object()) {
    return Frame(wire::MessageTypeAuth, methods::MagicKeyEncode(core::MarshalCompact(object)));
  }
  static std::string ErrorFrame(std::string_view text) {
    return Frame(wire::MessageTypeError, methods::MagicKeyEncode(text));
  }
  /// Data under the ticket cipher made by UseCipher.
  std::string DataFrame(std::string_view plain) const {
    return Frame(wire::MessageTypeData, *cipher_->Encrypt(plain));
  }

  /// Sends a ticket and keeps it for the cipher.
  bool SendTicket(const std::string& ticket) {
    ticket_ = ticket;
    return SendRaw(TicketFrame({{"ticket", ticket}}));
  }
  /// The ticket cipher for what follows.
  void UseCipher(std::string_view key, std::string_view method = "aes-192-cfb") {
    cipher_ = *methods::NewMethodInstance(method, key, ticket_);
  }
  /// Ticket, the proxy's auth body, the auth reply; the auth body's decoded
  /// object, or nothing when it did not come.
  std::optional<maps::Map> Handshake(const std::string& ticket, std::string_view key) {
    if (!SendTicket(ticket)) return std::nullopt;
    auto auth = Read();
    if (!auth || auth->Type != wire::MessageTypeAuth) return std::nullopt;
    auto body = maps::ParseJSONObject(methods::MagicKeyDecode(auth->Data));
    if (!body || !SendRaw(AuthReplyFrame())) return std::nullopt;
    UseCipher(key);
    return std::move(*body);
  }

  /// The next message from the proxy; nothing when the connection ended or
  /// `limit` passed first.
  std::optional<wire::Message> Read(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (received_.empty()) {
      if (ended_ || !fill(until)) return std::nullopt;
    }
    wire::Message m = std::move(received_.front());
    received_.pop_front();
    return m;
  }
  /// A message under the ticket cipher, opened.
  std::string Open(const wire::Message& m) const {
    auto plain = cipher_->Decrypt(m.Data);
    return plain ? *plain : std::string("?");
  }
  /// Reads until the proxy closes (true) or `limit` passes (false).
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    received_.clear();
    while (!ended_) {
      if (!fill(until) && !ended_) return false;
      received_.clear();
    }
    return true;
  }
  void Close() {
    error_code ignored;
    socket_.close(ignored);
  }
  const std::string& Ticket() const { return ticket_; }

 private:
  // One read, bounded by `until`; false when it timed out.
  bool fill(std::chrono::steady_clock::time_point until) {
    std::optional<std::pair<error_code, std::size_t>> done;
    socket_.async_read_some(net::buffer(buf_),
                            [&done](error_code ec, std::size_t n) { done.emplace(ec, n); });
    ioc_->restart();
    ioc_->run_until(until);
    if (!done) {
      error_code ignored;
      socket_.cancel(ignored);
      ioc_->restart();
      ioc_->run();
      if (!done || done->first == net::error::operation_aborted) return false;
    }
    std::vector<wire::Message> got;
    wire::ReadFrames(parser_, std::string_view(buf_.data(), done->second), got);
    for (auto& m : got) received_.push_back(std::move(m));
    if (done->first) ended_ = true;
    return true;
  }

  std::unique_ptr<net::io_context> ioc_;
  tcp::socket socket_;
  wire::Buffer parser_;
  std::deque<wire::Message> received_;
  std::array<char, 64 * 1024> buf_{};
  bool ended_ = false;
  std::string ticket_;
  methods::MethodPtr cipher_;
};

/// A listener on 127.0.0.1 whose connections the test accepts one by one.
class TestGateway {
 public:
  TestGateway() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {}

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

  /// The next connection, or nothing within `limit`.
  std::unique_ptr<TestGatewayPeer> Accept(
      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto ioc = std::make_unique<net::io_context>();
    std::optional<error_code> done;
    tcp::socket socket(*ioc);
    acceptor_.async_accept(socket, [&done](error_code ec) { done = ec; });
    ioc_.restart();
    ioc_.run_for(limit);
    if (!done) {
      error_code ignored;
      acceptor_.cancel(ignored);
      ioc_.restart();
      ioc_.run();
    }
    if (!done || *done) return nullptr;
    ++accepted_;
    return std::make_unique<TestGatewayPeer>(std::move(ioc), std::move(socket));
  }
  int Accepted() const { return accepted_; }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int accepted_ = 0;
};

}  // namespace ostrel::proxies
