// Fixtures shared by this area's tests (included by *_test.cpp only): domain
// rules and the process-wide key record.
#pragma once

#include "internal/proxies/conn_pool.h"
#include "internal/proxies/current_key.h"
#include "internal/proxies/sdk.h"
#include "internal/wire/user_key.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::proxies {

/// A domain rule towards `origin` (port 1) covering `domains`, with every
/// other field set so that a tunnel rule made from it shows what it took.
inline wire::UserDomainRule rule(std::string origin, std::vector<std::string> domains) {
  wire::UserDomainRule r;
  r.OriginHost = std::move(origin);
  r.OriginPort = 1;
  r.Domains = std::move(domains);
  r.Scheme = "http";
  r.Host = "rule.host";
  r.Agent = "agent";
  return r;
}

/// Keeps the process-wide key as it was.
class WithKey : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = CurrentUserKey(); }
  void TearDown() override { SetCurrentUserKey(saved_); }
  /// A key of user `id` with tunnel key `key`, made current.
  static void useUser(std::int32_t id, std::string key) {
    wire::UserKey k;
    k.UserId = id;
    k.Key = std::move(key);
    useKey(std::move(k));
  }
  static void useKey(wire::UserKey key) {
    SetCurrentUserKey(std::make_shared<const wire::UserKey>(key));
  }
  static void useRules(std::vector<wire::UserDomainRule> rules) {
    wire::UserKey key;
    key.DomainRules = std::move(rules);
    SetCurrentUserKey(std::make_shared<const wire::UserKey>(std::move(key)));
  }

 private:
  wire::UserKeyPtr saved_;
};

/// Also keeps the process-wide pool's addresses, its dial and failTry as they
/// were.
class WithPool : public WithKey {
 protected:
  void SetUp() override {
    WithKey::SetUp();
    savedAddrs_ = sharedConnPool.Addrs();
    savedFailTry_ = failTry;
  }
  void TearDown() override {
    sharedConnPool.SetAddrs(savedAddrs_);
    sharedConnPool.SetDial({});
    failTry = savedFailTry_;
    WithKey::TearDown();
  }

 private:
  ConnPool::Groups savedAddrs_;
  std::int32_t savedFailTry_ = 0;
};

}  // namespace ostrel::proxies
