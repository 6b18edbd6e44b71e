#include "internal/devgateway/gateway.h"

#include "internal/devgateway/session.h"
#include "internal/devtools/listener.h"
#include "platform/crypto.h"
#include "platform/fileio.h"
#include "support/logs/escape.h"
#include "support/logs/logs.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace ostrel::devgateway {

namespace {

Result<std::shared_ptr<const ServedFile>> readServedFile(const std::string& path) {
  if (path.empty()) return std::shared_ptr<const ServedFile>();
  auto content = platform::ReadFile(path);
  if (!content) return Error(path + ": " + content.error().Text());
  auto file = std::make_shared<ServedFile>();
  file->sum = platform::Md5Hex(*content);
  file->content = std::move(*content);
  return std::shared_ptr<const ServedFile>(std::move(file));
}

void announce(const ServedKeyPtr& key) {
  logs::Println("[GATEWAY]user " + std::to_string(key->UserId()) + " now gets the key with sum " +
                key->Sum());
}

}  // namespace

Gateway::Gateway(GatewayOptions options, std::shared_ptr<KeyStore> keys)
    : keys_(keys ? std::move(keys) : std::make_shared<KeyStore>()),
      state_(std::make_shared<GatewayState>(std::move(options), keys_)) {}

Gateway::~Gateway() { Stop(); }

Result<void> Gateway::Start() {
  if (runtime_) return Error("gateway already started");
  const GatewayOptions& o = state_->options;
  if (!o.listen && !o.api) return Error("no listen address");
  auto archive = readServedFile(o.archiveFile);
  if (!archive) return archive.error();
  auto program = readServedFile(o.programFile);
  if (!program) return program.error();
  state_->archive = *archive;
  state_->program = *program;
  // Later keys are read and parsed now, so that a bad file stops the start
  // instead of surfacing minutes later.
  std::vector<std::pair<std::chrono::seconds, ServedKeyPtr>> later;
  for (const KeyChange& change : o.nextKeys) {
    auto key = KeyStore::ReadKeyFile(change.path);
    if (!key) return key.error();
    later.emplace_back(change.after, *key);
  }
  runtime_ = std::make_unique<netio::Runtime>(static_cast<unsigned>(o.threads));
  auto& ioc = runtime_->Context();
  for (auto& [after, key] : later) {
    if (after.count() == 0) {
      keys_->Put(key);
      announce(key);
      continue;
    }
    auto timer = std::make_unique<net::steady_timer>(ioc, after);
    timer->async_wait([keys = keys_, key = key](error_code ec) {
      if (ec) return;
      keys->Put(key);
      announce(key);
    });
    keyTimers_.push_back(std::move(timer));
  }

  auto open = [&](const tcp::endpoint& ep, ListenerKind kind) -> Result<tcp::endpoint> {
    auto acceptor = std::make_unique<tcp::acceptor>(ioc);
    auto bound = devtools::Listen(*acceptor, ep);
    if (!bound) return bound.error();
    auto serve = [state = state_, kind](tcp::socket socket) {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      StartSession(std::move(socket), state, kind);
    };
    net::co_spawn(ioc, devtools::AcceptLoop(*acceptor, "[GATEWAY]", serve), ReportEscape);
    acceptors_.push_back(std::move(acceptor));
    return bound;
  };
  if (o.listen) {
    auto ep = open(*o.listen, ListenerKind::Tunnel);
    if (!ep) {
      Stop();
      return ep.error();
    }
    tunnelEndpoint_ = *ep;
  }
  if (o.api) {
    auto ep = open(*o.api, ListenerKind::Api);
    if (!ep) {
      Stop();
      return ep.error();
    }
    apiEndpoint_ = *ep;
  }
  runtime_->RunInBackground();
  return {};
}

void Gateway::Stop() {
  if (!runtime_) return;
  runtime_->Stop();
  runtime_->Join();
  acceptors_.clear();
  keyTimers_.clear();
  // Destroying the context destroys every suspended coroutine, and with them
  // the connections they hold: their sockets close here.
  runtime_.reset();
}

}  // namespace ostrel::devgateway
