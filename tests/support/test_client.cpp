/*
 * Drives one gateway connection from a test by turning asynchronous socket calls into blocking
 * ones, each with its own time limit. Incoming bytes pass through the parser into a queue, and the
 * reading methods take messages from its front. Order matters: connect, read the ticket, send the
 * auth message, and only then use the steps that need the ticket cipher. Ticket and auth payloads
 * use the magic-key encoding, while connect, data and key-sum payloads are encrypted with that
 * cipher.
 */
#include "tests/support/test_client.h"

#include "internal/methods/magic_key.h"
#include "support/core/json.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <utility>

namespace ostrel::testing {

namespace {

// Starts one asynchronous operation through `start` (which gets a handler
// taking an error and a count) and runs the context until it completes or
// `limit` passes; a late operation is cancelled and reported as timed out.
template <class Start>
std::pair<error_code, std::size_t> runTimed(net::io_context& ioc, tcp::socket& socket,
                                            std::chrono::milliseconds limit, Start start) {
  // Lives in this stack frame and is filled in by the handler, so the function must not return
  // before the handler has run.
  std::optional<std::pair<error_code, std::size_t>> done;
  start([&done](error_code ec, std::size_t n) { done.emplace(ec, n); });
  // A context that ran out of work in an earlier call stays stopped, and run_for would then return
  // at once.
  ioc.restart();
  ioc.run_for(limit);
  if (!done) {
    error_code ignored;
    socket.cancel(ignored);
    // The cancelled handler still has to run here, because it refers to `done` and the operation
    // may refer to the caller's buffer. Its result is dropped, so an operation that finishes only
    // now still counts as timed out.
    ioc.restart();
    ioc.run();
    return {net::error::timed_out, 0};
  }
  return *done;
}

const char* typeText(std::uint8_t type) {
  switch (type) {
    case wire::MessageTypeData:
      return "data";
    case wire::MessageTypeAuth:
      return "auth";
    case wire::MessageTypeTicket:
      return "ticket";
    case wire::MessageTypeKey:
      return "key";
    case wire::MessageTypeClose:
      return "close";
    case wire::MessageTypeError:
      return "error";
    default:
      return "other";
  }
}

}  // namespace

TestClient::TestClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), socket_(ioc_), parser_() {}

TestClient::~TestClient() { Close(); }

// Closes the socket only; queued messages, the ticket and the cipher stay as they are.
void TestClient::Close() {
  error_code ignored;
  socket_.close(ignored);
}

bool TestClient::IsEof(const Error& e) { return e.Code() == net::error::eof; }

std::string TestClient::ErrorText(const wire::Message& m) {
  return methods::MagicKeyDecode(m.Data);
}

Result<void> TestClient::Connect(const tcp::endpoint& gateway) {
  auto [ec, n] = runTimed(ioc_, socket_, timeout_, [&](auto handler) {
    // async_connect reports just an error, so a count of 0 is added to fit the handler that
    // runTimed passes in.
    socket_.async_connect(gateway, [handler](error_code e) mutable { handler(e, 0); });
  });
  if (ec) return Error(ec);
  return {};
}

// Does a single read of up to 16 KiB. That may complete no message, one or several, which is why
// ReadMessage calls it in a loop.
Result<void> TestClient::fill() {
  std::array<char, 16 * 1024> buf;
  auto [ec, n] = runTimed(ioc_, socket_, timeout_, [&](auto handler) {
    socket_.async_read_some(net::buffer(buf), handler);
  });
  // A stream that cannot be framed shows as messages that never come.
  std::vector<wire::Message> got;
  wire::ReadFrames(parser_, std::string_view(buf.data(), n), got);
  for (auto& m : got) received_.push_back(std::move(m));
  if (ec) return Error(ec);
  return {};
}

// Hands out queued messages before touching the socket again, so the end of the stream shows only
// after the messages framed ahead of it.
Result<wire::Message> TestClient::ReadMessage() {
  while (received_.empty()) {
    if (auto r = fill(); !r) return r.error();
  }
  wire::Message m = std::move(received_.front());
  received_.pop_front();
  return m;
}

// The wanted type is compared first, so a test can also expect an error or close message. A
// message that does not match is consumed all the same. Waiting for data and getting type 3, for
// instance, gives "expected a data message, got type 3".
Result<wire::Message> TestClient::Expect(std::uint8_t type) {
  auto m = ReadMessage();
  if (!m) return m.error();
  if (m->Type == type) return m;
  if (m->Type == wire::MessageTypeError) return Error("gateway error: " + ErrorText(*m));
  if (m->Type == wire::MessageTypeClose) return Error("gateway closed the connection");
  return Error("expected a " + std::string(typeText(type)) + " message, got type " +
               std::to_string(m->Type));
}

// Taking the bytes by value keeps them alive until runTimed returns, which is after the write's
// handler has run.
Result<void> TestClient::write(std::string bytes) {
  auto [ec, n] = runTimed(ioc_, socket_, timeout_, [&](auto handler) {
    net::async_write(socket_, net::buffer(bytes), handler);
  });
  if (ec) return Error(ec);
  return {};
}

Result<void> TestClient::SendRaw(std::uint8_t type, std::string_view payload) {
  return write(wire::MarshalMessage(type, payload));
}

Result<std::string> TestClient::ReadTicket() {
  auto m = Expect(wire::MessageTypeTicket);
  if (!m) return m.error();
  auto object = maps::ParseJSONObject(methods::MagicKeyDecode(m->Data));
  if (!object) return Error("ticket: " + object.error().Text());
  ticket_ = types::String(object->Get("ticket"));
  return Ok(ticket_);
}

wire::AuthMessageBody TestClient::AuthBody(std::int32_t userId, std::string_view key,
                                           std::string_view method) const {
  wire::AuthMessageBody body;
  body.Ticket = ticket_;
  body.UserId = userId;
  body.Token = wire::AuthToken(userId, ticket_, key);
  body.UUID = "test-device-uuid";
  body.Device = "test-device";
  body.Method = std::string(method);
  return body;
}

Result<void> TestClient::SendAuthBody(const wire::AuthMessageBody& body) {
  return write(wire::MarshalMessage(wire::MessageTypeAuth, methods::MagicKeyEncode(body.ToJSON())));
}

Result<void> TestClient::SendAuth(std::int32_t userId, std::string_view key,
                                  std::string_view method) {
  // Built before anything is sent, so when this fails no auth message goes out. It depends on
  // ticket_, so ReadTicket has to come first.
  auto cipher = methods::NewMethodInstance(method, key, ticket_);
  if (!cipher) return cipher.error();
  method_ = *cipher;
  methodName_ = std::string(method);
  return SendAuthBody(AuthBody(userId, key, method));
}

Result<maps::Map> TestClient::ReadAuthReply() {
  auto m = Expect(wire::MessageTypeAuth);
  if (!m) return m.error();
  return maps::ParseJSONObject(methods::MagicKeyDecode(m->Data));
}

Result<maps::Map> TestClient::Handshake(std::int32_t userId, std::string_view key,
                                        std::string_view method) {
  if (auto t = ReadTicket(); !t) return t.error();
  if (auto a = SendAuth(userId, key, method); !a) return a.error();
  return ReadAuthReply();
}

Result<void> TestClient::SendConnect(std::string_view originHost, std::int32_t originPort,
                                     std::string_view host, bool reconnect) {
  if (!method_) return Error("no ticket cipher: authenticate first");
  wire::AuthMessageBody body;
  body.Ticket = ticket_;
  body.LocalAddr = "127.0.0.1:1";
  body.OriginHost = std::string(originHost);
  body.OriginPort = originPort;
  // The name SendAuth stored together with the cipher, so the body names the method it is
  // encrypted with.
  body.Method = methodName_;
  body.Scheme = "tcp";
  body.Host = std::string(host);
  auto sealed = method_->Encrypt(body.ToJSON());
  if (!sealed) return sealed.error();
  return write(wire::MarshalMessage(
      reconnect ? wire::MessageTypeAppReconnect : wire::MessageTypeAppConnect, *sealed));
}

Result<void> TestClient::SendData(std::string_view bytes) {
  if (!method_) return Error("no ticket cipher: authenticate first");
  auto sealed = method_->Encrypt(bytes);
  if (!sealed) return sealed.error();
  return write(wire::MarshalMessage(wire::MessageTypeData, *sealed));
}

Result<void> TestClient::SendKeySum(std::string_view sum) {
  if (!method_) return Error("no ticket cipher: authenticate first");
  nlohmann::json request = {{"sum", std::string(sum)}};
  auto sealed = method_->Encrypt(core::MarshalCompact(request));
  if (!sealed) return sealed.error();
  return write(wire::MarshalMessage(wire::MessageTypeKey, *sealed));
}

Result<std::string> TestClient::Open(const wire::Message& m) const {
  if (!method_) return Error("no ticket cipher: authenticate first");
  return method_->Decrypt(m.Data);
}

Result<std::string> TestClient::ReadData() {
  auto m = Expect(wire::MessageTypeData);
  if (!m) return m.error();
  return Open(*m);
}

// Appends whole messages, so the result can be longer than asked: with `count` 10 and two chunks
// of 6 bytes it returns 12. A count of 0 returns an empty string without reading. On an error the
// bytes gathered so far are dropped.
Result<std::string> TestClient::ReadDataBytes(std::size_t count) {
  std::string out;
  while (out.size() < count) {
    auto chunk = ReadData();
    if (!chunk) return chunk.error();
    out += *chunk;
  }
  return Ok(std::move(out));
}

Result<std::string> TestClient::ReadDataUntilClose() {
  std::string out;
  for (;;) {
    auto m = ReadMessage();
    if (!m) {
      // The end of the stream becomes an error with its own text here, while other failures, such
      // as a time-out, are passed on unchanged.
      if (IsEof(m.error())) return Error("the gateway closed without a close message");
      return m.error();
    }
    if (m->Type == wire::MessageTypeClose) return Ok(std::move(out));
    if (m->Type == wire::MessageTypeError) return Error("gateway error: " + ErrorText(*m));
    if (m->Type != wire::MessageTypeData) continue;
    auto chunk = Open(*m);
    if (!chunk) return chunk.error();
    out += *chunk;
  }
}

// A close message is dropped like the others; success needs the connection itself to end.
Result<void> TestClient::WaitForClose() {
  for (;;) {
    auto m = ReadMessage();
    if (!m) {
      if (IsEof(m.error()) || m.error().Code() == net::error::connection_reset) return {};
      return m.error();
    }
  }
}

}  // namespace ostrel::testing
