#include "internal/proxies/key_updater.h"

#include "internal/methods/method_utils.h"
#include "internal/proxies/conn_pool.h"
#include "internal/proxies/current_key.h"
#include "internal/proxies/sdk.h"
#include "support/core/json.h"
#include "support/logs/escape.h"
#include "support/logs/logs.h"
#include "support/rands/int.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

namespace ostrel::proxies {

std::string APIAddressFor(const wire::UserKey& key, const std::string& seed) {
  std::string api;
  for (const auto& group : key.Gateways) {
    for (const auto& member : group) {
      const std::string prefix = member.Host + ":";
      if (seed.compare(0, prefix.size(), prefix) == 0) {
        api = member.Host + ":" + std::to_string(member.APIPort);
        break;  // the first match within a group counts; a later group may replace it
      }
    }
  }
  return api;
}

platform::BootClock::time_point NextCycleAt(platform::BootClock::time_point due,
                                            platform::BootClock::time_point now) {
  return std::max(due + KeyUpdater::kPeriod, now);
}

KeyUpdater::KeyUpdater(net::io_context& ioc)
    : ioc_(ioc), strand_(net::make_strand(ioc)), ready_(strand_), tick_(strand_) {
  ready_.expires_at(net::steady_timer::time_point::max());
}

void KeyUpdater::Start() { net::co_spawn(strand_, runCycles(shared_from_this()), ReportEscape); }

void KeyUpdater::Ready() {
  net::post(strand_, [self = shared_from_this()] {
    self->isReady_ = true;
    self->ready_.cancel();
  });
}

// The parameter keeps the updater alive for the rest of the process.
awaitable<void> KeyUpdater::runCycles(std::shared_ptr<KeyUpdater> /*self*/) {
  while (!isReady_) co_await ready_.async_wait(use_nothrow);
  using Clock = platform::BootClock;
  auto next = Clock::now();
  for (;;) {
    co_await RunCycle();
    next = NextCycleAt(next, Clock::now());
    // A network change during the cycle or the wait: the next cycle now.
    if (!networkChanged_) {
      tick_.expires_at(next);
      co_await tick_.async_wait(use_nothrow);
    }
    if (std::exchange(networkChanged_, false)) next = Clock::now();
  }
}

void KeyUpdater::OnConnectionsDropped(std::vector<std::shared_ptr<GatewayConn>> dropped) {
  const auto conn = connection();
  if (!conn || std::find(dropped.begin(), dropped.end(), conn) == dropped.end()) return;
  net::post(strand_, [self = shared_from_this()] {
    self->networkChanged_ = true;
    self->tick_.cancel();
  });
}

awaitable<void> KeyUpdater::RunCycle() {
  const wire::UserKeyPtr key = CurrentUserKey();
  if (!key) co_return;
  std::string seed = LatestGatewayAddress();
  if (seed.empty()) {
    if (key->Gateways.empty()) co_return;
    const auto& group =
        key->Gateways[rands::Int(0, static_cast<std::int32_t>(key->Gateways.size()) - 1)];
    if (group.empty()) co_return;
    const auto& member = group[rands::Int(0, static_cast<std::int32_t>(group.size()) - 1)];
    seed = member.Host + ":" + std::to_string(member.Port);
  }
  const std::string api = APIAddressFor(*key, seed);
  if (api.empty()) co_return;

  // A previous cycle's connection that never authenticated must not pile up;
  // one whose transfer is still arriving is left to its own close task.
  if (auto previous = connection(); previous && !previous->TransferInProgress()) {
    previous->Close();
  }

  auto executor = net::make_strand(ioc_);
  auto sock = co_await netio::DialTimeout(executor, api, kDialTimeout);
  if (!sock) co_return;
  auto conn = GatewayConn::Make(std::move(*sock));
  conn->SetWatcher(shared_from_this());
  {
    std::lock_guard lock(connMutex_);
    gatewayConn_ = conn;
    answered_ = false;
  }
  net::co_spawn(
      conn->Executor(), [conn] { return conn->Start(); }, ReportEscape);
}

std::shared_ptr<GatewayConn> KeyUpdater::connection() const {
  std::lock_guard lock(connMutex_);
  return gatewayConn_.lock();
}

awaitable<void> KeyUpdater::OnAuth(GatewayConn& from, std::string ticket) {
  std::shared_ptr<GatewayConn> conn;
  {
    std::lock_guard lock(connMutex_);
    // An earlier cycle's connection, or a later authentication of this one
    // (a gateway may send any number): nothing more is sent.
    conn = gatewayConn_.lock();
    if (conn.get() != &from || answered_) co_return;
    answered_ = true;
  }
  // The connection's own identity: the sum and the cipher key of the record
  // it authenticated with.
  const wire::UserKeyPtr key = from.AuthUserKey();
  if (!key) co_return;
  auto method = methods::NewMethodInstance(encryptMethod, key->Key, ticket);
  if (!method) {
    logs::Println("[KEYUPDATER]init method: " + method.error().Text());
    co_return;
  }
  nlohmann::json body;
  body["sum"] = key->sum;
  auto request = (*method)->Encrypt(core::MarshalCompact(body));
  if (!request) {
    logs::Println("[KEYUPDATER]encrypt: " + request.error().Text());
    co_return;
  }
  // Close the cycle's connection a second later, answered or not, unless a
  // transfer asked for on it is still arriving: then once that ends or
  // stalls (GatewayConn::kTransferStallLimit without a message).
  net::co_spawn(
      conn->Executor(),
      [conn]() -> awaitable<void> {
        net::steady_timer t(co_await net::this_coro::executor, kCloseDelay);
        co_await t.async_wait(use_nothrow);
        while (conn->TransferInProgress()) {
          t.expires_after(kTransferCheck);
          co_await t.async_wait(use_nothrow);
        }
        conn->Close();
      },
      ReportEscape);
  // The reader waits while the connection's queue is full: a gateway that
  // does not read cannot make this side pile up anything.
  co_await from.SendMessage(wire::MessageTypeKey, *request);
}

}  // namespace ostrel::proxies
