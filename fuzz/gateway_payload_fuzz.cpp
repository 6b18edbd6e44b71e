// Every payload a gateway can send to a connection's handlers: the ticket,
// the authentication reply, the key message, the error and close messages,
// data and unknown types. The first byte picks the type; the rest is the
// payload. Each input runs through a fresh connection's dispatch.
#include "internal/proxies/conn_gateway.h"
#include "internal/proxies/current_key.h"
#include "internal/wire/user_key.h"

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

using namespace ostrel;
using namespace ostrel::proxies;

namespace {

class Watcher : public GatewayConnWatcher {
 public:
  awaitable<void> OnAuth(GatewayConn&, std::string) override { co_return; }
  void OnClose(GatewayConn&) override {}
  void OnDisconnect(GatewayConn&) override {}
  void OnError(GatewayConn&, std::string) override {}
  awaitable<void> OnReceive(GatewayConn&, std::string) override { co_return; }
};

bool init() {
  ::setenv("OSTREL_MAGIC_KEY", "9f86d081884c7d659a2feaa0c55ad015", 1);
  ::setenv("OSTREL_KEYFILE_KEY", "a591a6d40bf420404a011733cfb7b190", 1);
  // Ticket records go to standard output; keep the fuzzer's output readable.
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  auto key = std::make_shared<wire::UserKey>();
  key->UserId = 1;
  key->Key = "fuzz-key";
  key->sum = "0123456789abcdef0123456789abcdef";
  SetCurrentUserKey(key);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = init();
  (void)ready;
  if (size == 0) return 0;
  static const std::uint8_t kTypes[] = {wire::MessageTypeTicket, wire::MessageTypeAuth,
                                        wire::MessageTypeKey,    wire::MessageTypeError,
                                        wire::MessageTypeClose,  wire::MessageTypeData,
                                        wire::MessageTypeRules,  wire::MessageTypeAppConnect};
  wire::Message msg;
  msg.Type = kTypes[data[0] % sizeof kTypes];
  msg.Data.assign(reinterpret_cast<const char*>(data + 1), size - 1);

  // One context for the whole run: a refreshed key hands the connection to
  // the blocking pool, which may let go of it after this input's run ended;
  // the connection must not outlive its context.
  static net::io_context ioc;
  ioc.restart();
  tcp::socket sock(net::make_strand(ioc));
  auto conn = GatewayConn::Make(std::move(sock));
  conn->SetWatcher(std::make_shared<Watcher>());
  net::co_spawn(conn->Executor(), conn->DispatchForTest(std::move(msg)), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  ioc.run();
  return 0;
}
