#include "support/core/lookup.h"

#include "platform/lookup.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrel::core {

namespace {

using Wake = net::experimental::concurrent_channel<void(error_code)>;

// What a lookup thread and its waiting caller share. The lookup thread may
// finish long after the caller gave up, so it reaches the caller's channel
// only through `wake`, which the caller clears (under the lock) before the
// channel goes.
struct Delivery {
  std::mutex lock;
  Wake* wake = nullptr;
  std::optional<Result<HostLookup::Endpoints>> answer;
};

// Clears the delivery's channel when the waiting coroutine ends, however it
// ends (answer, cancellation, or its frame being destroyed unresumed).
struct Leave {
  Delivery& delivery;
  ~Leave() {
    const std::lock_guard<std::mutex> held(delivery.lock);
    delivery.wake = nullptr;
  }
};

}  // namespace

HostLookup::HostLookup(Resolver resolver, std::size_t threads, std::size_t maxPending)
    : resolver_(std::move(resolver)), maxPending_(maxPending), pool_(threads) {}

awaitable<Result<HostLookup::Endpoints>> HostLookup::Lookup(std::string host, std::string service) {
  if (pending_.fetch_add(1) >= maxPending_) {
    pending_.fetch_sub(1);
    co_return Error("lookup " + host + ": too many lookups in progress");
  }
  Wake wake(co_await net::this_coro::executor, 1);
  auto delivery = std::make_shared<Delivery>();
  delivery->wake = &wake;
  const Leave leave{*delivery};
  auto job = [this, delivery, host, service] {
    auto answer = resolver_(host, service);
    pending_.fetch_sub(1);
    const std::lock_guard<std::mutex> held(delivery->lock);
    if (delivery->wake == nullptr) return;  // the caller gave up: dropped
    delivery->answer.emplace(std::move(answer));
    delivery->wake->try_send(error_code{});
  };
  net::post(pool_, std::move(job));
  auto [ec] = co_await wake.async_receive(use_nothrow);
  const std::lock_guard<std::mutex> held(delivery->lock);
  if (ec || !delivery->answer) co_return Error("lookup " + host + ": " + ec.message());
  co_return std::move(*delivery->answer);
}

HostLookup& SharedHostLookup() {
  static auto* shared = new HostLookup(&platform::LookupHost);  // never destroyed (see above)
  return *shared;
}

}  // namespace ostrel::core
