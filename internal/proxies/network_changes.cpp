#include "internal/proxies/network_changes.h"

#include "internal/proxies/conn_gateway.h"
#include "internal/proxies/debug.h"
#include "internal/proxies/key_updater.h"
#include "internal/proxies/warm_tunnels.h"

namespace ostrel::proxies {

NetworkChanges::NetworkChanges(net::any_io_executor executor, std::shared_ptr<KeyUpdater> updater)
    : strand_(net::make_strand(executor)), updater_(std::move(updater)), settle_(strand_) {}

void NetworkChanges::Start() {
  auto watch = platform::WatchNetwork(strand_, [weak = weak_from_this()](const std::string& what) {
    if (auto self = weak.lock()) self->OnNotice(what);
  });
  if (!watch) {
    p("[NET]" + watch.error().Text());
    return;
  }
  watch_ = std::move(*watch);
}

void NetworkChanges::Stop() {
  if (watch_) watch_->Stop();
  settle_.cancel();
}

void NetworkChanges::OnNotice(const std::string& what) {
  p("[NET]" + what);
  if (settling_) {
    pending_ = true;
    return;
  }
  // The first notice of a change acts at once, unless a change acted
  // lately; those that follow within the settling time (or until the gap
  // has passed) are taken together at its end.
  const auto now = std::chrono::steady_clock::now();
  const auto gapEnds = lastActed_ + kActGap;
  settling_ = true;
  if (lastActed_ != std::chrono::steady_clock::time_point{} && now < gapEnds) {
    pending_ = true;
    settle_.expires_at(gapEnds);
  } else {
    apply();
    settle_.expires_after(kSettle);
  }
  settle_.async_wait([self = shared_from_this()](error_code ec) {
    self->settling_ = false;
    if (!ec && std::exchange(self->pending_, false)) self->apply();
  });
}

void NetworkChanges::apply() {
  // What matters is whether the network still leads to the gateways from
  // the addresses the connections were made from: an interface or an
  // address elsewhere changes nothing for them.
  const auto dropped = GatewayConn::DropThoseLeadingNowhere(strand_);
  const std::size_t replaced = sharedWarmTunnels.OnNetworkChange();
  if (dropped.empty() && replaced == 0) {
    p("[NET]the routes to the gateways are as they were");
    return;
  }
  p("[NET]network changed: " + std::to_string(dropped.size()) +
    " gateway connections lead nowhere now, " + std::to_string(replaced) + " ready ones replaced");
  lastActed_ = std::chrono::steady_clock::now();
  if (updater_) updater_->OnConnectionsDropped(dropped);
}

}  // namespace ostrel::proxies
