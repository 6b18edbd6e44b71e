#include "internal/proxies/warm_tunnels.h"

#include "internal/proxies/conn_pool.h"
#include "internal/proxies/current_key.h"
#include "internal/proxies/debug.h"
#include "internal/wire/user_key.h"
#include "support/core/net.h"
#include "support/logs/escape.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <iterator>
#include <optional>

namespace ostrel::proxies {

WarmTunnels sharedWarmTunnels;

void WarmDemand::Record(Clock::time_point now) {
  if (cap_ == 0) return;
  recent_.push_back(now);
  while (recent_.size() > cap_) recent_.pop_front();
  const auto from = now - std::chrono::seconds(1);
  const auto count = static_cast<std::size_t>(
      std::count_if(recent_.begin(), recent_.end(), [&](auto t) { return t > from; }));
  const std::int64_t index =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto& second = seconds_[static_cast<std::size_t>(index % kWindow.count() + kWindow.count()) %
                          seconds_.size()];
  if (second.index != index) second = Second{index, 0};
  second.peak = std::max(second.peak, count);
}

std::size_t WarmDemand::Want(Clock::time_point now) const {
  const std::int64_t index =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::size_t peak = 0;
  for (const auto& second : seconds_) {
    if (second.index > index - kWindow.count() && second.index <= index) {
      peak = std::max(peak, second.peak);
    }
  }
  return std::min(peak <= 1 ? peak : cap_, cap_);
}

bool DialPauses::Failed(Clock::time_point now, bool inRow) {
  pausedUntil_ = now + backoff_.Next();
  return inRow && ++inRow_ == mostInRow_;
}

void DialPauses::Forget() {
  inRow_ = 0;
  backoff_.Reset();
  pausedUntil_ = Clock::time_point{};
}

// The watcher of a ready connection until a tunnel takes it over.
class WarmTunnels::Watcher : public GatewayConnWatcher,
                             public std::enable_shared_from_this<WarmTunnels::Watcher> {
 public:
  enum class State { Dialing, Ready, Gone };

  Watcher(WarmTunnels& set, std::uint64_t network) : set_(set), network_(network) {}

  awaitable<void> OnAuth(GatewayConn& from, std::string /*ticket*/) override {
    auto conn = from.shared_from_this();
    Work work;
    bool kept = false;
    bool outdated = false;
    {
      std::lock_guard lock(set_.mu_);
      // A later ticket and authentication on the same connection change nothing.
      if (state != State::Dialing) co_return;
      --set_.dialing_;
      // Dialled before the network changed: kept only if it left from the
      // address new connections leave from.
      outdated = network_ != set_.network_ && !from.FromPreferredSource(set_.executor_);
      if (outdated) {
        // Dialled before the network changed, perhaps from an address that
        // leads nowhere now: not used, and no failure of the gateway.
        state = State::Gone;
        set_.topUp(set_.now_(), work);
      } else {
        set_.pauses_.DialReady();
        if (set_.handToWaiter(conn, from.AuthUserKey())) {
          // The waiting tunnel takes it over on its own strand.
          state = State::Gone;
          set_.topUp(set_.now_(), work);
        } else {
          state = State::Ready;
          kept = true;
          set_.ready_.push_back(Ready{conn, shared_from_this(), from.AuthUserKey(), set_.now_()});
        }
      }
    }
    set_.launch(work);
    if (outdated) {
      p("[POOL]ready conn '" + conn->RemoteAddr() + "' dialled before the network changed: closed");
      conn->Close();
    }
    if (kept) p("[POOL]ready conn '" + conn->RemoteAddr() + "'");
  }
  void OnClose(GatewayConn& from) override { ended(from); }
  void OnDisconnect(GatewayConn& from) override { ended(from); }
  void OnError(GatewayConn& from, std::string /*text*/) override {
    // A ready connection the gateway reported an error on is not used; the
    // gateways answer, so it costs no pause. (One refused before it became
    // ready is a failed dial: its drop counts.)
    Work work;
    {
      std::lock_guard lock(set_.mu_);
      if (state != State::Ready) return;
      set_.forget(*this, work, false);
    }
    set_.launch(work);
    from.Close();
  }
  // Nothing was asked for on a ready connection: data is dropped.
  awaitable<void> OnReceive(GatewayConn& /*from*/, std::string /*data*/) override { co_return; }

  State state = State::Dialing;  // under the set's mutex

 private:
  void ended(const GatewayConn& from) {
    Work work;
    {
      std::lock_guard lock(set_.mu_);
      // Ended before its authentication, or dropped while waiting: either way
      // the gateway did not keep it, and the next dial waits a pause. One the
      // network moved away from is no fault of the gateway's.
      set_.forget(*this, work, !from.DroppedForRoute());
    }
    set_.launch(work);
  }

  WarmTunnels& set_;
  std::uint64_t network_;  // the set's network when this was dialled
};

void WarmTunnels::Start(net::any_io_executor executor, std::size_t most, const ConnPool& pool) {
  std::lock_guard lock(mu_);
  executor_ = std::move(executor);
  pool_ = &pool;
  // A key that names no gateway has nothing to keep ready.
  most_ = pool.HasAddress() ? most : 0;
  demand_ = WarmDemand(most_);
}

void WarmTunnels::Stop() {
  std::lock_guard lock(mu_);
  most_ = 0;
  ready_.clear();
  waiters_.clear();
}

namespace {

void closeAll(const std::vector<std::pair<std::shared_ptr<GatewayConn>, const char*>>& closing) {
  for (const auto& [conn, why] : closing) {
    p("[POOL]ready conn '" + conn->RemoteAddr() + "' " + why);
    conn->Close();
  }
}

constexpr const char* kEarlierKey = "authenticated under an earlier key: closed";

}  // namespace

std::size_t WarmTunnels::OnNetworkChange() {
  std::vector<std::shared_ptr<GatewayConn>> ready;
  net::any_io_executor probe;
  {
    std::lock_guard lock(mu_);
    if (most_ == 0) return 0;
    // A dial on its way may leave from an address new ones no longer use:
    // it is looked at when it becomes ready.
    ++network_;
    for (const auto& r : ready_) ready.push_back(r.conn);
    probe = executor_;
  }
  // The route lookups run without the mutex, one per gateway address.
  std::vector<std::pair<net::ip::address, std::optional<net::ip::address>>> sources;
  std::vector<std::shared_ptr<GatewayConn>> moved;
  for (auto& c : ready) {
    const auto& gateway = c->RemoteEnd().address();
    auto known = std::find_if(sources.begin(), sources.end(),
                              [&](const auto& s) { return s.first == gateway; });
    if (known == sources.end()) {
      sources.emplace_back(gateway, SourceAddressFor(probe, gateway));
      known = std::prev(sources.end());
    }
    if (!known->second || *known->second != c->LocalEnd().address()) moved.push_back(std::move(c));
  }
  Closing closing;
  Work work;
  {
    std::lock_guard lock(mu_);
    for (auto it = ready_.begin(); it != ready_.end();) {
      if (std::find(moved.begin(), moved.end(), it->conn) == moved.end()) {
        ++it;
        continue;
      }
      it->watcher->state = Watcher::State::Gone;
      closing.emplace_back(std::move(it->conn), "closed: new connections leave from elsewhere now");
      it = ready_.erase(it);
    }
    // Failures seen over the old network say nothing of the new one.
    if (!closing.empty()) pauses_.Forget();
    topUp(now_(), work);
  }
  launch(work);
  closeAll(closing);
  return closing.size();
}

void WarmTunnels::NoteTunnelThrough() {
  Work work;
  {
    std::lock_guard lock(mu_);
    if (pauses_.Clear()) return;
    if (pauses_.Stopped()) p("[POOL]a tunnel got through: ready conns resume");
    // The gateways answer again: dialling resumes at once, whatever pause
    // runs (one may run with no failure counted: see DialPauses).
    pauses_.Forget();
    topUp(now_(), work);
  }
  launch(work);
}

std::shared_ptr<GatewayConn> WarmTunnels::takeLocked(Closing& stale, Work& work) {
  const wire::UserKeyPtr current = CurrentUserKey();
  std::shared_ptr<GatewayConn> taken;
  const auto now = now_();
  demand_.Record(now);
  // The newest first: the least likely to have been dropped meanwhile.
  for (auto i = ready_.size(); i-- > 0 && !taken;) {
    // An update its auth reply asked for is arriving on it: it stays.
    if (ready_[i].conn->TransferInProgress()) continue;
    Ready r = std::move(ready_[i]);
    ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(i));
    r.watcher->state = Watcher::State::Gone;
    if (r.conn->IsClosed()) continue;
    if (!SameIdentity(r.key.get(), current.get())) {
      stale.emplace_back(std::move(r.conn), kEarlierKey);
      continue;
    }
    // Older than a ready connection may be (a sleep since, say).
    if (now - r.since >= kIdleLimit) {
      stale.emplace_back(std::move(r.conn), "closed: waited too long");
      continue;
    }
    taken = std::move(r.conn);
  }
  if (taken) pauses_.HandedOut();
  topUp(now, work);
  return taken;
}

awaitable<std::shared_ptr<GatewayConn>> WarmTunnels::TakeOrWait() {
  const auto executor = co_await net::this_coro::executor;
  std::shared_ptr<GatewayConn> taken;
  Closing stale;
  std::shared_ptr<Waiter> waiter;
  Work work;
  {
    std::lock_guard lock(mu_);
    if (most_ == 0) co_return nullptr;
    // Only dials that started before this tunnel: one that its own demand
    // starts now is no sooner ready than the tunnel's own dial.
    const std::size_t onTheirWay = dialing_;
    taken = takeLocked(stale, work);
    if (!taken && onTheirWay > waiters_.size()) {
      waiter = std::make_shared<Waiter>(executor);
      waiter->wake.expires_after(kWaitLimit);
      waiters_.push_back(waiter);
    }
  }
  launch(work);
  closeAll(stale);
  if (!waiter) co_return taken;
  co_await waiter->wake.async_wait(use_nothrow);
  wire::UserKeyPtr key;
  {
    std::lock_guard lock(mu_);
    // Still listed when the wait ran out: it gives up its place.
    std::erase(waiters_, waiter);
    taken = std::move(waiter->conn);
    key = std::move(waiter->key);
  }
  if (taken && !SameIdentity(key.get(), CurrentUserKey().get())) {
    // Authenticated before a key refresh: not used, as in takeLocked.
    closeAll({{std::move(taken), kEarlierKey}});
    co_return nullptr;
  }
  co_return taken;
}

bool WarmTunnels::handToWaiter(const std::shared_ptr<GatewayConn>& conn,
                               const wire::UserKeyPtr& key) {
  if (waiters_.empty()) return false;
  const auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->conn = conn;
  w->key = key;
  wake(w);
  return true;
}

void WarmTunnels::releaseUnserved() {
  // The newest waiters give up first: the oldest are served first.
  while (waiters_.size() > dialing_) {
    wake(waiters_.back());
    waiters_.pop_back();
  }
}

void WarmTunnels::wake(const std::shared_ptr<Waiter>& w) {
  // The timer belongs to the waiter's executor: it is cancelled there.
  net::post(w->wake.get_executor(), [w] { w->wake.cancel(); });
}

void WarmTunnels::topUp(Clock::time_point now, Work& work) {
  if (most_ == 0) return;
  const std::size_t want = demand_.Want(now);
  if (want > 0 && !tending_) {
    tending_ = true;
    work.tend = true;
  }
  if (!pauses_.MayDial(now)) return;
  while (ready_.size() + dialing_ < want) {
    ++dialing_;
    ++work.dials;
  }
}

void WarmTunnels::launch(const Work& work) {
  if (work.tend) net::co_spawn(net::make_strand(executor_), tend(), ReportEscape);
  for (std::size_t i = 0; i < work.dials; ++i) {
    auto strand = net::make_strand(executor_);
    net::co_spawn(strand, dial(strand), ReportEscape);
  }
}

std::uint64_t WarmTunnels::networkNow() {
  std::lock_guard lock(mu_);
  return network_;
}

awaitable<void> WarmTunnels::dial(net::any_io_executor strand) {
  std::uint64_t network = 0;
  {
    std::lock_guard lock(mu_);
    network = network_;
  }
  auto sock = co_await pool_->Get(strand);
  if (!sock) p("[POOL]ready conn: " + sock.error().Text());
  const bool outdated = sock && network != networkNow();
  if (!sock || outdated) {
    Work work;
    {
      std::lock_guard lock(mu_);
      --dialing_;
      // A dial the network changed under is no failure of the gateway.
      if (network == network_) noteFailure(now_(), true);
      topUp(now_(), work);
      releaseUnserved();
    }
    launch(work);
    if (outdated) CloseSocket(*sock);
    co_return;
  }
  auto conn = GatewayConn::Make(std::move(*sock));
  // Probed often while it waits, so that a dead one is known before a
  // tunnel sends on it.
  conn->ProbeAsReady(true);
  auto watcher = std::make_shared<Watcher>(*this, network);
  conn->SetWatcher(watcher);
  net::co_spawn(
      conn->Executor(), [conn] { return conn->Start(); }, ReportEscape);
}

awaitable<void> WarmTunnels::tend() {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    timer.expires_after(kTendInterval);
    co_await timer.async_wait(use_nothrow);
    Closing closing;
    bool done = false;
    Work work;
    {
      std::lock_guard lock(mu_);
      const auto now = now_();
      const std::size_t want = demand_.Want(now);
      auto retire = [&](std::vector<Ready>::iterator at, const char* why) {
        at->watcher->state = Watcher::State::Gone;
        closing.emplace_back(std::move(at->conn), why);
        return ready_.erase(at);
      };
      // One that an update is arriving on is left to the end of the update.
      for (auto it = ready_.begin(); it != ready_.end();) {
        it = now - it->since >= kIdleLimit && !it->conn->TransferInProgress()
                 ? retire(it, "closed: waited too long")
                 : std::next(it);
      }
      for (auto it = ready_.begin(); it != ready_.end() && ready_.size() > want;) {
        it = it->conn->TransferInProgress() ? std::next(it) : retire(it, "closed: not wanted");
      }
      topUp(now, work);
      if (ready_.empty() && dialing_ == 0 && want == 0) {
        tending_ = false;
        done = true;
      }
    }
    launch(work);
    closeAll(closing);
    if (done) co_return;
  }
}

void WarmTunnels::noteFailure(Clock::time_point now, bool inRow) {
  if (pauses_.Failed(now, inRow)) {
    p("[POOL]ready conns: " + std::to_string(kMostFailuresInRow) +
      " failed in a row: no more until a tunnel gets through");
  }
}

void WarmTunnels::forget(Watcher& w, Work& work, bool failed) {
  const auto now = now_();
  const bool neverReady = w.state == Watcher::State::Dialing;
  if (neverReady) {
    --dialing_;
  } else if (w.state == Watcher::State::Ready) {
    // One that the gateway let go of soon after it became ready costs a
    // pause (a gateway that drops what it accepted is not dialled again and
    // again); one lost later (idle, or the network went) is no failure.
    const auto at = std::find_if(ready_.begin(), ready_.end(),
                                 [&](const Ready& r) { return r.watcher.get() == &w; });
    if (at != ready_.end()) {
      failed = failed && now - at->since < kLostSoon;
      ready_.erase(at);
    }
  } else {
    return;
  }
  w.state = Watcher::State::Gone;
  // Only one that never became ready counts towards stopping (a gateway that
  // refuses everything, not one that drops idle connections).
  if (failed) noteFailure(now, neverReady);
  topUp(now, work);
  releaseUnserved();
}

}  // namespace ostrel::proxies
