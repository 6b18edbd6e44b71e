#include "platform/netwatch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>

namespace ostrel::platform {

namespace {

namespace net = boost::asio;
using Netlink = net::generic::raw_protocol;

std::string addressText(int family, const void* data) {
  char text[INET6_ADDRSTRLEN] = "";
  if (::inet_ntop(family, data, text, sizeof text) == nullptr) return "?";
  return text;
}

// One line per message that tells of a change; nothing for the others.
std::string describe(const nlmsghdr* h) {
  switch (h->nlmsg_type) {
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      std::string address = "?";
      int len = static_cast<int>(IFA_PAYLOAD(h));
      for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFA_LOCAL || (a->rta_type == IFA_ADDRESS && address == "?")) {
          address = addressText(ifa->ifa_family, RTA_DATA(a));
        }
      }
      return "address " + address + (h->nlmsg_type == RTM_NEWADDR ? " added" : " removed") +
             " on interface " + std::to_string(ifa->ifa_index);
    }
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      if (h->nlmsg_type == RTM_DELLINK)
        return "interface " + std::to_string(ifi->ifi_index) + " removed";
      return "interface " + std::to_string(ifi->ifi_index) +
             ((ifi->ifi_flags & IFF_RUNNING) ? " up" : " down");
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
      std::string destination = rt->rtm_dst_len == 0 ? "default" : "?";
      int len = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_DST) {
          destination =
              addressText(rt->rtm_family, RTA_DATA(a)) + "/" + std::to_string(rt->rtm_dst_len);
        }
      }
      return "route " + destination + (h->nlmsg_type == RTM_NEWROUTE ? " added" : " removed");
    }
    default:
      return std::string();
  }
}

struct State {
  explicit State(net::any_io_executor ex) : socket(ex) {}
  Netlink::socket socket;
  NetworkWatch::OnChange onChange;
  bool stopped = false;
  // Here, not in the reading coroutine's frame, whose locals need not keep
  // their alignment.
  alignas(nlmsghdr) std::array<char, 16 * 1024> buf;
};

net::awaitable<void> readLoop(std::shared_ptr<State> state) {
  auto& buf = state->buf;
  for (;;) {
    auto [ec, n] =
        co_await state->socket.async_receive(net::buffer(buf), net::as_tuple(net::use_awaitable));
    if (state->stopped || ec == net::error::operation_aborted) co_return;
    if (ec == net::error::no_buffer_space) {
      // The kernel dropped notices it could not queue: something changed.
      state->onChange("network notices lost");
      continue;
    }
    if (ec) co_return;
    // The messages of one datagram, each aligned to NLMSG_ALIGNTO (the
    // walk NLMSG_OK and NLMSG_NEXT make, without their signed arithmetic).
    for (std::size_t at = 0; n - at >= sizeof(nlmsghdr);) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data() + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > n - at) break;
      if (const std::string what = describe(h); !what.empty()) state->onChange(what);
      if (state->stopped) co_return;
      at += std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), n - at);
    }
  }
}

class NetlinkWatch : public NetworkWatch {
 public:
  explicit NetlinkWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~NetlinkWatch() override { Stop(); }
  void Stop() override {
    // On the executor: the reader and the close never run at once.
    net::dispatch(state_->socket.get_executor(), [s = state_] {
      s->stopped = true;
      boost::system::error_code ignored;
      s->socket.close(ignored);
    });
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

Result<std::unique_ptr<NetworkWatch>> WatchNetwork(net::any_io_executor executor,
                                                   NetworkWatch::OnChange onChange) {
  auto state = std::make_shared<State>(executor);
  state->onChange = std::move(onChange);
  boost::system::error_code ec;
  state->socket.open(Netlink(AF_NETLINK, NETLINK_ROUTE), ec);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Routes too: a new address is announced before the routes that make new
  // connections use it.
  sa.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (!ec) state->socket.bind(Netlink::endpoint(&sa, sizeof sa, NETLINK_ROUTE), ec);
  if (ec) return Error("network notices: " + ec.message());
  net::co_spawn(executor, readLoop(state), [](std::exception_ptr) {});
  return std::unique_ptr<NetworkWatch>(std::make_unique<NetlinkWatch>(std::move(state)));
}

}  // namespace ostrel::platform

namespace ostrel::platform {

std::optional<std::uint32_t> InterfaceHolding(const boost::asio::ip::address& address) {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::uint32_t> found;
  for (const ifaddrs* a = all; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    bool same = false;
    if (a->ifa_addr->sa_family == AF_INET && address.is_v4()) {
      const auto& in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      same = std::memcmp(&in, address.to_v4().to_bytes().data(), 4) == 0;
    } else if (a->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      same = std::memcmp(&in6, address.to_v6().to_bytes().data(), 16) == 0;
    }
    if (same) {
      const unsigned index = ::if_nametoindex(a->ifa_name);
      if (index != 0) found = index;
    }
  }
  ::freeifaddrs(all);
  return found;
}

}  // namespace ostrel::platform
