// A client of the gateway protocol for tests: speaks the proxy's side of the
// exchange (ticket, auth, connect, data, key sum) step by step, with every
// step bounded in time so that a silent gateway fails a test instead of
// hanging it. Synchronous; runs its own io_context on the calling thread.
#pragma once

#include "ground/errors/error.h"
#include "internal/methods/method_utils.h"
#include "internal/wire/buffer.h"
#include "internal/wire/message.h"
#include "internal/wire/message_body_auth.h"
#include "support/core/net.h"
#include "support/maps/map.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::testing {

class TestClient {
 public:
  explicit TestClient(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  Result<void> Connect(const tcp::endpoint& gateway);

  /// The next message from the gateway. At the end of the stream the error's
  /// Code() is net::error::eof (see IsEof); a step that takes longer than the
  /// time-out fails with net::error::timed_out.
  Result<wire::Message> ReadMessage();

  /// The next message, which must be of `type`. An error message (type 255)
  /// in its place fails with "gateway error: <its text>"; a close message
  /// (254) with "gateway closed the connection"; any other type names it.
  Result<wire::Message> Expect(std::uint8_t type);

  /// Reads the ticket message and keeps its ticket.
  Result<std::string> ReadTicket();

  /// An auth body as the proxy makes it for the current ticket: the token is
  /// computed from `userId`, the ticket and `key`.
  wire::AuthMessageBody AuthBody(std::int32_t userId, std::string_view key,
                                 std::string_view method = "aes-192-cfb") const;

  /// Sends `body` as the auth message (magic-key encoded).
  Result<void> SendAuthBody(const wire::AuthMessageBody& body);

  /// Sends AuthBody(...) and makes the ticket cipher from `method`, `key` and
  /// the ticket, for the steps that follow.
  Result<void> SendAuth(std::int32_t userId, std::string_view key,
                        std::string_view method = "aes-192-cfb");

  /// Reads the auth reply and returns its decoded object.
  Result<maps::Map> ReadAuthReply();

  /// Ticket, auth and reply in one step.
  Result<maps::Map> Handshake(std::int32_t userId, std::string_view key,
                              std::string_view method = "aes-192-cfb");

  /// Sends a connect request (type 3, or 8 when `reconnect`) naming the
  /// origin, under the ticket cipher. `host` is the requested host, which the
  /// gateway dials only when `originHost` is empty.
  Result<void> SendConnect(std::string_view originHost, std::int32_t originPort,
                           std::string_view host = {}, bool reconnect = false);

  /// Sends one data message carrying `bytes` under the ticket cipher.
  Result<void> SendData(std::string_view bytes);

  /// Sends a key sum request {"sum": sum}.
  Result<void> SendKeySum(std::string_view sum);

  /// The next message, which must be data, decrypted.
  Result<std::string> ReadData();

  /// Data messages until at least `count` bytes have come, decrypted.
  Result<std::string> ReadDataBytes(std::size_t count);

  /// Data messages until the gateway's close message (type 254), decrypted
  /// and joined. The stream ending before the close message is an error.
  Result<std::string> ReadDataUntilClose();

  /// Sends one message of `type` with `payload` as it is.
  Result<void> SendRaw(std::uint8_t type, std::string_view payload);

  /// The payload of a message under the ticket cipher, decrypted.
  Result<std::string> Open(const wire::Message& m) const;

  /// Reads and drops messages until the gateway closes the connection (end of
  /// stream or reset); fails when that takes longer than the time-out.
  Result<void> WaitForClose();

  const std::string& Ticket() const { return ticket_; }
  tcp::socket& Socket() { return socket_; }
  void Close();

  /// The text of an error message (type 255).
  static std::string ErrorText(const wire::Message& m);
  static bool IsEof(const Error& e);

 private:
  Result<void> write(std::string bytes);
  Result<void> fill();

  std::chrono::milliseconds timeout_;
  net::io_context ioc_;
  tcp::socket socket_;
  wire::Buffer parser_;
  std::deque<wire::Message> received_;
  std::string ticket_;
  methods::MethodPtr method_;
  std::string methodName_;
};

}  // namespace ostrel::testing
