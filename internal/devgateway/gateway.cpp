#include "internal/devgateway/gateway.h"

#include "internal/devgateway/session.h"
#include "platform/crypto.h"
#include "platform/fileio.h"
#include "support/logs/logs.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace ostrel::devgateway {

namespace {

awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::shared_ptr<GatewayState> state,
                           ListenerKind kind) {
  net::io_context& ioc = static_cast<net::io_context&>(acceptor.get_executor().context());
  for (;;) {
    // Each connection gets a strand: its coroutines never run at once.
    tcp::socket socket(net::make_strand(ioc));
    auto [ec] = co_await acceptor.async_accept(socket, use_nothrow);
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait instead of spinning.
      logs::Println("[GATEWAY]accept: " + ec.message());
      net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    StartSession(std::move(socket), state, kind);
  }
}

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
  if (ioc_) return Error("gateway already started");
  const GatewayOptions& o = state_->options;
  if (!o.listen && !o.api) return Error("no listen address");
  auto archive = readServedFile(o.archiveFile);
  if (!archive) return archive.error();
  auto program = readServedFile(o.programFile);
  if (!program) return program.error();
  state_->archive = *archive;
  state_->program = *program;
  // Later keys are read and checked now, so that a bad file stops the start
  // instead of surfacing minutes later.
  std::vector<std::pair<std::chrono::seconds, std::string>> later;
  for (const KeyChange& change : o.nextKeys) {
    auto text = platform::ReadFile(change.path);
    if (!text) return Error(change.path + ": " + text.error().Text());
    if (auto checked = KeyStore().Put(*text); !checked) {
      return Error(change.path + ": " + checked.error().Text());
    }
    later.emplace_back(change.after, std::move(*text));
  }
  ioc_ = std::make_unique<net::io_context>(o.threads);
  for (auto& [after, text] : later) {
    if (after.count() == 0) {
      if (auto key = keys_->Put(text)) announce(*key);
      continue;
    }
    auto timer = std::make_unique<net::steady_timer>(*ioc_, after);
    timer->async_wait([keys = keys_, text = std::move(text)](error_code ec) {
      if (ec) return;
      if (auto key = keys->Put(text)) announce(*key);
    });
    keyTimers_.push_back(std::move(timer));
  }

  auto open = [&](const tcp::endpoint& ep, ListenerKind kind) -> Result<tcp::endpoint> {
    auto acceptor = std::make_unique<tcp::acceptor>(*ioc_);
    error_code ec;
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Error("listen " + EndpointText(ep) + ": " + ec.message());
    auto bound = acceptor->local_endpoint(ec);
    if (ec) return Error("listen " + EndpointText(ep) + ": " + ec.message());
    net::co_spawn(*ioc_, acceptLoop(*acceptor, state_, kind), ReportEscape);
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
  for (int i = 0; i < o.threads; ++i) {
    threads_.emplace_back([ioc = ioc_.get()] { ioc->run(); });
  }
  return {};
}

void Gateway::Stop() {
  if (!ioc_) return;
  ioc_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  acceptors_.clear();
  keyTimers_.clear();
  // Destroying the context destroys every suspended coroutine, and with them
  // the connections they hold: their sockets close here.
  ioc_.reset();
}

}  // namespace ostrel::devgateway
