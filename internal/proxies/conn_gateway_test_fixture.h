// The fixture of the gateway connection's tests (included by *_test.cpp
// only): a connection of the proxy to a TestGateway, and a watcher that
// records what it hears.
#pragma once

#include "internal/proxies/conn_gateway.h"
#include "internal/proxies/test_fixtures.h"
#include "internal/proxies/test_gateway.h"
#include "support/logs/escape.h"
#include "support/netio/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::proxies {

// Every notification, as text, in order.
class Recorder : public GatewayConnWatcher {
 public:
  /// Closes the connection when the gateway reports an error, as an owner
  /// that gives up on it does.
  bool closeOnError = false;

  awaitable<void> OnAuth(GatewayConn&, std::string ticket) override {
    note("auth " + ticket);
    co_return;
  }
  void OnClose(GatewayConn&) override { note("close"); }
  void OnDisconnect(GatewayConn&) override { note("disconnect"); }
  void OnError(GatewayConn& from, std::string text) override {
    note("error " + text);
    if (closeOnError) from.Close();
  }
  awaitable<void> OnReceive(GatewayConn&, std::string data) override {
    note("data " + std::to_string(data.size()));
    co_return;
  }

  /// Waits (bounded) until `n` notifications came; all of them.
  std::vector<std::string> WaitFor(std::size_t n,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  void note(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A gateway connection of the proxy to a TestGateway, its reader running on
// two network threads.
class GatewayConnTest : public WithKey {
 protected:
  void SetUp() override {
    WithKey::SetUp();
    useUser(7, "the tunnel key");
    runtime_.RunInBackground();
  }
  void TearDown() override {
    if (conn_) conn_->Close();
    runtime_.Stop();
    runtime_.Join();
    WithKey::TearDown();
  }

  // Connects, attaches `watcher` (none: no watcher) and starts the reader.
  std::unique_ptr<TestGatewayPeer> open(std::shared_ptr<GatewayConnWatcher> watcher) {
    tcp::socket s(net::make_strand(runtime_.Context()));
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), gateway_.Port()));
    conn_ = GatewayConn::Make(std::move(s));
    if (watcher) conn_->SetWatcher(std::move(watcher));
    net::co_spawn(
        conn_->Executor(), [c = conn_] { return c->Start(); }, ReportEscape);
    return gateway_.Accept();
  }

  netio::Runtime runtime_{2};
  TestGateway gateway_;
  std::shared_ptr<GatewayConn> conn_;
};

}  // namespace ostrel::proxies
