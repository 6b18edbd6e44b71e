// The update service of one gateway connection: key sum answers and the
// transfers of the archive and the program, with the transfer faults the
// options ask for. Every call on the session's strand.
#pragma once

#include "internal/devgateway/options.h"
#include "internal/wire/message.h"
#include "support/core/net.h"

#include <string>

namespace ostrel::devgateway {

class Session;

/// Answers a key sum request with the current key when the sum differs.
awaitable<void> HandleKeySum(Session& session, const wire::Message& m);
/// Answers the proxy's request for the archive or the program.
awaitable<void> ServeTransfer(Session& session, TransferKind kind, const wire::Message& request);
/// Sends the archive or the program (announced as `version`): start, data
/// messages, end. False when the connection is over.
awaitable<bool> SendTransfer(Session& session, TransferKind kind, const std::string& version);

}  // namespace ostrel::devgateway
