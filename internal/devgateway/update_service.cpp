#include "internal/devgateway/update_service.h"

#include "ground/types/types.h"
#include "internal/devgateway/session.h"
#include "internal/methods/magic_key.h"
#include "platform/crypto.h"
#include "support/core/json.h"
#include "support/maps/map.h"

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace ostrel::devgateway {

using wire::MarshalMessage;
using wire::Message;

awaitable<void> HandleKeySum(Session& session, const Message& m) {
  auto plain = session.Cipher().Decrypt(m.Data);
  if (!plain) {
    session.Log("key sum request: " + plain.error().Text());
    co_return;
  }
  auto body = maps::ParseJSONObject(*plain);
  if (!body) {
    session.Log("key sum request: " + body.error().Text());
    co_return;
  }
  const std::string sum = types::String(body->Get("sum"));
  auto current = session.State().keys->Current(session.Key()->UserId());
  if (!current) {
    session.Log("key sum request: user " + std::to_string(session.Key()->UserId()) +
                " is no longer served");
    co_return;
  }
  if (sum == current->Sum()) {
    session.Log("key sum request: user " + std::to_string(session.Key()->UserId()) +
                " has the current key");
    co_return;
  }
  nlohmann::json answer = {{"key", current->Text}};
  auto sealed = session.Cipher().Encrypt(core::MarshalCompact(answer));
  if (!sealed) {
    session.Log("key sum answer: " + sealed.error().Text());
    co_return;
  }
  session.Log("key sum request: user " + std::to_string(session.Key()->UserId()) + " sent sum '" +
              sum + "', answering with the current key");
  co_await session.Send(MarshalMessage(wire::MessageTypeKey, *sealed));
}

awaitable<void> ServeTransfer(Session& session, TransferKind kind, const Message& request) {
  const bool archive = kind == TransferKind::Archive;
  const char* what = archive ? "archive" : "program";
  if (!archive) {
    auto body = maps::ParseJSONObject(methods::MagicKeyDecode(request.Data));
    const std::string platform = body ? types::String(body->Get("platform")) : std::string();
    if (platform != "windows") {
      session.Log("program request for platform '" + platform + "' ignored");
      co_return;
    }
  }
  if (!(archive ? session.State().archive : session.State().program) ||
      (!archive && session.Options().programVersion.empty())) {
    session.Log(std::string(what) + " requested, none to serve");
    co_return;
  }
  co_await SendTransfer(session, kind, session.Options().programVersion);
}

awaitable<bool> SendTransfer(Session& session, TransferKind kind, const std::string& version) {
  const bool archive = kind == TransferKind::Archive;
  const char* what = archive ? "archive" : "program";
  const auto file = archive ? session.State().archive : session.State().program;
  const TransferFaults& faults = session.Options().transferFaults[static_cast<std::size_t>(kind)];
  // A wrong sum that still looks right: 32 hexadecimal digits, made from the
  // right one without touching the file again.
  const std::string sum = faults.wrongSum ? platform::Md5Hex(file->sum) : file->sum;
  nlohmann::json start = {{"sum", sum}};
  if (!archive) start["version"] = version;
  session.Log("sending the " + std::string(what) + ": " + std::to_string(file->content.size()) +
              " bytes, sum " + sum + (archive ? std::string() : ", version " + version));
  const std::uint8_t base =
      archive ? wire::MessageTypeAppDownloadUIStart : wire::MessageTypeAppDownloadProxyStart;
  if (co_await session.Send(
          MarshalMessage(base, methods::MagicKeyEncode(core::MarshalCompact(start))))) {
    co_return false;
  }

  const std::string_view content = file->content;
  if (faults.restartAfterChunks && !content.empty()) {
    const int every = *faults.restartAfterChunks;
    session.Log("starting the " + std::string(what) + " again every " + std::to_string(every) +
                " data messages, without end (--restart-transfer)");
    const std::string again =
        MarshalMessage(base, methods::MagicKeyEncode(core::MarshalCompact(start)));
    const std::string more =
        MarshalMessage(static_cast<std::uint8_t>(base + 1),
                       content.substr(0, std::min(content.size(), session.Options().chunkSize)));
    // Each message waits for room: the proxy's reading paces the stream,
    // which ends only with the connection.
    for (int sent = 1;; ++sent) {
      if (co_await session.Send(more)) co_return false;
      if (sent % every == 0 && co_await session.Send(again)) co_return false;
    }
  }
  int chunks = 0;
  for (std::size_t off = 0; off < content.size(); off += session.Options().chunkSize) {
    if (faults.stopAfterChunks && chunks == *faults.stopAfterChunks) {
      session.Log("closing in the middle of the " + std::string(what) + " (--stop-transfer)");
      session.CloseWhenSent();
      co_return false;
    }
    if (faults.stallAfterChunks && chunks == *faults.stallAfterChunks) {
      session.Log("stalling the " + std::string(what) + " after " + std::to_string(chunks) +
                  " data messages (--stall-transfer)");
      co_return true;
    }
    if (session.Options().chunkDelay.count() > 0) {
      net::steady_timer pause(session.Executor(), session.Options().chunkDelay);
      co_await pause.async_wait(use_nothrow);
      if (session.Closed() || session.CurrentStage() == Session::Stage::Closing) co_return false;
    }
    // Each message waits for room in the write queue: the proxy's reading
    // paces us.
    if (co_await session.Send(MarshalMessage(static_cast<std::uint8_t>(base + 1),
                                             content.substr(off, session.Options().chunkSize))))
      co_return false;
    ++chunks;
  }
  if (faults.endless) {
    session.Log("sending the " + std::string(what) + " again without end (--endless-transfer)");
    const std::string more =
        MarshalMessage(static_cast<std::uint8_t>(base + 1),
                       content.substr(0, std::min(content.size(), session.Options().chunkSize)));
    // Each message waits for room: the proxy's reading paces the stream,
    // which ends only with the connection.
    while (!content.empty()) {
      if (co_await session.Send(more)) co_return false;
    }
    co_return false;
  }
  if (co_await session.Send(
          MarshalMessage(static_cast<std::uint8_t>(base + 2), std::string_view()))) {
    co_return false;
  }
  session.Log(std::string(what) + " sent in " + std::to_string(chunks) + " data messages");
  co_return true;
}

}  // namespace ostrel::devgateway
